// The emulated registry's store: a flat list of values in memory, kept on disk as
// "registry.txt" in the save directory and a journal beside it, "registry.journal".
//
// Every change is appended to the journal as one record, written whole to the file before
// the call that made it returns (the kernel then holds it, so a run killed at that moment
// keeps it) and sent on to the disk at once without waiting for the disk; the journal is
// flushed to the disk (fdatasync) when it is folded and at exit. So nothing depends on an
// orderly exit, and a write costs the same however many values are stored and however slow
// the disk's flushes are (a flush per call costs milliseconds on a busy disk, and a game
// writing its settings makes thousands). The journal is folded into registry.txt (rewritten
// atomically: temporary sibling, flush, rename) when the store is loaded, when it has grown
// well past the number of values, and at exit; a run killed at any moment leaves
// registry.txt whole (old or new) and a journal whose every complete record is a value
// whose call had returned. A write the file system refuses fails its call with its error
// and changes nothing; the exit report names what was lost.
//
// File: three comment lines, then one value per line, "<key path>|<value name>|<type>|<hex>"
// with two lower-case hexadecimal digits per data byte. A key with no value yet holds an
// invisible marker value named by the single byte 0x01 (type 3, no data).
// Journal: one record per line, "<crc32 as 8 hexadecimal digits> <a registry.txt line>";
// a record cut short or whose checksum does not match is dropped when the journal is read.
//
// Key paths compare without regard to ASCII case, value names exactly. Only the guest
// thread holding the guest lock uses the store; it has no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vd::native {

inline constexpr size_t kRegKeyPathMax = 256;   // with its NUL
inline constexpr size_t kRegValueNameMax = 96;  // with its NUL
inline constexpr uint32_t kRegDataMax = 512;
inline constexpr char kRegKeyMarkerName[] = "\x01";
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegSz = 1;
inline constexpr char kRegJournalName[] = "registry.journal";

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
  unsigned long failed;  // writes the disk refused (their calls failed; nothing changed)
};

// Reads the file and the journal on the first call (a missing or unreadable file leaves the
// store empty) and folds a journal that holds records into the file.
void advapi32_store_load();
// Folds the journal into the file when the file is behind the memory store (changes made,
// or lines to drop); a file that cannot be written is reported, and the journal keeps the
// changes for the next fold (a later run's load at the latest).
void advapi32_store_save();
// At exit, after the last save: closes the journal, removing it when it holds nothing.
void advapi32_store_close();
RegValue* advapi32_store_find(const char* key_path, const char* name);
// The record to fill for (key path, name): found, a reused free record, or a new one; in
// use, with key path and name set. `before` (when not null) receives the record as it was,
// for advapi32_store_commit.
RegValue* advapi32_store_put(const char* key_path, const char* name, RegValue* before = nullptr);
// Makes a filled record durable: appends it to the journal and starts its way to the disk.
// Answers 0, or the Win32 error of the failed write, in which case the record is put back
// as `before` had it and the failure is counted and remembered for the exit report.
// `count_write` counts it among the writes (values; not key markers).
uint32_t advapi32_store_commit(RegValue* value, const RegValue& before, bool count_write);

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
// The journal's path beside it (empty likewise).
const char* advapi32_journal_path();
// What the disk holds, for the exit report.
struct RegDiskState {
  bool memory_only = false;        // no save directory: nothing is on disk
  bool file_behind = false;        // registry.txt could not be rewritten; the journal holds the rest
  std::vector<std::string> lost;   // "<key path>|<name>" whose last write was refused, in order
  unsigned long lost_more = 0;     // further such names, beyond the thousands kept
  int lost_errno = 0;              // why the last refused write was refused
};
const RegDiskState& advapi32_store_disk_state();

// Host-side text values (type 1): 1 or 0 (0 also when the disk refused the write).
int advapi32_host_get_string(const char* key_path, const char* name, char* buffer, int size);
int advapi32_host_set_string(const char* key_path, const char* name, const char* text);

// The Win32 error that stands for a failed write's errno.
uint32_t advapi32_write_error(int error);

// Forgets the store, the counters and the file path (closing the journal without folding
// it, as a killed run would); the next load reads `path` and its journal (tests).
void advapi32_store_reset_for_tests(const char* path);

}  // namespace vd::native
