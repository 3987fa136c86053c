// The emulated registry's store: a flat list of values in memory, loaded from and written
// back to "registry.txt" in the save directory. The memory store is the truth; the file is
// rewritten (atomically: temporary sibling, flush, rename) after every change, so nothing
// depends on an orderly exit.
//
// File: three comment lines, then one value per line, "<key path>|<value name>|<type>|<hex>"
// with two lower-case hexadecimal digits per data byte. A key with no value yet holds an
// invisible marker value named by the single byte 0x01 (type 3, no data).
//
// Key paths compare without regard to ASCII case, value names exactly. Only the guest
// thread holding the guest lock uses the store; it has no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd::native {

inline constexpr size_t kRegKeyPathMax = 256;   // with its NUL
inline constexpr size_t kRegValueNameMax = 96;  // with its NUL
inline constexpr uint32_t kRegDataMax = 512;
inline constexpr char kRegKeyMarkerName[] = "\x01";
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegSz = 1;

struct RegValue {
  int32_t in_use;
  char key[kRegKeyPathMax];
  char name[kRegValueNameMax];
  uint32_t type;
  uint32_t length;  // 0..512
  uint8_t data[kRegDataMax];
};

struct RegCounters {
  unsigned long reads;   // value queries
  unsigned long misses;  // opens and queries that found nothing
  unsigned long writes;  // values stored by RegSetValueExA and the host
};

// Reads the file on the first call (a missing or unreadable file leaves the store empty).
void advapi32_store_load();
// Rewrites the file when the store is dirty; a file that cannot be written is reported and
// the store stays dirty (a later change tries again).
void advapi32_store_save();
RegValue* advapi32_store_find(const char* key_path, const char* name);
// The record to fill for (key path, name): found, a reused free record, or a new one; in
// use, with key path and name set.
RegValue* advapi32_store_put(const char* key_path, const char* name);
void advapi32_store_note_write();
// Marks the store dirty without counting a write (key markers).
void advapi32_store_mark_dirty();

// Records in store order (pointers stay valid for the run).
size_t advapi32_store_size();
RegValue* advapi32_store_at(size_t index);
bool advapi32_is_key_marker(const RegValue& value);
// A key exists when a record in use has that key path or lies below it.
bool advapi32_key_exists(const char* key_path);
bool advapi32_key_equal(const char* a, const char* b);

RegCounters& advapi32_counters();
// "%s/registry.txt" in the save directory; empty when no save directory could be made.
const char* advapi32_store_path();

// Host-side text values (type 1): 1 or 0.
int advapi32_host_get_string(const char* key_path, const char* name, char* buffer, int size);
int advapi32_host_set_string(const char* key_path, const char* name, const char* text);

// Forgets the store, the counters and the file path; the next load reads `path` (tests).
void advapi32_store_reset_for_tests(const char* path);

}  // namespace vd::native
