// GDI32: display properties for GetDeviceCaps, the memory-DC and DIB-section tables, and
// the text call that draws nothing.
#include "win32/gdi32/gdi32.h"

#include <SDL2/SDL.h>

#include "cpu/cpu.h"
#include "guest/guest_heap.h"
#include "guest/win_entry.h"
#include "win32/user32/window_services.h"
#include "tarsel/log.h"

namespace {

// Answers the guest's GDI32 calls from two fixed tables, one of memory DCs and one of DIB
// sections, plus display figures asked of SDL. A create call takes a free slot and hands out a
// base plus the slot number; later calls turn the handle back into a slot through live_slot, which
// refuses stale or foreign values. DIB pixels live in guest memory that the table entry owns until
// DeleteObject or the test reset frees it. Nothing is drawn here: DC state is only stored and
// returned, and text calls are only counted. The import table at the end ties export names to
// these functions.
struct MemoryDc {
  int live;
  uint32_t text_colour;
  uint32_t bk_mode;
};

// Owns the guest block at pixels: clearing an entry without guest_free first would lose the only
// host-side record of its address.
struct DibSection {
  int live;
  uint32_t pixels;  // guest address
  uint32_t size;
  int32_t width, height;  // height absolute
  uint32_t bits;
};

MemoryDc g_dc[kGdiDcSlots];
DibSection g_dib[kGdiDibSlots];
// The three totals only grow, deletions leave them alone, so the report can set what was created
// against what is still live.
unsigned long g_dcs_created = 0;
unsigned long g_dibs_created = 0;
unsigned long g_text_calls = 0;
WinOnce g_caps_line;
WinOnce g_text_line;

constexpr uint32_t kOpaque = 2;
constexpr uint32_t kClrInvalid = 0xFFFFFFFF;
// The top byte of a handle tells the two kinds apart, so a DC handle given to DeleteObject or a
// DIB handle given to DeleteDC finds no slot.
constexpr uint32_t kDcRange = 0x0D000000;
constexpr uint32_t kDibRange = 0x0B000000;

struct DisplayProps {
  int width, height, bits, hz;
  const char* source;
};

// Asked afresh on every call, so a changed desktop mode shows in the next answer. The defaults are
// replaced only when every SDL query succeeds; the size comes from display_pixel_size, while mode
// supplies just the depth and refresh rate.
DisplayProps display_props() {
  DisplayProps p{1024, 768, 32, 60,
                 "BUILT-IN DEFAULTS -- SDL could not report a display mode, so these are assumed, not measured"};
  SDL_DisplayMode mode{};
  int w = 0, h = 0;
  if (SDL_WasInit(SDL_INIT_VIDEO) && SDL_GetNumVideoDisplays() > 0 && SDL_GetDesktopDisplayMode(0, &mode) == 0 &&
      vd::presentation::display_pixel_size(&w, &h)) {
    p.width = w;
    p.height = h;
    int bits = static_cast<int>(SDL_BITSPERPIXEL(mode.format));
    p.bits = bits > 0 ? bits : 32;
    p.hz = mode.refresh_rate > 0 ? mode.refresh_rate : 60;  // SDL2 gives whole hertz
    p.source = "SDL's real desktop mode";
  }
  return p;
}

// The slot of a live handle of the kind, or -1.
int live_slot(uint32_t handle, uint32_t range, int slots, bool (*live)(int)) {
  if ((handle & 0xFF000000u) != range) return -1;
  // The low 24 bits hold slot + 1, so the handle bases must end in 1: 0x0D000003 gives slot 2.
  // Zero low bits wrap to a huge index and are refused below. The range test comes before live(),
  // which indexes the table unchecked.
  uint32_t index = (handle & 0xFFFFFFu) - 1;
  if ((handle & 0xFFFFFFu) == 0 || index >= static_cast<uint32_t>(slots) || !live(static_cast<int>(index)))
    return -1;
  return static_cast<int>(index);
}
bool dc_live(int i) { return g_dc[i].live != 0; }
bool dib_live(int i) { return g_dib[i].live != 0; }

}  // namespace

