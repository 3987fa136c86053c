// Key-cap labels lettered with FreeType into the shared label sheet, packed in shelves of
// 74 rows from a pen that starts at the top left.
#include "touch/prompt_keycap_labels.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstring>

#include "tarsel/log.h"
#include "touch/prompt_keycap_sheet.h"
#include "touch/services.h"

namespace {

// Shelf tops are multiples of 74, so with a last allowed top of 440 the sixth shelf, at 370, is
// the last; the next would start at 444. Labels use 72 of the 74 rows, leaving 2 between shelves.
constexpr int kPixelSize = 38, kShelf = 74, kLabelRows = 72, kBaseline = 50, kLastShelfTop = 440;
constexpr int kSheetW = int(vd::native::kKeycapSheetWidth), kSheetH = int(vd::native::kKeycapSheetHeight);
constexpr uint8_t kInk[3] = {0x10, 0x10, 0x14};

// name is zero-filled past count and has no terminator of its own; count decides how much is
// compared.
struct Entry {
  uint16_t name[32];
  uint32_t count;
  vd_keycap_art art;
};

// Entries are only appended, never moved or evicted, so a returned art pointer stays good until
// the test reset. The pen marks the next free spot on the current shelf.
struct Labels {
  Entry entries[vd::native::kKeycapLabelCapacity];
  uint32_t used = 0;
  uint64_t lettered = 0, refused_typeface = 0, refused_full = 0;
  int pen_x = 0, pen_y = 0;
  int ft_state = 0;  // 0 not started, -1 failed or starting, 1 ready
  FT_Library library = nullptr;
  FT_Face face = nullptr;
};

Labels g_labels;
uint8_t* const g_sheet = g_keycap_sheet;

bool start_freetype() {
  Labels& l = g_labels;
  if (l.ft_state == 1) return true;
  if (l.ft_state == -1) return false;
  // Set before the attempt so that each early return leaves the failure recorded: the font is
  // tried once and the error logged once, not for each label.
  l.ft_state = -1;
  const char* path = vd::ui::ui_resource_path("NotoSans-Bold-keys.ttf");
  if (FT_Init_FreeType(&l.library) != 0) {
    l.library = nullptr;
    vd_log_error("KEY LABELS: FreeType could not start; keyboard prompts stay the game's [NAME] text.\n");
    return false;
  }
  if (FT_New_Face(l.library, path, 0, &l.face) != 0 || FT_Set_Pixel_Sizes(l.face, 0, kPixelSize) != 0) {
    vd_log_error("KEY LABELS: the shared key typeface %s could not be opened; keyboard prompts stay the game's "
                 "[NAME] text.\n",
                 path);
    // FT_Done_FreeType also releases faces opened from the library, so the face pointer is just
    // cleared.
    FT_Done_FreeType(l.library);
    l.library = nullptr;
    l.face = nullptr;
    return false;
  }
  l.ft_state = 1;
  return true;
}

// Kerning between the previous and this glyph index, in whole pixels.
int kerning(FT_UInt previous, FT_UInt index) {
  FT_Vector k{};
  // Index 0 means there is no previous glyph or the font lacks the character; neither is kerned.
  // FreeType gives 26.6 fixed point, so the shift by 6 turns 64 units into 1 pixel.
  if (previous && index && FT_Get_Kerning(g_labels.face, previous, index, FT_KERNING_DEFAULT, &k) == 0)
    return int(k.x >> 6);
  return 0;
}

// The name's width at the label size; -1 when a glyph does not load.
int measure(const uint16_t* name, uint32_t count) {
  // Adds the same kerning and advances as letter does, so the space reserved on the sheet matches
  // the pen's travel.
  int width = 0;
  FT_UInt previous = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const FT_UInt index = FT_Get_Char_Index(g_labels.face, name[i]);
    width += kerning(previous, index);
    if (FT_Load_Glyph(g_labels.face, index, FT_LOAD_DEFAULT) != 0) return -1;
    width += int(g_labels.face->glyph->advance.x >> 6);
    previous = index;
  }
  return width;
}

// Letters the name with its pen at x, baseline at row y + 50; false when a glyph fails.
bool letter(const uint16_t* name, uint32_t count, int x, int y) {
  // Starts 2 pixels in. The art is width + 4 wide, which leaves the same margin on the right.
  int pen = x + 2;
  const int baseline = y + kBaseline;
  FT_UInt previous = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const FT_UInt index = FT_Get_Char_Index(g_labels.face, name[i]);
    pen += kerning(previous, index);
    if (FT_Load_Glyph(g_labels.face, index, FT_LOAD_RENDER) != 0) return false;
    const FT_GlyphSlot g = g_labels.face->glyph;
    const FT_Bitmap& b = g->bitmap;
    for (unsigned row = 0; row < b.rows; ++row) {
      // bitmap_top counts upwards from the baseline while sheet rows count downwards, hence the
      // subtraction.
      const int sy = baseline - g->bitmap_top + int(row);
      if (sy < 0 || sy >= kSheetH) continue;
      for (unsigned col = 0; col < b.width; ++col) {
        // Columns left of the sheet are skipped as well as those right of it: a negative
        // left bearing must not wrap onto the row above.
        const int sx = pen + g->bitmap_left + int(col);
        if (sx < 0 || sx >= kSheetW) continue;
        // Rows are pitch bytes apart, which can differ from the bitmap's width.
        const uint8_t coverage = b.buffer[int(row) * b.pitch + int(col)];
        if (!coverage) continue;
        uint8_t* p = &g_sheet[(size_t(sy) * kSheetW + size_t(sx)) * 4];
        p[0] = kInk[0];
        p[1] = kInk[1];
        p[2] = kInk[2];
        // Kerned glyphs may overlap; keeping the larger coverage stops a faint edge from thinning
        // ink already drawn.
        p[3] = std::max(p[3], coverage);
      }
    }
    pen += int(g->advance.x >> 6);
    previous = index;
  }
  return true;
}

}  // namespace

