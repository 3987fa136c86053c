// TEB pages and static TLS.
#include "guest/teb.h"

#include <cstring>

#include "cpu/guest_memory.h"
#include "guest/guest_heap.h"
#include "guest/pe_loader.h"
#include "guest/write_watch.h"
#include "tarsel/log.h"

namespace {

// The position in this table is the TLS index. Entries keep the guest address of the template, not
// its bytes, so the template must stay mapped for threads created later.
vd::native::StaticTlsEntry g_tls[kStaticTlsImagesMax];
uint32_t g_tls_count = 0;

bool store32(uint32_t address, uint32_t value) {
  vd_write_watch_store_check(address, value);
  return guest_memory_try_write(address, &value, 4) != 0;
}

// The flag separates a failed read from a stored zero, as both return 0.
uint32_t load32(uint32_t address, bool* ok) {
  uint32_t v = 0;
  *ok = guest_memory_try_read(address, &v, 4) != 0;
  return v;
}

}  // namespace

// Every check comes before the index is written and the table grows, so a refused image takes no
// index and the next one can still use it.
int vd::native::guest_teb_register_image(uint32_t image_base) {
  PeTlsDirectory tls;
  if (!pe_tls_directory(image_base, &tls)) return 1;
  if (tls.template_end < tls.template_start) {
    vd_log_error("static tls: image at 0x%08x has a TLS template that ends (0x%08x) before it starts (0x%08x)\n",
                 image_base, tls.template_end, tls.template_start);
    return 0;
  }
  if (tls.callbacks_address != 0) {
    bool ok = false;
    uint32_t first = load32(tls.callbacks_address, &ok);
    if (!ok) {
      vd_log_error("static tls: image at 0x%08x has its TLS callback list at 0x%08x, outside mapped guest memory\n",
                   image_base, tls.callbacks_address);
      return 0;
    }
    // The callback list ends with a zero, so a zero first entry is an empty list and is accepted.
    if (first != 0) {
      vd_log_error("static tls: image at 0x%08x declares TLS callback 0x%08x; this host does not run TLS callbacks, "
                   "so its threads would start with state the image never initialised\n",
                   image_base, first);
      return 0;
    }
  }
  if (g_tls_count == kStaticTlsImagesMax) {
    vd_log_error("static tls: more than %u images declare TLS\n", kStaticTlsImagesMax);
    return 0;
  }
  // Cannot wrap, because a template ending before its start was refused above.
  uint32_t size = tls.template_end - tls.template_start;
  // The template is copied for every thread and the index written now: both must be guest
  // memory, and one thread's block must have a 32-bit size.
  if (size != 0 && !guest_memory_is_readable(tls.template_start, size)) {
    vd_log_error("static tls: image at 0x%08x has a TLS template (0x%08x..0x%08x) outside mapped guest memory\n",
                 image_base, tls.template_start, tls.template_end);
    return 0;
  }
  // Added in 64 bits: 0xFFFFFFFF template bytes plus 1 zero-filled would wrap to 0 in 32. The
  // attach relies on this when it adds the two sizes in 32 bits.
  if (uint64_t(size) + tls.zero_fill_size > 0xFFFFFFFFull) {
    vd_log_error("static tls: image at 0x%08x asks for %llu byte(s) of TLS per thread, more than a guest thread can "
                 "be given\n",
                 image_base, static_cast<unsigned long long>(uint64_t(size) + tls.zero_fill_size));
    return 0;
  }
  if (!store32(tls.index_address, g_tls_count)) {
    vd_log_error("static tls: image at 0x%08x has its TLS index variable at 0x%08x, outside writable guest memory\n",
                 image_base, tls.index_address);
    return 0;
  }
  g_tls[g_tls_count] = {tls.template_start, size, tls.zero_fill_size};
  vd_log_info("static tls: image at 0x%08x is TLS index %u (%u template byte(s) + %u zero-filled)\n", image_base,
              g_tls_count, size, tls.zero_fill_size);
  ++g_tls_count;
  return 1;
}

