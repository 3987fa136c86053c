// A host string handed to guest code: one guest-heap block holding a NUL-terminated copy,
// freed when the owner goes away.
#pragma once

#include <cstdint>
#include <string_view>

#include "guest/guest_heap.h"

namespace vd::guest {

class GuestText {
 public:
  // Copies the text (length + 1 bytes); get() is 0 when the heap could not hold it.
  explicit GuestText(std::string_view text);
  GuestText(const GuestText&) = delete;
  GuestText& operator=(const GuestText&) = delete;

  uint32_t get() const { return block_.get(); }
  explicit operator bool() const { return bool(block_); }

 private:
  GuestBlock block_;
};

}  // namespace vd::guest