namespace vd::native {

// Looks in the cache first, so known names work without touching FreeType. A new name is measured,
// given a place, lettered and only then entered; a null result leaves nothing cached, so the same
// name is tried again next time.
const vd_keycap_art* keycap_label_art(const uint16_t* name, uint32_t count) {
  Labels& l = g_labels;
  if (!name || count < 1 || count > kKeycapNameMax) return nullptr;
  for (uint32_t i = 0; i < l.used; ++i)
    if (l.entries[i].count == count && memcmp(l.entries[i].name, name, count * 2) == 0) return &l.entries[i].art;
  if (!start_freetype()) {
    ++l.refused_typeface;
    return nullptr;
  }
  const int width = measure(name, count);
  // Covers both the -1 of a failed glyph and a name that takes no width.
  if (width < 1) {
    ++l.refused_typeface;
    return nullptr;
  }
  bool fits = l.used < kKeycapLabelCapacity && width <= kSheetW - 4;
  if (fits) {
    // Moves to a new shelf when the label and its margins don't fit on this one. The width check
    // above guarantees that they fit on an empty shelf.
    if (l.pen_x + width + 4 > kSheetW) {
      l.pen_x = 0;
      l.pen_y += kShelf;
    }
    fits = l.pen_y <= kLastShelfTop;
  }
  if (!fits) {
    // Each refusal is counted, but only the first is logged.
    if (l.refused_full++ == 0)
      vd_log_warn("KEY LABELS: the label sheet is full (%u labels); later binding names stay the game's [NAME] "
                  "text.\n",
                  l.used);
    return nullptr;
  }
  const int x = l.pen_x, y = l.pen_y;
  // Advances before lettering, so ink left by a failed attempt is never under a later label. A
  // width of 40 takes 44 columns and moves the pen by 46, leaving 2 blank.
  l.pen_x = x + width + 6;
  if (!letter(name, count, x, y)) {
    ++l.refused_typeface;
    return nullptr;
  }
  Entry& e = l.entries[l.used++];
  memset(e.name, 0, sizeof e.name);
  memcpy(e.name, name, count * 2);
  e.count = count;
  e.art.u0 = float(x) / float(kSheetW);
  // v counts up from the bottom of the sheet, so the label's lower edge, row y + 72, gives the
  // smaller value v0.
  e.art.v0 = 1.0f - float(y + kLabelRows) / float(kSheetH);
  e.art.u1 = float(x + width + 4) / float(kSheetW);
  e.art.v1 = 1.0f - float(y) / float(kSheetH);
  // Four sheet pixels make one unit: a width of 40 gives 44 * 0.25 = 11.
  e.art.units = float(width + 4) * 0.25f;
  e.art.sheet = 1;
  // Raised after the pixels and the entry are complete, so a new value stands for a finished
  // label.
  ++g_keycap_generation;
  ++l.lettered;
  return &e.art;
}

KeycapLabelCounts keycap_label_counts() {
  const Labels& l = g_labels;
  return {l.lettered, l.refused_typeface, l.refused_full, l.used, g_keycap_generation};
}

void keycap_labels_report() {
  const Labels& l = g_labels;
  vd_log_info("  Key labels: %lu binding name(s) lettered in the shared key typeface (%u cached); %lu refused because "
              "the typeface was unavailable, %lu because the sheet was full\n",
              (unsigned long)l.lettered, l.used, (unsigned long)l.refused_typeface, (unsigned long)l.refused_full);
}

void keycap_labels_reset_for_tests() {
  Labels& l = g_labels;
  // The face goes before its library, because closing the library would free the face and leave
  // this pointer dangling.
  if (l.face) FT_Done_Face(l.face);
  if (l.library) FT_Done_FreeType(l.library);
  l.face = nullptr;
  l.library = nullptr;
  l.ft_state = 0;
  l.used = 0;
  g_keycap_generation = 0;
  l.lettered = l.refused_typeface = l.refused_full = 0;
  l.pen_x = l.pen_y = 0;
  memset(g_keycap_sheet, 0, sizeof g_keycap_sheet);
}

}  // namespace vd::native
