// The save catalogue and the autosave writer.
#include "game/save_catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/save_dir.h"
#include "win32/paths/guest_paths.h"

namespace vd::save {

namespace {

// Picks saves out of a directory by exact name and modification time, and writes autosaves through
// a temporary file renamed into place. Both catalogue queries hand a visitor to one directory
// walk, and the choice of the next slot builds on the sorted autosave list. The writer takes
// directory, file name, header and payload from its caller, so the slot choice and the header cut
// from the payload come before it. Walk and writer report failures through errno, so it is
// restored after cleanup calls. Publishes share two atomics: the sequence number and the swept
// flag.
constexpr char kSaveSubpath[] = "Pellamarch/Vordo Saga 2/Save";
constexpr char kTempPrefix[] = ".autosave.tmp.";
constexpr char kPayloadMagic[] = "[SAVEGAMEBEGIN: ";  // after the leading line feed
constexpr size_t kMinimumPayload = 51;              // 17 bytes of magic, 33 of name, "]"

// Matches prefix, one digit and ".save" exactly, with case: for prefix "autosave" and last digit
// '4', "autosave4.save" gives 4, while "autosave5.save" and "autosave10.save" fail. A name that
// ends after the prefix fails the digit test on its NUL, before anything behind it is read.
bool digit_name(const char* name, const char* prefix, char last_digit, uint32_t* digit) {
  const size_t n = strlen(prefix);
  if (strncmp(name, prefix, n) != 0) return false;
  const char d = name[n];
  if (d < '0' || d > last_digit) return false;
  if (strcmp(name + n + 1, ".save") != 0) return false;
  if (digit) *digit = uint32_t(d - '0');
  return true;
}

// Newer first; equal times: the greater name first.
bool newer(const SaveCandidate& a, const SaveCandidate& b) {
  if (a.modified_ns != b.modified_ns) return a.modified_ns > b.modified_ns;
  return strcmp(a.leaf, b.leaf) > 0;
}

// The walk over the directory's accepted saves: -1 with errno, else 0 (also for a missing
// directory). `visit` sees each candidate.
template <typename Visit>
int catalog_walk(const char* directory, Visit visit) {
  DIR* dir = opendir(directory);
  if (!dir) return errno == ENOENT ? 0 : -1;
  int result = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    struct dirent* entry = readdir(dir);
    if (!entry) {
      if (errno != 0) result = -1;
      break;
    }
    if (!save_leaf_accepted(entry->d_name)) continue;
    char path[kSavePathMax];
    int n = snprintf(path, sizeof path, "%s/%s", directory, entry->d_name);
    if (n <= 0 || size_t(n) >= kSavePathMax) {
      errno = ENAMETOOLONG;
      result = -1;
      break;
    }
    struct stat st;
    // lstat describes a symbolic link itself, not its target, so the file type test below can
    // reject links.
    if (lstat(path, &st) != 0) {
      errno = errno == ENOENT ? ENOENT : EIO;
      result = -1;
      break;
    }
    // Directories, symbolic links and anything else that is no plain file are no saves.
    if (!S_ISREG(st.st_mode)) continue;
    SaveCandidate c{};
    // An accepted name has 14 characters, so with its NUL it takes 15 of the 16 bytes; the zeroed
    // candidate leaves the last one 0.
    memcpy(c.leaf, entry->d_name, strlen(entry->d_name) + 1);
    c.modified_ns = int64_t(uint64_t(st.st_mtim.tv_sec) * 1000000000ull + uint64_t(st.st_mtim.tv_nsec));
    visit(c);
  }
  // closedir may change errno, so the walk's own error is kept across it. A closedir failure
  // counts only when the walk itself succeeded.
  int saved = errno;
  if (closedir(dir) != 0 && result == 0) return -1;
  errno = saved;
  return result;
}

std::atomic<unsigned long> g_publish_sequence{0};
std::atomic<bool> g_stale_swept{false};

// Deletes ".autosave.tmp.<pid>.<n>" files of processes that no longer run. At the run's
// first publish none of this process's own temporary files can exist, so one carrying our
// own (reused) process id is stale too.
void sweep_stale_temporaries(const char* directory) {
  DIR* dir = opendir(directory);
  if (!dir) return;
  const long self = long(getpid());
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strncmp(name, kTempPrefix, sizeof kTempPrefix - 1) != 0) continue;
    const char* p = name + sizeof kTempPrefix - 1;
    char* end = nullptr;
    errno = 0;
    long pid = strtol(p, &end, 10);
    // strtol also takes leading blanks and a sign, so the first character must be a digit as well.
    // ".autosave.tmp.4321.7" gives pid 4321 and leaves q at "7"; a name of another shape is left
    // alone.
    if (errno != 0 || end == p || *end != '.' || pid <= 0 || *p < '0' || *p > '9') continue;
    const char* q = end + 1;
    if (*q < '0' || *q > '9') continue;
    strtoul(q, &end, 10);
    if (*end != '\0') continue;
    // Signal 0 delivers nothing and only asks whether the process exists. A refusal for lack of
    // permission means it does, so ESRCH alone counts as dead.
    bool dead = pid == self || (kill(pid_t(pid), 0) != 0 && errno == ESRCH);
    if (!dead) continue;
    char path[kSavePathMax];
    int n = snprintf(path, sizeof path, "%s/%s", directory, name);
    if (n > 0 && size_t(n) < kSavePathMax) unlink(path);
  }
  closedir(dir);
}

