// ADVAPI32 registry entry points and the open-key table.
#include "win32/advapi32/advapi32.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "guest/dll_boundary.h"
#include "win32/advapi32/registry_store.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

using namespace vd::native;

namespace {

// Pairs a predefined root handle with the text key_base puts at the front of a path. The store
// knows keys by that text alone, so these names are part of what is written to disk and changing
// one would orphan the values saved under it.
struct RootKey {
  uint32_t handle;
  const char* name;
};
constexpr RootKey kRootKeys[] = {
    {0x80000000, "HKEY_CLASSES_ROOT"},  {0x80000001, "HKEY_CURRENT_USER"}, {0x80000002, "HKEY_LOCAL_MACHINE"},
    {0x80000003, "HKEY_USERS"},         {0x80000005, "HKEY_CURRENT_CONFIG"},
};
// The two answers open_or_create writes to the disposition cell, with the values Windows gives
// them.
constexpr uint32_t kCreatedNewKey = 1, kOpenedExistingKey = 2;
// Longer sub-key names are cut to this length in enumeration, before duplicates are dropped, so
// two names that agree in their first 95 characters are listed as one.
constexpr size_t kSubKeyNameMax = 95;

// One slot of the handle table. The full path is copied in at open time, so a handle does not
// depend on the parent it was opened from still being open.
struct OpenKey {
  int32_t in_use;
  char path[kRegKeyPathMax];
};
// Growth may move this block, so no pointer into it may be kept across key_open. Handles survive
// the move because they hold an index.
OpenKey* g_key = nullptr;
int g_key_cap = 0;
bool g_grow_reported = false;

// The key path of a key argument (a root or an open key); false for anything else.
bool key_base(uint32_t key, std::string* out) {
  for (const RootKey& r : kRootKeys)
    if (r.handle == key) {
      *out = r.name;
      return true;
    }
  // The subtraction wraps for a key below the base, which is why the range test on the key itself
  // must stay beside the index test. For example 0x0E000003 names slot 3, and it resolves only
  // while that slot is in use.
  uint32_t i = key - kRegKeyHandleBase;
  if (key >= kRegKeyHandleBase && i < static_cast<uint32_t>(g_key_cap) && g_key[i].in_use) {
    *out = g_key[i].path;
    return true;
  }
  return false;
}

// The key argument with a sub key appended; false for a key argument that names nothing.
bool key_path(uint32_t key, uint32_t sub_key, const char* what, std::string* out) {
  if (!key_base(key, out)) return false;
  // A null sub-key pointer names the key itself, and so does an empty string.
  if (sub_key != 0) {
    std::string sub = win_string(sub_key, what, 4 * kRegKeyPathMax);
    // Leading separators are dropped so that "\Software\Game" and "Software\Game" reach the same
    // stored path. A sub key made only of separators adds a single '\', which the trailing loop
    // strips again, leaving the base key.
    size_t skip = sub.find_first_not_of("\\/");
    if (!sub.empty()) {
      *out += '\\';
      if (skip != std::string::npos) *out += sub.substr(skip);
    }
  }
  while (!out->empty() && (out->back() == '\\' || out->back() == '/')) out->pop_back();
  return true;
}

// Whether the store's file can hold the text as a key path or value name: within `max`
// characters and without the file's field separator or a line end.
bool storable(const std::string& text, size_t max) {
  // The limit is inclusive. Callers pass the field size less one, which keeps room for the NUL.
  return text.size() <= max && text.find_first_of("|\r\n") == std::string::npos;
}

constexpr int kRefusalsLogged = 16;
int g_refusals = 0;

// Says why a key path or value name the store cannot hold is refused (error 87), for the
// first few refusals of the run.
void say_refused(const char* what, const char* kind, const std::string& text, size_t max) {
  // Counting comes before the test, so the 16th refusal is still logged, with the note that it is
  // the last, and the 17th is silent.
  if (++g_refusals > kRefusalsLogged) return;
  // Only the first 120 characters are shown, and line ends become spaces so that the message stays
  // on one log line.
  std::string shown = text.substr(0, 120);
  for (char& c : shown)
    if (c == '\r' || c == '\n') c = ' ';
  char why[96];
  // Length is tested first, so a text that is both too long and holds a forbidden character is
  // reported as too long.
  if (text.size() > max)
    snprintf(why, sizeof why, "is %zu characters and the store holds %zu", text.size(), max);
  else if (text.find_first_of("\r\n") != std::string::npos)
    snprintf(why, sizeof why, "holds a line end, which would end the store's line");
  else
    snprintf(why, sizeof why, "holds a '|', the separator of the store's lines");
  vd_log_warn("advapi32: %s: the %s \"%s%s\" %s -- refused with ERROR_INVALID_PARAMETER%s.\n", what, kind,
              shown.c_str(), shown.size() < text.size() ? "..." : "", why,
              g_refusals == kRefusalsLogged ? " (further refusals are not logged)" : "");
}

// A null name pointer gives the empty name, the same one RegQueryValueA looks up as the key's
// default value.
std::string value_name(uint32_t name, const char* what) {
  return name ? win_string(name, what, 4 * kRegValueNameMax) : std::string();
}

// Takes the lowest free slot and returns its handle, or 0 when the table cannot grow. As the base
// is not 0, 0 can never be a real handle.
uint32_t key_open(const std::string& path) {
  for (int i = 0; i < g_key_cap; ++i) {
    if (!g_key[i].in_use) {
      g_key[i].in_use = 1;
      // This would cut a path that is too long; open_or_create has already refused those through
      // storable.
      snprintf(g_key[i].path, sizeof g_key[i].path, "%s", path.c_str());
      return kRegKeyHandleBase + static_cast<uint32_t>(i);
    }
  }
  int cap = g_key_cap ? g_key_cap * 2 : kRegOpenKeysInitial;
  // The result goes to a separate pointer because a failed realloc leaves the old block valid: the
  // handles already open keep working.
  void* grown = realloc(g_key, sizeof(OpenKey) * static_cast<size_t>(cap));
  if (!grown) {
    vd_log_error("advapi32: out of memory growing the open-key table to %d; RegOpenKey will now FAIL and the guest "
                 "will treat that as a missing setting.\n",
                 cap);
    return 0;
  }
  if (g_key_cap != 0 && !g_grow_reported) {
    g_grow_reported = true;
    vd_log_warn("advapi32: more than %d registry keys are open at once -- the guest is not calling RegCloseKey. The "
                "table GROWS rather than failing (Windows has no such limit); the leak is counted at exit.\n",
                g_key_cap);
  }
  g_key = static_cast<OpenKey*>(grown);
  // realloc does not clear what it adds, and the scan reads in_use from each slot. Growing from 32
  // to 64 clears slots 32 to 63.
  memset(g_key + g_key_cap, 0, sizeof(OpenKey) * static_cast<size_t>(cap - g_key_cap));
  g_key_cap = cap;
  // The retry finds the first new slot at once, so the recursion goes one level deep.
  return key_open(path);
}

// Address 0 means the guest passed no cell for this output, which is allowed and skipped.
void store_if(uint32_t address, uint32_t value, const char* what) {
  if (address) win_store32(address, value, what);
}

// Shared by the four open and create entry points. Each path out answers through win_ret exactly
// once, with arg_words equal to the entry point's parameter count, since a stdcall callee removes
// its own arguments.
void open_or_create(X86pCpu* cpu, uint32_t key, uint32_t sub, uint32_t result_p, uint32_t disposition_p,
                    int arg_words, bool create, const char* what) {
  advapi32_store_load();
  std::string path;
  if (!key_path(key, sub, what, &path)) return win_ret(cpu, kErrorAccessDenied, arg_words);
  uint32_t disposition = kOpenedExistingKey;
  // A key the store cannot hold is never there, and is not made.
  if (!storable(path, kRegKeyPathMax - 1)) {
    if (create) {
      say_refused(what, "key path", path, kRegKeyPathMax - 1);
      return win_ret(cpu, kErrorInvalidParameter, arg_words);
    }
    ++advapi32_counters().misses;
    store_if(result_p, 0, what);
    return win_ret(cpu, kErrorFileNotFound, arg_words);
  }
  if (!advapi32_key_exists(path.c_str())) {
    if (!create) {
      ++advapi32_counters().misses;
      store_if(result_p, 0, what);
      return win_ret(cpu, kErrorFileNotFound, arg_words);
    }
    // The store holds values, not keys, so a new key without values exists only through a marker
    // value. The earlier slot contents are kept in `before` so that the commit can put them back
    // if the disk refuses the write.
    RegValue before;
    RegValue* marker = advapi32_store_put(path.c_str(), kRegKeyMarkerName, &before);
    marker->type = kRegBinary;
    marker->length = 0;
    // Passing false keeps the marker out of the count of the game's writes.
    if (uint32_t error = advapi32_store_commit(marker, before, false)) {
      store_if(result_p, 0, what);
      return win_ret(cpu, error, arg_words);
    }
    disposition = kCreatedNewKey;
  }
  // The handle is taken last. If this fails after a create, the new key stays in the store
  // although the call answers an error.
  uint32_t handle = key_open(path);
  if (handle == 0) return win_ret(cpu, kErrorAccessDenied, arg_words);
  store_if(result_p, handle, what);
  store_if(disposition_p, disposition, what);
  win_ret(cpu, 0, arg_words);
}

// The value entry points: the store loaded and the path of the key in argument 1 (with
// the sub-key name at `sub_key` when not 0), or false with ACCESS_DENIED answered.
bool call_key_path(X86pCpu* cpu, uint32_t sub_key, const char* what, int arg_words, std::string* path) {
  advapi32_store_load();
  if (key_path(win_arg(cpu, 1), sub_key, what, path)) return true;
  win_ret(cpu, kErrorAccessDenied, arg_words);
  return false;
}

// Copies a found value out the way both query entry points do; the answer.
uint32_t query_out(const RegValue& v, uint32_t data, uint32_t size_p, const char* what) {
  // Without a data buffer this is a size query: the length is reported and the call succeeds.
  if (data == 0) {
    store_if(size_p, v.length, what);
    return 0;
  }
  // A short buffer receives nothing but learns the size it needs: for an 8-byte value and a cell
  // holding 4, the cell becomes 8 and the answer is 234. Without a size cell there is no check.
  if (size_p != 0 && win_load32(size_p, what) < v.length) {
    win_store32(size_p, v.length, what);
    return kErrorMoreData;
  }
  win_copy_out(data, v.data, v.length, what);
  store_if(size_p, v.length, what);
  return 0;
}

// Copies a name and its NUL against a size cell: false (234) when it does not fit.
bool name_out(const std::string& name, uint32_t buffer, uint32_t size_p, const char* what) {
  // The space needed includes the NUL but the size reported does not: "Sound" needs a cell of at
  // least 6 and gets 5 back. When the name does not fit, the cell is left as it was.
  if (size_p != 0 && win_load32(size_p, what) < name.size() + 1) return false;
  if (buffer) win_copy_out(buffer, name.c_str(), name.size() + 1, what);
  store_if(size_p, static_cast<uint32_t>(name.size()), what);
  return true;
}

}  // namespace