void imp_GDI32_GetDeviceCaps(X86pCpu* cpu) {
  uint32_t index = win_arg(cpu, 2);
  DisplayProps p = display_props();
  if (g_caps_line.first())
    vd_log_info("GDI32: GetDeviceCaps answering from %s: %dx%d, %d bpp, %d Hz\n", p.source, p.width, p.height, p.bits,
                p.hz);
  int32_t answer = 0;
  switch (index) {
    case 0: answer = 0x4000; break;                  // DRIVERVERSION
    case 2: answer = 1; break;                       // TECHNOLOGY
    // One inch is 25.4 mm, so pixels * 25.4 / 96 is kept in integers as 254 / 960: a width of 1920
    // gives 508 mm, and 1024 gives 270 after truncation.
    case 4: answer = p.width * 254 / 960; break;     // HORZSIZE (mm at 96 dpi)
    case 6: answer = p.height * 254 / 960; break;    // VERTSIZE
    case 8: answer = p.width; break;                 // HORZRES
    case 10: answer = p.height; break;               // VERTRES
    case 12: answer = p.bits; break;                 // BITSPIXEL
    case 14: answer = 1; break;                      // PLANES
    case 24: answer = -1; break;                     // NUMCOLORS
    // An explicit 0, like SIZEPALETTE below, keeps a known index out of the default branch and its
    // warning.
    case 38: answer = 0; break;                      // RASTERCAPS
    case 88: case 90: answer = 96; break;            // LOGPIXELSX, LOGPIXELSY
    case 104: answer = 0; break;                     // SIZEPALETTE
    case 108: answer = p.bits; break;                // COLORRES
    case 116: answer = p.hz; break;                  // VREFRESH
    case 117: answer = p.height; break;              // DESKTOPVERTRES
    case 118: answer = p.width; break;               // DESKTOPHORZRES
    default:
      vd_log_warn("GDI32: GetDeviceCaps(index=%u) is not implemented. Returning 0, which for this index may be "
                  "indistinguishable from a real answer -- if the display behaves oddly, start here "
                  "(src/win32/gdi32).\n",
                  index);
      break;
  }
  win_ret(cpu, static_cast<uint32_t>(answer), 2);
}

void imp_GDI32_CreateCompatibleDC(X86pCpu* cpu) {
  // The lowest free slot wins, so a handle value can come back right after DeleteDC. The source DC
  // argument is not read.
  for (int i = 0; i < kGdiDcSlots; ++i) {
    if (g_dc[i].live) continue;
    // Black text and opaque background, the state a new Windows DC starts with; the first
    // SetTextColor or SetBkMode returns these.
    g_dc[i] = MemoryDc{1, 0, kOpaque};
    ++g_dcs_created;
    win_ret(cpu, kGdiDcHandleBase + static_cast<uint32_t>(i), 1);
    return;
  }
  vd_log_error("GDI32: all %d memory DCs are live; CreateCompatibleDC fails, which is what Windows does when the "
               "system is out of them.\n",
               kGdiDcSlots);
  win_ret(cpu, 0, 1);
}

void imp_GDI32_DeleteDC(X86pCpu* cpu) {
  int slot = live_slot(win_arg(cpu, 1), kDcRange, kGdiDcSlots, dc_live);
  if (slot >= 0) g_dc[slot] = MemoryDc{};
  win_ret(cpu, slot >= 0 ? 1u : 0u, 1);
}

void imp_GDI32_SetBkMode(X86pCpu* cpu) {
  int slot = live_slot(win_arg(cpu, 1), kDcRange, kGdiDcSlots, dc_live);
  uint32_t mode = win_arg(cpu, 2);
  uint32_t previous = 0;
  if (slot >= 0) {
    previous = g_dc[slot].bk_mode;
    g_dc[slot].bk_mode = mode;
  }
  win_ret(cpu, previous, 2);
}