int vd::native::guest_teb_tls_attach(uint32_t teb) {
  // Clearing the pointer first also proves the field writable, and lets a detach after any later
  // failure find no array.
  if (!store32(teb + kTebTlsPointer, 0)) {
    vd_log_error("static tls: the TEB at 0x%08x is not writable guest memory\n", teb);
    return 0;
  }
  if (g_tls_count == 0) return 1;
  // One pointer per image registered by now. The detach walks the array with the count of its own
  // time, so no image may register between the two.
  uint32_t array = guest_malloc(4 * g_tls_count);
  if (array == 0) {
    vd_log_error("static tls: no guest memory for a TLS array\n");
    return 0;
  }
  memset(g_guest_memory_base + array, 0, 4 * g_tls_count);
  store32(teb + kTebTlsPointer, array);
  for (uint32_t i = 0; i < g_tls_count; ++i) {
    const StaticTlsEntry& e = g_tls[i];
    uint32_t size = e.template_size + e.zero_fill_size;
    // An image with no TLS bytes still gets a one-byte block, so the request is never for zero
    // bytes.
    uint32_t block = guest_malloc(size == 0 ? 1 : size);
    // Checked again although registration did so, because the guest may have unmapped the template
    // since.
    bool copied = block != 0 && (e.template_size == 0 || guest_memory_is_readable(e.template_start, e.template_size));
    if (!copied) {
      if (block == 0) {
        vd_log_error("static tls: no guest memory for TLS index %u's %u byte(s)\n", i, size);
      } else {
        vd_log_error("static tls: TLS index %u's template at 0x%08x is no longer readable guest memory\n", i,
                     e.template_start);
        guest_free(block);
      }
      // Undoes the earlier indexes only: a failure at index 2 frees blocks 0 and 1, as block 2 was
      // never stored in the array.
      for (uint32_t k = 0; k < i; ++k) {
        uint32_t b = 0;
        memcpy(&b, g_guest_memory_base + array + 4 * k, 4);
        guest_free(b);
      }
      guest_free(array);
      store32(teb + kTebTlsPointer, 0);
      return 0;
    }
    store32(array + 4 * i, block);
    // With 16 template bytes and 8 of zero fill, bytes 0 to 15 are copied here and 16 to 23
    // cleared below.
    if (e.template_size) memmove(g_guest_memory_base + block, g_guest_memory_base + e.template_start, e.template_size);
    memset(g_guest_memory_base + block + e.template_size, 0, e.zero_fill_size);
  }
  return 1;
}

void vd::native::guest_teb_tls_detach(uint32_t teb) {
  bool ok = false;
  uint32_t array = load32(teb + kTebTlsPointer, &ok);
  // A zero pointer means nothing is attached, so a second detach, or one after a failed attach,
  // ends here.
  if (!ok || array == 0) return;
  for (uint32_t i = 0; i < g_tls_count; ++i) {
    uint32_t block = load32(array + 4 * i, &ok);
    if (ok && block) guest_free(block);
  }
  guest_free(array);
  store32(teb + kTebTlsPointer, 0);
}

uint32_t vd::native::guest_teb_main_init() {
  if (pe_map_anon_low(kMainTebAddress, kGuestPageSize) != 0) {
    vd_log_error("guest teb: could not map the main thread's TEB at 0x%08x\n", kMainTebAddress);
    return 0;
  }
  // All ones marks the end of the Win32 exception handler chain, so the thread starts with no
  // handler.
  store32(kMainTebAddress + kTebExceptionList, 0xFFFFFFFFu);
  if (!guest_teb_tls_attach(kMainTebAddress)) return 0;
  return kMainTebAddress;
}

uint32_t vd::native::guest_teb_tls_count() { return g_tls_count; }

const vd::native::StaticTlsEntry* vd::native::guest_teb_tls_entry(uint32_t index) {
  return index < g_tls_count ? &g_tls[index] : nullptr;
}

void vd::native::guest_teb_clear_for_tests() {
  memset(g_tls, 0, sizeof g_tls);
  g_tls_count = 0;
}