void imp_ADVAPI32_RegOpenKeyA(X86pCpu* cpu) {
  open_or_create(cpu, win_arg(cpu, 1), win_arg(cpu, 2), win_arg(cpu, 3), 0, 3, false, "RegOpenKeyA");
}

// The options and access arguments, 3 and 4, are not read; the result pointer is the fifth.
void imp_ADVAPI32_RegOpenKeyExA(X86pCpu* cpu) {
  open_or_create(cpu, win_arg(cpu, 1), win_arg(cpu, 2), win_arg(cpu, 5), 0, 5, false, "RegOpenKeyExA");
}

void imp_ADVAPI32_RegCreateKeyA(X86pCpu* cpu) {
  open_or_create(cpu, win_arg(cpu, 1), win_arg(cpu, 2), win_arg(cpu, 3), 0, 3, true, "RegCreateKeyA");
}

// Only the key, the sub key and the two output pointers, 8 and 9, are used.
void imp_ADVAPI32_RegCreateKeyExA(X86pCpu* cpu) {
  open_or_create(cpu, win_arg(cpu, 1), win_arg(cpu, 2), win_arg(cpu, 8), win_arg(cpu, 9), 9, true,
                 "RegCreateKeyExA");
}

void imp_ADVAPI32_RegQueryValueExA(X86pCpu* cpu) {
  const char* what = "RegQueryValueExA";
  std::string path;
  if (!call_key_path(cpu, 0, what, 6, &path)) return;
  // Reads are counted once the key argument has resolved, so calls on a bad handle do not appear
  // in the report.
  ++advapi32_counters().reads;
  std::string name = value_name(win_arg(cpu, 2), what);
  const RegValue* v = advapi32_store_find(path.c_str(), name.c_str());
  if (!v) {
    ++advapi32_counters().misses;
    return win_ret(cpu, kErrorFileNotFound, 6);
  }
  // The type is written before the size check, so a caller answered with 234 already has it.
  store_if(win_arg(cpu, 4), v->type, what);
  win_ret(cpu, query_out(*v, win_arg(cpu, 5), win_arg(cpu, 6), what), 6);
}