void imp_GDI32_SetTextColor(X86pCpu* cpu) {
  int slot = live_slot(win_arg(cpu, 1), kDcRange, kGdiDcSlots, dc_live);
  uint32_t colour = win_arg(cpu, 2);
  // 0 is a valid colour (black), so failure needs a value of its own.
  uint32_t previous = kClrInvalid;
  if (slot >= 0) {
    previous = g_dc[slot].text_colour;
    g_dc[slot].text_colour = colour;
  }
  win_ret(cpu, previous, 2);
}

void imp_GDI32_CreateDIBSection(X86pCpu* cpu) {
  uint32_t pbmi = win_arg(cpu, 2), ppv_bits = win_arg(cpu, 4), section = win_arg(cpu, 5);
  // Must come before fail is used, since fail writes through ppv_bits.
  if (pbmi == 0 || ppv_bits == 0) {
    win_ret(cpu, 0, 6);
    return;
  }
  auto fail = [&] {
    win_store32(ppv_bits, 0, "CreateDIBSection (ppvBits)");
    win_ret(cpu, 0, 6);
  };
  if (section != 0) {
    vd_log_warn("GDI32: CreateDIBSection with a SECTION handle (0x%08x), which this host does not implement -- the "
                "pixels would have to live in that mapping.\n",
                section);
    return fail();
  }
  // Offsets follow BITMAPINFOHEADER: width at 4, height at 8, bit count at 14 (16 bits wide),
  // compression at 16.
  uint32_t compression = win_load32(pbmi + 16, "CreateDIBSection (pbmi->biCompression)");
  if (compression != 0) {
    vd_log_warn("GDI32: CreateDIBSection with compression %u; only BI_RGB (0) is implemented, and guessing at a "
                "compressed layout would hand back pixels in the wrong format.\n",
                compression);
    return fail();
  }
  int32_t width = static_cast<int32_t>(win_load32(pbmi + 4, "CreateDIBSection (pbmi->biWidth)"));
  int32_t height = static_cast<int32_t>(win_load32(pbmi + 8, "CreateDIBSection (pbmi->biHeight)"));
  uint32_t bits = win_load16(pbmi + 14, "CreateDIBSection (pbmi->biBitCount)");
  bool bits_ok = bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
  if (width <= 0 || height == 0 || !bits_ok) {
    vd_log_error("GDI32: CreateDIBSection(%d x %d, %u bpp) -- refusing a shape this host cannot lay out.\n", width,
                 height, bits);
    return fail();
  }
  // The slot is found before any memory is taken, so a full table leaves nothing to free.
  int slot = -1;
  for (int i = 0; i < kGdiDibSlots && slot < 0; ++i)
    if (!g_dib[i].live) slot = i;
  if (slot < 0) {
    vd_log_error("GDI32: all %d DIB sections are live.\n", kGdiDibSlots);
    return fail();
  }
  // A negative height means a top-down image; only its size matters here. Widening before negating
  // keeps INT32_MIN from overflowing.
  uint64_t rows = height < 0 ? uint64_t(-int64_t(height)) : uint64_t(height);
  // Rows are padded to whole 32-bit words: 10 pixels at 24 bpp are 240 bits, (240 + 31) / 32 = 8
  // words, so 32 bytes. Even the largest width and height at 32 bpp stay below 2^64 in the
  // product.
  uint64_t stride = (uint64_t(width) * bits + 31) / 32 * 4;
  uint64_t size = stride * rows;
  // A size past 32 bits cannot be a guest block; it is reported like a failed allocation.
  uint32_t pixels = size <= 0xFFFFFFFFu ? guest_malloc(static_cast<uint32_t>(size)) : 0;
  if (pixels == 0) {
    vd_log_error("GDI32: no guest memory for a %llu-byte DIB section\n", static_cast<unsigned long long>(size));
    return fail();
  }
  win_clear(pixels, static_cast<size_t>(size), "CreateDIBSection (pixels)");
  // The casts lose nothing: size passed the 32-bit check, and with at least 4 bytes per row that
  // leaves rows under 2^30.
  g_dib[slot] = DibSection{1, pixels, static_cast<uint32_t>(size), width, static_cast<int32_t>(rows), bits};
  ++g_dibs_created;
  win_store32(ppv_bits, pixels, "CreateDIBSection (ppvBits)");
  win_ret(cpu, kGdiDibHandleBase + static_cast<uint32_t>(slot), 6);
}

