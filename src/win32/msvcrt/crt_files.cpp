// The guest runtime library's streams over host streams, the console line buffer and the
// descriptor transfers of ReadFile and WriteFile. Host streams are always opened in binary;
// the Microsoft runtime's text mode (CR LF <-> LF, Ctrl-Z ends reading) is done here.
#include "win32/msvcrt/crt_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "win32/kernel32/kernel32_files.h"
#include "win32/msvcrt/crt_stdio.h"
#include "win32/paths/guest_paths.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"
#include "tarsel/platform.h"

using namespace vd::native;

namespace {

// Runs the guest's C stream calls on host FILE streams. A guest FILE* is either an address inside
// the _iob area, for the three standard streams, or a small slot number handed out by fopen;
// resolve turns both into a Stream, and an unknown value stops the run. Reads and writes then pass
// through stream_getc, stream_read and stream_write, which apply text mode, while stdout and
// stderr gather in one console line buffer that is logged line by line. Entry points that move
// blocks check the guest memory range before touching the stream.
inline constexpr uint32_t kIobRecordBytes = 32;
inline constexpr uint32_t kIobBytes = 3 * kIobRecordBytes;
inline constexpr size_t kConsoleLineMax = 1023;
inline constexpr size_t kGuestPathMax = 4096;
inline constexpr int kCtrlZ = 0x1A;
inline constexpr uint32_t kErrorAccessDenied = 5;
// Refused opens logged one by one; later ones are silent.
inline constexpr uint32_t kOpenRefusalsLogged = 12;

// In g_files a null file marks a free slot, and the host stream belongs to the slot until fclose.
// The standard entries only borrow the host's streams, so closing them sets the closed flag
// instead.
struct Stream {
  FILE* file = nullptr;
  bool text = false;     // Microsoft text mode
  bool ctrl_z = false;   // a Ctrl-Z was met: nothing more can be read in text mode
  bool console = false;  // the guest's stdout or stderr
  bool closed = false;   // standard streams: closed by the guest
};

// The guest's handle is the index plus 1, which keeps 0 free to mean a failed fopen.
Stream g_files[kCrtFileSlots];
Stream g_standard[3];
// One buffer for both stdout and stderr, so partial lines from the two join in the order written.
// The extra byte is for the terminator that the flush adds.
char g_console[kConsoleLineMax + 1];
size_t g_console_len = 0;
uint32_t g_open_refusals = 0;  // opens of what is not a file

void standard_init() {
  // Runs once only: a second pass would reopen standard streams that the guest has closed.
  static bool done = false;
  if (done) return;
  done = true;
  g_standard[0] = {stdin, true, false, false, false};
  g_standard[1] = {stdout, true, false, true, false};
  g_standard[2] = {stderr, true, false, true, false};
}

// The stream behind a guest FILE*; anything else stops the run.
Stream& resolve(uint32_t guest_file) {
  standard_init();
  // The range test comes first, so the subtraction cannot wrap. Any address within a record
  // selects it: g_iob + 40 gives 40 / 32 = 1, which is stdout.
  if (g_iob != 0 && guest_file >= g_iob && guest_file - g_iob < kIobBytes)
    return g_standard[(guest_file - g_iob) / kIobRecordBytes];
  if (guest_file >= 1 && guest_file <= kCrtFileSlots && g_files[guest_file - 1].file) return g_files[guest_file - 1];
  vd_log_error("crt: file handle %u is not open, and it is not a pointer into _iob either\n", guest_file);
  win_stop();
}

// One byte in text mode: CR LF reads as LF; Ctrl-Z ends the readable text.
int text_getc(Stream& s) {
  if (s.ctrl_z) return EOF;
  int c = getc(s.file);
  if (c == '\r') {
    // A CR needs one byte of lookahead. In CR CR LF the second CR is pushed back and the first
    // returned as is; the next call then sees CR LF and returns LF.
    int next = getc(s.file);
    if (next == '\n') return '\n';
    if (next != EOF) ungetc(next, s.file);
    return '\r';
  }
  if (c == kCtrlZ) {
    // The Ctrl-Z goes back to the host stream, so the file position stays in front of it and a
    // read after the flag is cleared meets it again.
    ungetc(c, s.file);
    s.ctrl_z = true;
    return EOF;
  }
  return c;
}

int stream_getc(Stream& s) {
  if (s.closed) return EOF;
  return s.text ? text_getc(s) : getc(s.file);
}

// Reads up to `length` bytes as the stream's mode gives them.
size_t stream_read(Stream& s, uint8_t* out, size_t length) {
  if (s.closed) return 0;
  if (!s.text) return fread(out, 1, length, s.file);
  size_t n = 0;
  // Bytes are counted after translation, so filling the buffer can take more than `length` bytes
  // from the file: each CR LF consumes two and yields one.
  while (n < length) {
    int c = text_getc(s);
    if (c == EOF) break;
    out[n++] = static_cast<uint8_t>(c);
  }
  return n;
}

// Writes the bytes as the stream's mode gives them; how many of the given bytes went out.
size_t stream_write(Stream& s, const char* bytes, size_t length) {
  if (s.closed) return 0;
  // Tested before text mode, because console streams are marked as text too but must reach the log
  // without CR LF expansion.
  if (s.console) return crt_console_write(bytes, length);
  if (!s.text) return fwrite(bytes, 1, length, s.file);
  size_t done = 0;
  while (done < length) {
    // Sends each run up to the next LF in one go, then CR LF in its place. For "a\nb" the file
    // gets 4 bytes but the result is 3, since callers compare it with the length they passed in.
    const char* lf = static_cast<const char*>(memchr(bytes + done, '\n', length - done));
    size_t run = lf ? static_cast<size_t>(lf - (bytes + done)) : length - done;
    // A run that is cut short is not counted at all, so the result covers only complete runs and
    // line ends.
    if (run && fwrite(bytes + done, 1, run, s.file) != run) return done;
    done += run;
    if (lf) {
      if (fwrite("\r\n", 1, 2, s.file) != 2) return done;
      ++done;
    }
  }
  return done;
}

// Puts a signed result into the guest's 32-bit return register: -1 or EOF becomes 0xFFFFFFFF.
uint32_t ret_int(int value) { return static_cast<uint32_t>(value); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Host-side helpers

FILE* vd::native::crt_file(uint32_t guest_file, bool* console) {
  Stream& s = resolve(guest_file);
  if (console) *console = s.console;
  return s.file;
}

uint32_t vd::native::crt_iob_base() { return crt_iob(); }

bool vd::native::crt_console_is(FILE* stream) { return stream && (stream == stdout || stream == stderr); }

// Reports the full length whatever happens to the log. CRs are dropped and an LF ends the line;
// text without an LF waits in the buffer until a later LF, a full buffer or a flush.
size_t vd::native::crt_console_write(const char* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    char c = bytes[i];
    if (c == '\r') continue;
    if (c == '\n') {
      crt_console_flush();
      continue;
    }
    // Makes room before storing, so the index never passes the terminator's place. 2000 bytes
    // without an LF give one logged line of 1023 bytes and leave 977 waiting.
    if (g_console_len == kConsoleLineMax) crt_console_flush();
    g_console[g_console_len++] = c;
  }
  return length;
}

void vd::native::crt_console_flush() {
  // An empty buffer logs nothing, so blank lines from the guest do not appear in the log.
  if (g_console_len == 0) return;
  g_console[g_console_len] = '\0';
  vd_log_info("[guest] %s\n", g_console);
  g_console_len = 0;
  g_open_refusals = 0;
}

int64_t vd::native::crt_stream_write(uint32_t guest_file, const char* bytes, size_t length) {
  Stream& s = resolve(guest_file);
  size_t n = stream_write(s, bytes, length);
  // All or nothing for the caller: a short write becomes -1, even though some bytes may already
  // have gone out.
  return n == length ? static_cast<int64_t>(n) : -1;
}

// Reads one line, keeping its LF, and always terminates the buffer, so `max` must be at least 1.
// With max 4, "hello\n" comes back as "hel" and then "lo\n". The result is false when no byte was
// read.
bool vd::native::crt_stream_gets(uint32_t guest_file, char* buffer, size_t max) {
  Stream& s = resolve(guest_file);
  size_t n = 0;
  while (n + 1 < max) {
    int c = stream_getc(s);
    if (c == EOF) break;
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[n] = '\0';
  return n > 0;
}

void vd::native::crt_files_reset_for_tests() {
  // Host streams left open by a test are closed and their slots freed; the standard streams below
  // only get their flags cleared, as the host still uses them.
  for (Stream& s : g_files) {
    if (s.file) fclose(s.file);
    s = Stream();
  }
  standard_init();
  for (Stream& s : g_standard) {
    s.closed = false;
    s.ctrl_z = false;
  }
  g_console_len = 0;
}

// ---------------------------------------------------------------------------------------
// Entry points (cdecl)

void imp_MSVCR71_fopen(X86pCpu* cpu) {
  uint32_t path_at = win_arg(cpu, 1);
  uint32_t mode_at = win_arg(cpu, 2);
  int slot = -1;
  // Takes the lowest free slot. This happens before the path is looked at, so a full table stops
  // the run even for an open that would have failed.
  for (int i = 0; i < kCrtFileSlots && slot < 0; ++i)
    if (!g_files[i].file) slot = i;
  if (slot < 0) {
    vd_log_error("crt: more than %d files open at once\n", kCrtFileSlots);
    win_stop();
  }
  if (path_at == 0 || mode_at == 0) return win_ret_cdecl(cpu, 0);
  std::string path = win_string(path_at, "fopen path", kGuestPathMax);
  std::string mode = win_string(mode_at, "fopen mode", 32);
  // Any of w, a or + may change the file, so "r+" counts as writing when the path is looked up.
  bool writing = mode.find_first_of("wa+") != std::string::npos;
  // The host stream is opened in binary with the guest's access; text mode is ours.
  char host_mode[8];
  char first = mode.empty() ? '\0' : mode[0];
  if (first != 'r' && first != 'w' && first != 'a') {
    // A mode that does not start with r, w or a is noted as a failed open, and no path lookup
    // takes place.
    k32_open_note(path.c_str(), 0, 0, nullptr);
    return win_ret_cdecl(cpu, 0);
  }
  bool update = mode.find('+') != std::string::npos;
  snprintf(host_mode, sizeof host_mode, "%c%sb", first, update ? "+" : "");
  // The descriptor flags must match host_mode, because fdopen wraps what is already open. "r+t"
  // gives "r+b" with O_RDWR; "wt" gives "wb" with O_WRONLY, O_CREAT and O_TRUNC; "a+" gives "a+b"
  // with O_RDWR, O_CREAT and O_APPEND.
  int flags = (update ? O_RDWR : first == 'r' ? O_RDONLY : O_WRONLY) |
              (first == 'w' ? O_CREAT | O_TRUNC : first == 'a' ? O_CREAT | O_APPEND : 0);
  int replaced = k32_open_replaced(path.c_str(), writing);
  std::string host = k32_open_path(path.c_str(), writing);
  const char* refused = nullptr;
  int fd = vd_open_file_or_directory(host.c_str(), flags, 0644, &refused);
  FILE* f = fd >= 0 ? fdopen(fd, host_mode) : nullptr;
  // When fdopen fails, no FILE has taken over the descriptor, so it must be closed here or it
  // leaks.
  if (fd >= 0 && !f) close(fd);
  // Done whether or not the open succeeded, since the file may have been created before fdopen
  // failed.
  if (writing) host_dir_forget_for(host.c_str());
  k32_open_note(path.c_str(), f != nullptr, replaced, host.c_str());
  if (refused) {
    // A FIFO, a device or a socket would block the run or never end: the guest is told no.
    ++g_open_refusals;
    if (g_open_refusals <= kOpenRefusalsLogged)
      vd_log_warn("crt: fopen(\"%s\"): \"%s\" is %s, not a file; refused (ERROR_ACCESS_DENIED)%s\n", path.c_str(),
                  host.c_str(), refused, g_open_refusals == kOpenRefusalsLogged ? "  (further ones are silent)" : "");
    k32_set_last_error(kErrorAccessDenied);
  }
  if (!f) return win_ret_cdecl(cpu, 0);
  g_files[slot] = Stream();
  g_files[slot].file = f;
  // Text is the default, as in the Microsoft runtime: "r" and "rt" are text, and only a b in the
  // mode turns translation off.
  g_files[slot].text = mode.find('b') == std::string::npos;
  win_ret_cdecl(cpu, static_cast<uint32_t>(slot + 1));
}

void imp_MSVCR71_fclose(X86pCpu* cpu) {
  uint32_t v = win_arg(cpu, 1);
  Stream& s = resolve(v);
  // Recognised by address, since resolve returns a reference into either g_standard or g_files.
  if (&s >= g_standard && &s < g_standard + 3) {
    // The guest's standard stream closes; the host's own stays open.
    if (s.console) crt_console_flush();
    // The first close succeeds and a repeated one returns EOF; the stream's entry remains, so
    // resolve still accepts it.
    int r = s.closed ? EOF : 0;
    s.closed = true;
    return win_ret_cdecl(cpu, ret_int(r));
  }
  int r = fclose(s.file);
  // Emptying the slot lets fopen reuse it. Until then, using the old handle again stops the run in
  // resolve.
  s = Stream();
  win_ret_cdecl(cpu, ret_int(r));
}

void imp_MSVCR71_fread(X86pCpu* cpu) {
  uint32_t buffer = win_arg(cpu, 1);
  uint32_t size = win_arg(cpu, 2);
  uint32_t count = win_arg(cpu, 3);
  Stream& s = resolve(win_arg(cpu, 4));
  // Multiplied in 64 bits: 0x10000 items of 0x10000 bytes would wrap to 0 in 32 bits and get past
  // the range check.
  uint64_t total = static_cast<uint64_t>(size) * count;
  // The whole destination must be writable before any byte is read, even if the file turns out to
  // be shorter. Ruling out a total of 0 also keeps the division by size below from dividing by
  // zero.
  if (total == 0 || s.closed || !guest_memory_is_writable(buffer, total)) return win_ret_cdecl(cpu, 0);
  if (!s.text) return win_ret_cdecl(cpu, guest_fread(buffer, size, count, s.file));
  size_t got = stream_read(s, g_guest_memory_base + buffer, total);
  // Only whole items count: 10 bytes read with size 4 return 2, though all 10 are in the buffer
  // and consumed from the file.
  win_ret_cdecl(cpu, static_cast<uint32_t>(got / size));
}

void imp_MSVCR71_fwrite(X86pCpu* cpu) {
  uint32_t buffer = win_arg(cpu, 1);
  uint32_t size = win_arg(cpu, 2);
  uint32_t count = win_arg(cpu, 3);
  Stream& s = resolve(win_arg(cpu, 4));
  uint64_t total = static_cast<uint64_t>(size) * count;
  if (total == 0 || s.closed || !guest_memory_is_readable(buffer, total)) return win_ret_cdecl(cpu, 0);
  const char* bytes = reinterpret_cast<const char*>(g_guest_memory_base + buffer);
  if (s.console) {
    crt_console_write(bytes, total);
    // The console takes everything, so every item is reported as written.
    return win_ret_cdecl(cpu, count);
  }
  if (!s.text) return win_ret_cdecl(cpu, guest_fwrite(buffer, size, count, s.file));
  // stream_write counts the guest's bytes, not the added CRs, so the division gives the guest's
  // own item count.
  win_ret_cdecl(cpu, static_cast<uint32_t>(stream_write(s, bytes, total) / size));
}

void imp_MSVCR71_fseek(X86pCpu* cpu) {
  Stream& s = resolve(win_arg(cpu, 1));
  int32_t offset = static_cast<int32_t>(win_arg(cpu, 2));
  int origin = static_cast<int32_t>(win_arg(cpu, 3));
  if (s.closed) return win_ret_cdecl(cpu, ret_int(-1));
  // The origin passes straight through because 0, 1 and 2 mean start, current and end in both
  // runtimes. Offsets are bytes in the host file, so in text mode a CR LF spans two.
  int r = fseek(s.file, offset, origin);
  // Only a successful seek makes text readable again; if the new position is still at the Ctrl-Z,
  // the next read sets the flag anew.
  if (r == 0) s.ctrl_z = false;
  win_ret_cdecl(cpu, ret_int(r));
}

void imp_MSVCR71_ftell(X86pCpu* cpu) {
  Stream& s = resolve(win_arg(cpu, 1));
  // Gives the host file's byte position: after reading "a\r\n" as two characters in text mode it
  // is 3, a value fseek accepts unchanged.
  long at = s.closed ? -1 : ftell(s.file);
  win_ret_cdecl(cpu, static_cast<uint32_t>(at));
}

void imp_MSVCR71_fgetc(X86pCpu* cpu) {
  Stream& s = resolve(win_arg(cpu, 1));
  win_ret_cdecl(cpu, ret_int(stream_getc(s)));
}

void imp_MSVCR71_ungetc(X86pCpu* cpu) {
  int c = static_cast<int32_t>(win_arg(cpu, 1));
  Stream& s = resolve(win_arg(cpu, 2));
  if (s.closed || c == EOF) return win_ret_cdecl(cpu, ret_int(EOF));
  int r = ungetc(c, s.file);
  // The pushed-back byte must be readable even after a Ctrl-Z ended the text. The next read
  // returns it, and the one after meets the Ctrl-Z again.
  if (r != EOF) s.ctrl_z = false;
  win_ret_cdecl(cpu, ret_int(r));
}

void imp_MSVCR71_fgets(X86pCpu* cpu) {
  uint32_t buffer = win_arg(cpu, 1);
  int32_t size = static_cast<int32_t>(win_arg(cpu, 2));
  uint32_t stream = win_arg(cpu, 3);
  Stream& s = resolve(stream);
  if (size <= 0 || !guest_memory_is_writable(buffer, static_cast<uint32_t>(size))) return win_ret_cdecl(cpu, 0);
  char* out = reinterpret_cast<char*>(g_guest_memory_base + buffer);
  int32_t n = 0;
  // Leaves one byte for the terminator, so n stays below size.
  while (n + 1 < size) {
    int c = stream_getc(s);
    if (c == EOF) break;
    out[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  // At the end of the file the guest's buffer is left untouched and null is returned. A size of 1
  // has no room for data, so it yields an empty string and the buffer address instead.
  if (n == 0 && size > 1) return win_ret_cdecl(cpu, 0);
  out[n] = '\0';
  win_ret_cdecl(cpu, buffer);
}

void imp_MSVCR71_fputc(X86pCpu* cpu) {
  uint32_t c = win_arg(cpu, 1);
  Stream& s = resolve(win_arg(cpu, 2));
  char byte = static_cast<char>(c);
  if (s.console && !s.closed) {
    crt_console_write(&byte, 1);
    return win_ret_cdecl(cpu, c);
  }
  // An LF in text mode puts two bytes in the file but still counts as one, so comparing with 1
  // holds.
  win_ret_cdecl(cpu, stream_write(s, &byte, 1) == 1 ? (c & 0xFF) : ret_int(EOF));
}

void imp_MSVCR71_fputs(X86pCpu* cpu) {
  uint32_t text_at = win_arg(cpu, 1);
  uint32_t stream = win_arg(cpu, 2);
  size_t n = win_strlen(text_at, "fputs string");
  const char* text = reinterpret_cast<const char*>(g_guest_memory_base + text_at);
  Stream& s = resolve(stream);
  win_ret_cdecl(cpu, stream_write(s, text, n) == n ? 0 : ret_int(EOF));
}

// fprintf and vfprintf: the whole text, or -1 when it could not all be written.
static void print_to(X86pCpu* cpu, uint32_t stream, uint32_t format, uint32_t args) {
  resolve(stream);  // an unknown stream stops before anything is formatted
  std::string text;
  int64_t length = guest_vformat_string(&text, format, args);
  // Passes data and size rather than a C string, so zero bytes produced by the formatting are
  // written too.
  if (length >= 0 && crt_stream_write(stream, text.data(), text.size()) < 0) length = -1;
  win_ret_cdecl(cpu, static_cast<uint32_t>(length));
}

// On entry esp holds the return address, the stream is at esp + 4 and the format at esp + 8, so
// the variable arguments start at esp + 12. vfprintf instead receives the address of its argument
// list as its third argument.
void imp_MSVCR71_fprintf(X86pCpu* cpu) { print_to(cpu, win_arg(cpu, 1), win_arg(cpu, 2), cpu->esp + 12); }
void imp_MSVCR71_vfprintf(X86pCpu* cpu) { print_to(cpu, win_arg(cpu, 1), win_arg(cpu, 2), win_arg(cpu, 3)); }

void imp_MSVCR71_fflush(X86pCpu* cpu) {
  uint32_t stream = win_arg(cpu, 1);
  if (stream == 0) {
    // Every stream, as the runtime library does.
    crt_console_flush();
    for (Stream& s : g_files)
      if (s.file) fflush(s.file);
    return win_ret_cdecl(cpu, 0);
  }
  Stream& s = resolve(stream);
  if (s.closed) return win_ret_cdecl(cpu, ret_int(EOF));
  // Either console stream flushes the shared buffer, which logs a partial line as a line of its
  // own.
  if (s.console) {
    crt_console_flush();
    return win_ret_cdecl(cpu, 0);
  }
  win_ret_cdecl(cpu, ret_int(fflush(s.file)));
}

void imp_MSVCR71__mkdir(X86pCpu* cpu) {
  std::string path = win_string(win_arg(cpu, 1), "_mkdir path", kGuestPathMax);
  std::string host = win_path(path.c_str());
  int r = mkdir(host.c_str(), 0755);
  host_dir_forget_for(host.c_str());
  // The guest sees only 0 or -1; the host's reason for a failure is not passed on here.
  win_ret_cdecl(cpu, ret_int(r == 0 ? 0 : -1));
}

// Each function aliased here fills the third field of its row in the table below; _mkdir has no
// alias, so its field is null.
VD_CRT_ALIAS(fclose)
VD_CRT_ALIAS(fflush)
VD_CRT_ALIAS(fgetc)
VD_CRT_ALIAS(fgets)
VD_CRT_ALIAS(fopen)
VD_CRT_ALIAS(fprintf)
VD_CRT_ALIAS(fputc)
VD_CRT_ALIAS(fputs)
VD_CRT_ALIAS(fread)
VD_CRT_ALIAS(fseek)
VD_CRT_ALIAS(ftell)
VD_CRT_ALIAS(fwrite)
VD_CRT_ALIAS(ungetc)
VD_CRT_ALIAS(vfprintf)

namespace vd::native {
const CrtImport kMsvcrtFileImports[] = {
    {"_mkdir", imp_MSVCR71__mkdir, nullptr},
    {"fclose", imp_MSVCR71_fclose, imp_MSVCRT_fclose},
    {"fflush", imp_MSVCR71_fflush, imp_MSVCRT_fflush},
    {"fgetc", imp_MSVCR71_fgetc, imp_MSVCRT_fgetc},
    {"fgets", imp_MSVCR71_fgets, imp_MSVCRT_fgets},
    {"fopen", imp_MSVCR71_fopen, imp_MSVCRT_fopen},
    {"fprintf", imp_MSVCR71_fprintf, imp_MSVCRT_fprintf},
    {"fputc", imp_MSVCR71_fputc, imp_MSVCRT_fputc},
    {"fputs", imp_MSVCR71_fputs, imp_MSVCRT_fputs},
    {"fread", imp_MSVCR71_fread, imp_MSVCRT_fread},
    {"fseek", imp_MSVCR71_fseek, imp_MSVCRT_fseek},
    {"ftell", imp_MSVCR71_ftell, imp_MSVCRT_ftell},
    {"fwrite", imp_MSVCR71_fwrite, imp_MSVCRT_fwrite},
    {"ungetc", imp_MSVCR71_ungetc, imp_MSVCRT_ungetc},
    {"vfprintf", imp_MSVCR71_vfprintf, imp_MSVCRT_vfprintf},
};
const size_t kMsvcrtFileImportCount = sizeof kMsvcrtFileImports / sizeof kMsvcrtFileImports[0];
}  // namespace vd::native