void imp_ADVAPI32_RegQueryValueA(X86pCpu* cpu) {
  const char* what = "RegQueryValueA";
  std::string path;
  if (!call_key_path(cpu, win_arg(cpu, 2), what, 4, &path)) return;
  ++advapi32_counters().reads;
  // This older call reads the value with the empty name, here of the key or of the sub key in
  // argument 2.
  const RegValue* v = advapi32_store_find(path.c_str(), "");
  uint32_t size_p = win_arg(cpu, 4);
  if (!v) {
    ++advapi32_counters().misses;
    store_if(size_p, 0, what);
    return win_ret(cpu, kErrorFileNotFound, 4);
  }
  win_ret(cpu, query_out(*v, win_arg(cpu, 3), size_p, what), 4);
}

void imp_ADVAPI32_RegSetValueExA(X86pCpu* cpu) {
  const char* what = "RegSetValueExA";
  std::string path;
  if (!call_key_path(cpu, 0, what, 6, &path)) return;
  std::string name = value_name(win_arg(cpu, 2), what);
  uint32_t type = win_arg(cpu, 4), data = win_arg(cpu, 5), size = win_arg(cpu, 6);
  // Refused rather than cut or written raw: a cut name would not read back, and a separator
  // or line end would break the file or inject a value on the next load. (The data is
  // written as hexadecimal, so any bytes read back exactly.)
  if (!storable(path, kRegKeyPathMax - 1)) {
    say_refused(what, "key path", path, kRegKeyPathMax - 1);
    return win_ret(cpu, kErrorInvalidParameter, 6);
  }
  if (!storable(name, kRegValueNameMax - 1)) {
    say_refused(what, "value name", name, kRegValueNameMax - 1);
    return win_ret(cpu, kErrorInvalidParameter, 6);
  }
  // Exactly kRegDataMax bytes are still accepted.
  if (size > kRegDataMax) {
    vd_log_error("advapi32: RegSetValueExA(\"%s\\%s\") is %u bytes and this store holds %d -- REFUSED rather than "
                 "truncated, because a short blob reads back as a valid one.\n",
                 path.c_str(), name.c_str(), size, static_cast<int>(kRegDataMax));
    return win_ret(cpu, kErrorAccessDenied, 6);
  }
  // The whole buffer is zeroed and later copied whole, so replacing 8 bytes with 3 leaves none of
  // the old tail in the entry. The guest's memory is read before the store entry is touched.
  uint8_t bytes[kRegDataMax] = {};
  if (data != 0 && size != 0) win_copy_in(bytes, data, size, what);
  RegValue before;
  // From here the entry in memory is changed, so all refusals must come earlier; `before` lets the
  // commit undo the change.
  RegValue* v = advapi32_store_put(path.c_str(), name.c_str(), &before);
  v->type = type;
  v->length = size;
  memcpy(v->data, bytes, sizeof bytes);
  // The write's own error when the disk refuses it: the value is then not stored.
  win_ret(cpu, advapi32_store_commit(v, before, true), 6);
}