// Knows DIB sections only; another handle returns 0. The pixels go with the handle, so the guest's
// pointer to them is dead afterwards. Clearing the entry makes a second delete fail instead of
// freeing twice.
void imp_GDI32_DeleteObject(X86pCpu* cpu) {
  int slot = live_slot(win_arg(cpu, 1), kDibRange, kGdiDibSlots, dib_live);
  if (slot >= 0) {
    guest_free(g_dib[slot].pixels);
    g_dib[slot] = DibSection{};
  }
  win_ret(cpu, slot >= 0 ? 1u : 0u, 1);
}

// Reads no argument, so even a bad DC handle gets 1. The warning appears once, the count rises on
// each call.
void imp_GDI32_ExtTextOutA(X86pCpu* cpu) {
  ++g_text_calls;
  if (g_text_line.first())
    vd_log_warn("GDI32: ExtTextOutA is IGNORED -- this host has no font rasteriser, so whatever bitmap the engine is "
                "drawing glyphs into stays blank.\n  The call succeeds so the engine carries on; the total is in the "
                "shutdown report.\n");
  win_ret(cpu, 1, 8);
}

void gdi32_report() {
  if (g_dcs_created == 0 && g_dibs_created == 0 && g_text_calls == 0) {
    vd_log_info("  gdi32: no memory DC or DIB section was ever created.\n");
    return;
  }
  int live_dcs = 0, live_dibs = 0;
  for (const MemoryDc& d : g_dc) live_dcs += d.live != 0;
  for (const DibSection& d : g_dib) live_dibs += d.live != 0;
  vd_log_info("  gdi32: %lu memory DC(s) and %lu DIB section(s) created; %d and %d still live\n", g_dcs_created,
              g_dibs_created, live_dcs, live_dibs);
  if (g_text_calls)
    vd_log_info("         %lu ExtTextOutA call(s) IGNORED -- no font rasteriser, so whatever they were drawing "
                "into is blank\n",
                g_text_calls);
}

namespace {
// Builds the export name and the function from one word, so a new row needs a function named
// imp_GDI32_ plus the exact export name.
#define VD_ROW(name) {#name, 0, imp_GDI32_##name}
const HostImport g_table[] = {
    VD_ROW(GetDeviceCaps), VD_ROW(CreateCompatibleDC), VD_ROW(DeleteDC),     VD_ROW(SetBkMode),
    VD_ROW(SetTextColor),  VD_ROW(CreateDIBSection),   VD_ROW(DeleteObject), VD_ROW(ExtTextOutA),
};
#undef VD_ROW
}  // namespace

const HostImport* vd::native::gdi32_import_table(size_t* count) {
  if (count) *count = sizeof g_table / sizeof g_table[0];
  return g_table;
}

void vd::native::gdi32_reset_for_tests() {
  // Guest blocks are freed before the tables are cleared, while their addresses are still known.
  // Fresh WinOnce objects let the one-time log lines appear again.
  for (DibSection& d : g_dib)
    if (d.live) guest_free(d.pixels);
  for (MemoryDc& d : g_dc) d = MemoryDc{};
  for (DibSection& d : g_dib) d = DibSection{};
  g_dcs_created = g_dibs_created = g_text_calls = 0;
  g_caps_line = WinOnce{};
  g_text_line = WinOnce{};
}

// The publisher of GDI32.
void host_imports_register_gdi32() {
  size_t n = 0;
  const HostImport* t = vd::native::gdi32_import_table(&n);
  host_imports_register("GDI32.dll", t, n);
}
