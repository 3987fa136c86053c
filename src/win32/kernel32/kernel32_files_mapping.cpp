// KERNEL32 file mappings and views. A view is a copy of the file's bytes in guest memory;
// a view taken with write access of a read-write mapping keeps its own descriptor and a
// host copy of the bytes as read, and writes the bytes the guest changed back to the file
// at FlushFileBuffers of that file and at UnmapViewOfFile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "win32/kernel32/kernel32_files.h"
#include "win32/kernel32/kernel32_handles.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"
#include "tarsel/platform.h"

using namespace vd::native;

namespace {

inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kViewAlignment = 0x10000;
// Page protections that let a view write to the file (PAGE_READWRITE, PAGE_EXECUTE_READWRITE)
// and the view access bit that asks for it (FILE_MAP_WRITE).
inline constexpr uint32_t kProtectionWritable = 0x04 | 0x40;
inline constexpr uint32_t kFileMapWrite = 0x02;

struct View {
  uint32_t base;  // 0 = free
  uint64_t size;
  int fd;               // write-back views: their own descriptor; -1 otherwise
  uint64_t file_start;  // file offset of the view's first byte
  uint64_t file_bytes;  // write-back views: how many of its bytes lie inside the mapping
  std::vector<uint8_t> as_read;  // write-back views: the bytes as read from the file
};

View g_views[kViewMax];
uint32_t g_mapping_protection[kHandleMax];  // by mapping handle

// Writes every run of bytes that differs from what was read; the copy then matches.
void write_back(View& v) {
  if (v.fd < 0) return;
  const uint8_t* now = g_guest_memory_base + v.base;
  uint64_t i = 0;
  while (i < v.file_bytes) {
    if (now[i] == v.as_read[i]) {
      ++i;
      continue;
    }
    uint64_t end = i;
    while (end < v.file_bytes && now[end] != v.as_read[end]) ++end;
    uint64_t at = i;
    while (at < end) {
      ssize_t n = pwrite(v.fd, now + at, end - at, static_cast<off_t>(v.file_start + at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        vd_log_error("kernel32: a write-back file view at 0x%08x could not write %llu byte(s) at file offset %llu: %s. "
                     "Those changes are not in the file.\n",
                     v.base, static_cast<unsigned long long>(end - at),
                     static_cast<unsigned long long>(v.file_start + at), strerror(errno));
        break;
      }
      at += static_cast<uint64_t>(n);
    }
    memcpy(v.as_read.data() + i, now + i, end - i);
    i = end;
  }
}

void free_view(View& v) {
  if (v.fd >= 0) close(v.fd);
  v.base = 0;
  v.size = 0;
  v.fd = -1;
  v.as_read.clear();
  v.as_read.shrink_to_fit();
}

bool same_file(int a, int b) {
  struct stat sa {}, sb {};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

void vd::native::k32_views_flush_for(int fd) {
  for (View& v : g_views)
    if (v.base && v.fd >= 0 && same_file(v.fd, fd)) write_back(v);
}

void vd::native::kernel32_views_reset_for_tests() {
  for (View& v : g_views) {
    if (v.base) guest_memory_release(v.base, v.size);
    free_view(v);
  }
}

void imp_KERNEL32_CreateFileMappingA(X86pCpu* cpu) {
  uint32_t file = win_arg(cpu, 1);
  uint32_t protection = win_arg(cpu, 3);
  uint32_t size_high = win_arg(cpu, 4);
  uint32_t size_low = win_arg(cpu, 5);
  int fd = k32_handle_get(file, kHandleFile)->fd;
  if (size_high != 0) {
    vd_log_error("kernel32: CreateFileMappingA asked for a %u:%u byte mapping. A 32-bit guest cannot address that; "
                 "refusing.\n",
                 size_high, size_low);
    k32_set_last_error(kErrorNotEnoughMemory);
    return win_ret(cpu, 0, 6);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    k32_set_last_error(kErrorFileNotFound);
    return win_ret(cpu, 0, 6);
  }
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) {
    k32_set_last_error(kErrorNotEnoughMemory);
    return win_ret(cpu, 0, 6);
  }
  int h = k32_handle_alloc(kHandleFileMapping);
  if (h == 0) {
    close(copy);
    return win_ret(cpu, 0, 6);
  }
  g_h[h - 1].fd = copy;
  g_h[h - 1].map_size = size_low ? size_low : static_cast<uint64_t>(st.st_size);
  g_mapping_protection[h - 1] = protection;
  win_ret(cpu, static_cast<uint32_t>(h), 6);
}

void imp_KERNEL32_MapViewOfFile(X86pCpu* cpu) {
  uint32_t mapping = win_arg(cpu, 1);
  uint32_t access = win_arg(cpu, 2);
  uint32_t offset_high = win_arg(cpu, 3);
  uint32_t offset = win_arg(cpu, 4);
  uint32_t count = win_arg(cpu, 5);
  Handle* m = k32_handle_get(mapping, kHandleFileMapping);
  if (offset_high != 0) {
    vd_log_error("kernel32: MapViewOfFile at offset %u:%u -- beyond what a 32-bit guest can address.\n", offset_high,
                 offset);
    k32_set_last_error(kErrorNotEnoughMemory);
    return win_ret(cpu, 0, 5);
  }
  uint64_t bytes = count ? count : (m->map_size > offset ? m->map_size - offset : 0);
  uint64_t page = static_cast<uint64_t>(vd_sysconf(1));
  uint64_t start = offset / page * page;
  uint64_t length = (offset - start + bytes + page - 1) / page * page;
  uint32_t base = 0;
  if (length == 0 || length > kViewArenaHigh - kViewArenaLow ||
      guest_memory_map_any(kViewArenaLow, kViewArenaHigh, kViewAlignment, length, kGuestProtRead | kGuestProtWrite,
                           &base) != 0) {
    vd_log_error("kernel32: no room for a %zu byte view: the file-view arena 0x%08x..0x%08x has no free span that "
                 "size.\n",
                 static_cast<size_t>(length), kViewArenaLow, kViewArenaHigh);
    k32_set_last_error(kErrorNotEnoughMemory);
    return win_ret(cpu, 0, 5);
  }
  uint8_t* span = g_guest_memory_base + base;
  uint64_t got = 0;
  while (got < length) {
    ssize_t n = pread(m->fd, span + got, length - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      guest_memory_release(base, length);
      k32_set_last_error(kErrorFileNotFound);
      return win_ret(cpu, 0, 5);
    }
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  View* slot = nullptr;
  for (View& v : g_views)
    if (!slot && v.base == 0) slot = &v;
  if (!slot) {
    vd_log_error("kernel32: more than %d views mapped at once; this one cannot be unmapped later.\n", kViewMax);
  } else {
    slot->base = base;
    slot->size = length;
    slot->file_start = start;
    slot->fd = -1;
    if ((g_mapping_protection[mapping - 1] & kProtectionWritable) && (access & kFileMapWrite)) {
      slot->fd = fcntl(m->fd, F_DUPFD_CLOEXEC, 3);
      slot->file_bytes = m->map_size > start ? std::min<uint64_t>(length, m->map_size - start) : 0;
      if (slot->fd >= 0) slot->as_read.assign(span, span + slot->file_bytes);
    }
  }
  win_ret(cpu, base + static_cast<uint32_t>(offset - start), 5);
}

void imp_KERNEL32_UnmapViewOfFile(X86pCpu* cpu) {
  uint32_t address = win_arg(cpu, 1);
  for (View& v : g_views) {
    if (v.base && address >= v.base && address - v.base < v.size) {
      write_back(v);
      guest_memory_release(v.base, v.size);
      free_view(v);
      return win_ret(cpu, 1, 1);
    }
  }
  vd_log_error("kernel32: UnmapViewOfFile(0x%08x) is not the base of any view this host mapped.\n", address);
  win_ret(cpu, 0, 1);
}