void imp_ADVAPI32_RegEnumKeyExA(X86pCpu* cpu) {
  const char* what = "RegEnumKeyExA";
  std::string path;
  if (!call_key_path(cpu, 0, what, 8, &path)) return;
  uint32_t index = win_arg(cpu, 2);
  // Sub keys are derived from the stored paths. Under "HKEY_USERS\A", an entry with key
  // "HKEY_USERS\A\B\C" yields "B". The list is rebuilt in store order on each call, so a key
  // created between two calls can change what an index names.
  std::vector<std::string> subs;
  for (size_t i = 0; i < advapi32_store_size(); ++i) {
    const RegValue& v = *advapi32_store_at(i);
    size_t n = path.size();
    // The backslash test rejects the key itself and siblings that merely share its beginning, such
    // as "SoftwareX" beside "Software".
    if (!v.in_use || strncasecmp(v.key, path.c_str(), n) != 0 || v.key[n] != '\\') continue;
    std::string next(v.key + n + 1);
    next = next.substr(0, next.find('\\')).substr(0, kSubKeyNameMax);
    bool seen = false;
    // Names are compared without case, and the first spelling met in the store is the one
    // reported.
    for (const std::string& s : subs) seen = seen || advapi32_key_equal(s.c_str(), next.c_str());
    if (!seen) subs.push_back(next);
  }
  if (index >= subs.size()) return win_ret(cpu, kErrorNoMoreItems, 8);
  bool fits = name_out(subs[index], win_arg(cpu, 3), win_arg(cpu, 4), what);
  win_ret(cpu, fits ? 0 : kErrorMoreData, 8);
}