// Loops because write may take fewer bytes than asked or be interrupted by a signal. Length 0
// succeeds without touching data, which is what lets a publish pass a null payload with length 0.
bool write_all(int fd, const uint8_t* data, uint64_t length) {
  while (length > 0) {
    size_t chunk = length > (1u << 30) ? (1u << 30) : size_t(length);
    ssize_t n = write(fd, data, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write of 0 bytes makes no progress; treating it as a failure keeps the loop from running
    // forever.
    if (n == 0) {
      if (errno == 0) errno = EIO;
      return false;
    }
    data += n;
    length -= uint64_t(n);
  }
  return true;
}

}  // namespace

size_t autosave_slot_leaf(uint32_t slot, char out[kLeafBytes]) {
  int n = snprintf(out, kLeafBytes, "autosave%u.save", slot);
  return n < 0 ? 0 : size_t(n);
}

bool autosave_leaf_slot(const char* name, uint32_t* slot) {
  if (!name || !slot) return false;
  return digit_name(name, "autosave", '4', slot);
}

bool save_leaf_accepted(const char* name) {
  return name && (digit_name(name, "saveslot", '9', nullptr) || digit_name(name, "autosave", '4', nullptr));
}

bool retail_save_directory_from_root(const char* root, char* buffer, size_t size) {
  if (!root || !*root || !buffer || size == 0) {
    errno = EINVAL;
    return false;
  }
  const size_t root_length = strlen(root);
  // A root of "/data/" gets no second slash, "/data" gets one.
  const char* separator = root[root_length - 1] == '/' ? "" : "/";
  int n = snprintf(buffer, size, "%s%s%s", root, separator, kSaveSubpath);
  if (n < 0 || size_t(n) >= size) {
    buffer[0] = '\0';
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

const char* retail_save_directory() {
  static char buffer[kSaveDirectoryBytes];
  // The lambda runs once, on the first call, and its errno is kept, so later calls can set the
  // same errno again without asking for the root anew.
  static int failure = [] {
    return retail_save_directory_from_root(vd::native::save_dir(), buffer, sizeof buffer) ? 0 : errno;
  }();
  if (failure != 0) {
    errno = failure;
    return nullptr;
  }
  return buffer;
}

int save_catalog_latest(const char* directory, SaveCandidate* out) {
  if (!directory || !*directory || !out) {
    errno = EINVAL;
    return -1;
  }
  bool found = false;
  SaveCandidate best{};
  // The first candidate is taken unconditionally, since the zeroed best is no real save to compare
  // with. out is written only when the result is 1.
  int r = catalog_walk(directory, [&](const SaveCandidate& c) {
    if (!found || newer(c, best)) best = c;
    found = true;
  });
  if (r < 0) return -1;
  if (!found) return 0;
  *out = best;
  return 1;
}

int save_catalog_autosaves(const char* directory, SaveCandidate out[kAutosaveSlots]) {
  if (!directory || !*directory || !out) {
    errno = EINVAL;
    return -1;
  }
  int count = 0;
  int r = catalog_walk(directory, [&](const SaveCandidate& c) {
    uint32_t slot;
    if (!autosave_leaf_slot(c.leaf, &slot) || count >= int(kAutosaveSlots)) return;
    int i = count++;
    // Insertion sort, newest first: with times 30 and 10 in the list, a candidate of 20 moves 10
    // to index 2 and lands at index 1. On a failed walk out may be partly filled, so its contents
    // count only with a result of 0 or more.
    while (i > 0 && newer(c, out[i - 1])) {
      out[i] = out[i - 1];
      --i;
    }
    out[i] = c;
  });
  return r < 0 ? -1 : count;
}

bool save_catalog_next_autosave(const char* directory, char out[kLeafBytes]) {
  if (!out) return false;
  SaveCandidate list[kAutosaveSlots];
  int count = save_catalog_autosaves(directory, list);
  if (count < 0) return false;
  bool used[kAutosaveSlots] = {};
  for (int i = 0; i < count; ++i) {
    uint32_t slot;
    if (autosave_leaf_slot(list[i].leaf, &slot)) used[slot] = true;
  }
  for (uint32_t slot = 0; slot < kAutosaveSlots; ++slot)
    if (!used[slot]) {
      autosave_slot_leaf(slot, out);
      return true;
    }
  // Reached only with all five slots used, so count is 5 and the last entry is the oldest. With
  // equal times the smaller name sorts last, so autosave0 is replaced before autosave1.
  memcpy(out, list[count - 1].leaf, kLeafBytes);
  return true;
}

bool autosave_header_from_payload(const uint8_t* payload, size_t length, uint8_t header[kHeaderBytes]) {
  if (!payload || !header || length < kMinimumPayload) return false;
  if (payload[0] != '\n' || memcmp(payload + 1, kPayloadMagic, sizeof kPayloadMagic - 1) != 0) return false;
  const size_t start = 1 + (sizeof kPayloadMagic - 1);  // 17
  size_t n = 0;
  for (;; ++n) {
    // The largest n read is 33, at offset 17 + 33 = 50, the last byte the minimum length of 51
    // guarantees. A name of 33 characters therefore still passes if its end mark stands there.
    if (n > kHeaderNameMax) return false;  // no end by offset 50
    uint8_t c = payload[start + n];
    if (c == ']' || c == '\0') break;
    if (c < 0x20 || c > 0x7E) return false;
  }
  if (n == 0) return false;
  // Zeroing all 128 bytes first pads the name with NULs and keeps old buffer contents out of the
  // file.
  memset(header, 0, kHeaderBytes);
  memcpy(header, payload + start, n);
  return true;
}

bool autosave_storage_publish(const char* directory, const char* file_name, const uint8_t* header,
                              const uint8_t* payload, uint64_t length, uint32_t fault) {
  // The length must be below 2^32 because the file stores it as a 32-bit word.
  if (!directory || !*directory || !file_name || !*file_name || !header || fault > kFaultAfterClose ||
      length >= (1ull << 32) || (!payload && length != 0)) {
    errno = EINVAL;
    return false;
  }
  if (!g_stale_swept.exchange(true)) sweep_stale_temporaries(directory);
  char temp[kSavePathMax], final_path[kSavePathMax];
  // Process id and sequence together give each publish its own temporary name, also when two run
  // at once in one process.
  const unsigned long sequence = ++g_publish_sequence;
  int nt = snprintf(temp, sizeof temp, "%s/%s%ld.%lu", directory, kTempPrefix, long(getpid()), sequence);
  int nf = snprintf(final_path, sizeof final_path, "%s/%s", directory, file_name);
  if (nt < 0 || size_t(nt) >= kSavePathMax || nf < 0 || size_t(nf) >= kSavePathMax) {
    errno = ENAMETOOLONG;
    return false;
  }
  // O_EXCL refuses a name that already exists, so a publish cannot write into another one's
  // temporary file.
  int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;

  int error = 0;
  // Keeps the first error. The requested test fault applies only after the real step succeeded, so
  // the file then holds everything up to that point.
  auto step = [&](bool ok, uint32_t fault_point) {
    if (error != 0) return;
    if (!ok) error = errno != 0 ? errno : EIO;
    else if (fault == fault_point) error = EIO;
  };
  const uint32_t length_word = uint32_t(length);
  // Lowest byte first whatever the host's byte order: 195584 is 0x0002FC00 and is stored as 00 FC
  // 02 00.
  uint8_t length_bytes[4] = {uint8_t(length_word), uint8_t(length_word >> 8), uint8_t(length_word >> 16),
                             uint8_t(length_word >> 24)};
  errno = 0;
  step(write_all(fd, header, kHeaderBytes), kFaultAfterHeader);
  if (error == 0) step(write_all(fd, length_bytes, 4), kFaultAfterLength);
  if (error == 0) step(write_all(fd, payload, length), kFaultAfterPayload);
  // The data must reach the device before the rename, or after a crash the final name could stand
  // for a file with missing contents.
  if (error == 0) step(fsync(fd) == 0, kFaultAfterFlush);
  // Runs on failure too, so the descriptor is closed on every path; a close error counts if
  // nothing failed earlier.
  if (close(fd) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (error == 0 && fault == kFaultAfterClose) error = EIO;
  if (error == 0 && rename(temp, final_path) != 0) error = EIO;
  if (error != 0) {
    // The target has not been replaced here, so dropping the temporary file leaves the previous
    // save in place. The error is put into errno last because these calls may change it.
    unlink(temp);
    host_dir_forget_for(final_path);
    errno = error;
    return false;
  }
  // The rename is durable only once the directory itself is on the device.
  int dir_fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool durable = dir_fd >= 0 && fsync(dir_fd) == 0;
  if (dir_fd >= 0) close(dir_fd);
  host_dir_forget_for(final_path);
  // This false comes after the rename: the new file already bears the final name, but its survival
  // of a crash is not assured.
  if (!durable) {
    errno = EIO;
    return false;
  }
  return true;
}

unsigned long autosave_storage_next_sequence() { return g_publish_sequence.load() + 1; }
void autosave_storage_rearm_sweep_for_tests() { g_stale_swept = false; }

}  // namespace vd::save
