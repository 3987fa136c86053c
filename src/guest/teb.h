// Guest thread environment: the TEB page each guest thread's FS base points at, and the
// static TLS of the mapped images. FS:[0] is the exception-list head, FS:[0x2C] the
// thread's TLS array: one pointer per TLS index, each to that thread's copy of the image's
// template followed by its zero fill, all on the guest heap.
//
// Images register in module-list order right after their imports are bound, so indexes
// follow that order; TLS callbacks are never run, so an image that declares one is refused.
// Runs under the guest lock or on the main thread during start-up.
#pragma once

#include <cstdint>

inline constexpr uint32_t kMainTebAddress = 0xA0000;
inline constexpr uint32_t kTebExceptionList = 0x00;
inline constexpr uint32_t kTebTlsPointer = 0x2C;
inline constexpr uint32_t kStaticTlsImagesMax = 8;

namespace vd::native {

struct StaticTlsEntry {
  uint32_t template_start;  // guest address
  uint32_t template_size;
  uint32_t zero_fill_size;
};

// 1 when registered or the image has no TLS directory; 0 after a message.
int guest_teb_register_image(uint32_t image_base);
// Gives the thread of this TEB its TLS array and blocks: 1, or 0 after a message with
// nothing left allocated.
int guest_teb_tls_attach(uint32_t teb);
void guest_teb_tls_detach(uint32_t teb);
// Maps and fills the main thread's TEB: 0xA0000, or 0 on failure.
uint32_t guest_teb_main_init();

uint32_t guest_teb_tls_count();
const StaticTlsEntry* guest_teb_tls_entry(uint32_t index);
// Forgets the registered images (tests only).
void guest_teb_clear_for_tests();

}  // namespace vd::native