void imp_ADVAPI32_RegEnumValueA(X86pCpu* cpu) {
  const char* what = "RegEnumValueA";
  std::string path;
  if (!call_key_path(cpu, 0, what, 8, &path)) return;
  uint32_t index = win_arg(cpu, 2);
  const RegValue* found = nullptr;
  uint32_t seen = 0;
  for (size_t i = 0; i < advapi32_store_size() && !found; ++i) {
    const RegValue& v = *advapi32_store_at(i);
    // Markers are skipped before counting, so an index covers real values only and a key with just
    // its marker has none.
    if (!v.in_use || advapi32_is_key_marker(v) || !advapi32_key_equal(v.key, path.c_str())) continue;
    if (seen++ == index) found = &v;
  }
  if (!found) return win_ret(cpu, kErrorNoMoreItems, 8);
  if (!name_out(found->name, win_arg(cpu, 3), win_arg(cpu, 4), what)) return win_ret(cpu, kErrorMoreData, 8);
  store_if(win_arg(cpu, 6), found->type, what);
  uint32_t data = win_arg(cpu, 7), size_p = win_arg(cpu, 8);
  if (data != 0 && size_p != 0 && win_load32(size_p, what) < found->length) return win_ret(cpu, kErrorMoreData, 8);
  if (data) win_copy_out(data, found->data, found->length, what);
  store_if(size_p, found->length, what);
  win_ret(cpu, 0, 8);
}

// Frees the slot for key_open to hand out again, so a closed handle's number may later name
// another key. Roots also answer 0 and change nothing: 0x80000000 less the base is 0x72000000, far
// beyond the table.
void imp_ADVAPI32_RegCloseKey(X86pCpu* cpu) {
  uint32_t key = win_arg(cpu, 1);
  uint32_t i = key - kRegKeyHandleBase;
  if (key >= kRegKeyHandleBase && i < static_cast<uint32_t>(g_key_cap)) g_key[i].in_use = 0;
  win_ret(cpu, 0, 1);
}

namespace vd::native {

const HostImport kAdvapi32Imports[] = {
    {"RegOpenKeyA", 0, imp_ADVAPI32_RegOpenKeyA},
    {"RegOpenKeyExA", 0, imp_ADVAPI32_RegOpenKeyExA},
    {"RegCreateKeyA", 0, imp_ADVAPI32_RegCreateKeyA},
    {"RegCreateKeyExA", 0, imp_ADVAPI32_RegCreateKeyExA},
    {"RegQueryValueA", 0, imp_ADVAPI32_RegQueryValueA},
    {"RegQueryValueExA", 0, imp_ADVAPI32_RegQueryValueExA},
    {"RegSetValueExA", 0, imp_ADVAPI32_RegSetValueExA},
    {"RegEnumKeyExA", 0, imp_ADVAPI32_RegEnumKeyExA},
    {"RegEnumValueA", 0, imp_ADVAPI32_RegEnumValueA},
    {"RegCloseKey", 0, imp_ADVAPI32_RegCloseKey},
};
// Derived from the table, so a new row is picked up by both advapi32_install and
// host_imports_register_advapi32.
const size_t kAdvapi32ImportCount = sizeof kAdvapi32Imports / sizeof kAdvapi32Imports[0];

void advapi32_install() {
  for (size_t i = 0; i < kAdvapi32ImportCount; ++i)
    x86_native_export("ADVAPI32.DLL", kAdvapi32Imports[i].name, kAdvapi32Imports[i].fn);
}

int advapi32_open_key_count() {
  int n = 0;
  for (int i = 0; i < g_key_cap; ++i) n += g_key[i].in_use ? 1 : 0;
  return n;
}

void advapi32_report() {
  // Saving must precede closing: a successful save empties the journal, and the close then deletes
  // the empty file. Both come before the disk state is read, so the report reflects this last
  // attempt.
  advapi32_store_save();
  advapi32_store_close();
  const RegCounters& c = advapi32_counters();
  if (c.reads == 0 && c.writes == 0 && c.failed == 0 && !advapi32_store_disk_state().file_behind) {
    vd_log_info("  advapi32: the registry was never touched.\n");
    return;
  }
  int stored = 0;
  for (size_t i = 0; i < advapi32_store_size(); ++i) {
    const RegValue& v = *advapi32_store_at(i);
    stored += (v.in_use && !advapi32_is_key_marker(v)) ? 1 : 0;
  }
  const RegDiskState& disk = advapi32_store_disk_state();
  // After a refused write the values on disk are not all the game wrote: the line says how
  // many are kept, and the next says what was lost.
  const bool lost = !disk.lost.empty() || disk.lost_more > 0;
  const char* held = lost ? "kept" : "now stored";
  if (disk.memory_only)
    vd_log_error("  advapi32: %lu read(s) (%lu found nothing), %lu write(s); %d value(s) held in memory only -- there "
                 "is no save directory, so they are LOST now\n",
                 c.reads, c.misses, c.writes, stored);
  else if (disk.file_behind)
    vd_log_info("  advapi32: %lu read(s) (%lu found nothing), %lu write(s); %d value(s) %s in %s and its "
                "journal %s (%s could not be rewritten; the next run folds them together)\n",
                c.reads, c.misses, c.writes, stored, held, advapi32_store_path(), advapi32_journal_path(),
                advapi32_store_path());
  else
    vd_log_info("  advapi32: %lu read(s) (%lu found nothing), %lu write(s); %d value(s) %s in %s\n", c.reads,
                c.misses, c.writes, stored, held, advapi32_store_path());
  if (c.failed > 0) {
    std::string names;
    size_t shown = 0;
    for (const std::string& n : disk.lost) {
      if (shown == 8) break;
      names += (shown++ ? ", " : "") + n;
    }
    // Counts the names not printed: with 10 tracked losses 8 are shown and 2 remain, plus those
    // beyond the store's tracking limit.
    unsigned long more = disk.lost.size() - shown + disk.lost_more;
    if (more > 0) names += ", and " + std::to_string(more) + " more";
    if (!lost)
      vd_log_warn("         %lu write(s) were refused by the disk (%s) and failed; each value was written again "
                  "later, so nothing is lost.\n",
                  c.failed, strerror(disk.lost_errno));
    else
      vd_log_error("         %lu write(s) were refused by the disk (%s) and failed; LOST (not stored, their earlier "
                   "values kept): %s\n",
                   c.failed, strerror(disk.lost_errno), names.c_str());
  }
  int open = advapi32_open_key_count();
  if (open) vd_log_info("         %d key handle(s) were never closed -- the guest is leaking them.\n", open);
}

// With the capacity at 0, handles given out earlier no longer resolve in key_base.
void advapi32_keys_reset_for_tests() {
  g_refusals = 0;
  free(g_key);
  g_key = nullptr;
  g_key_cap = 0;
  g_grow_reported = false;
}

}  // namespace vd::native

void host_imports_register_advapi32() {
  host_imports_register("ADVAPI32.dll", vd::native::kAdvapi32Imports, vd::native::kAdvapi32ImportCount);
}
