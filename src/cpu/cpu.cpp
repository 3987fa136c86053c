// The guest CPU record: reset, register access, PUSH/POP, the host helpers of translated
// code, and the CPU core's diagnostic sink.
#include "cpu/cpu.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/alu.h"
#include "cpu/mem_view.h"

namespace {

// Holds the parts of the CPU core that work directly on the guest record, plus the route for error
// reports. Register access goes by x86 number and width, with byte registers resolved to a parent
// register and a shift. The flag helpers build a full EFLAGS image, change it and store it back.
// Misuse such as a bad width goes through the diagnostic sink and then aborts. The sink and its
// user pointer are shared by the whole process and guarded by one spin lock.
constexpr const char* kByteRegNames[8] = {"AL", "CL", "DL", "BL", "AH", "CH", "DH", "BH"};
constexpr const char* kWordRegNames[8] = {"AX", "CX", "DX", "BX", "SP", "BP", "SI", "DI"};
constexpr const char* kDwordRegNames[8] = {"EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI"};

std::atomic<uint8_t> g_sink_lock{0};
// Null selects default_sink. This and g_sink_user are read and written as a pair under
// g_sink_lock, so a sink never receives another sink's user pointer.
X86pDiagnosticSink g_sink = nullptr;
void* g_sink_user = nullptr;

void sink_lock() {
  // Spins until the previous value was 0. The acquire here pairs with the release in sink_unlock,
  // so the holder sees the last stored pair.
  while (g_sink_lock.exchange(1, std::memory_order_acquire) != 0) {
  }
}
void sink_unlock() { g_sink_lock.store(0, std::memory_order_release); }

void default_sink(const X86pDiagnostic* d, void*) {
  std::fprintf(stderr, "r86idov[%s:%s]: %s\n", d->component ? d->component : "library",
               d->severity == kDiagnosticFatal ? "fatal" : "error",
               d->message ? d->message : "unspecified diagnostic");
  std::fflush(stderr);
}

}  // namespace

void x86p_cpu_reset(X86pCpu* cpu) {
  if (!cpu) return;
  std::memset(static_cast<void*>(cpu), 0, sizeof(*cpu));
  // Must follow the memset, which would otherwise wipe the x87 reset state.
  x86p_x87_reset(&cpu->x87);
}

uint32_t x86p_byte_reg(uint32_t reg8, uint32_t* shift) {
  const uint32_t r = reg8 & 7u;
  // Numbers 4-7 are the second bytes of registers 0-3: 5 (CH) gives register 1 with shift 8.
  if (shift) *shift = r >= 4 ? 8u : 0u;
  return r >= 4 ? r - 4 : r;
}

uint32_t x86p_reg_read(const X86pCpu* cpu, uint32_t reg, uint32_t width) {
  if (!cpu || reg > 7) return 0;
  switch (width) {
    case 1: {
      uint32_t shift = 0;
      const uint32_t r = x86p_byte_reg(reg, &shift);
      return (cpu->regs[r] >> shift) & 0xFFu;
    }
    case 2: return cpu->regs[reg] & 0xFFFFu;
    case 4: return cpu->regs[reg];
    default:
      x86p_diagnostic_fatalf("cpu", "x86p_reg_read: width %d is not 1, 2 or 4", static_cast<int>(width));
  }
}

void x86p_reg_write(X86pCpu* cpu, uint32_t reg, uint32_t width, uint32_t value) {
  if (!cpu || reg > 7) return;
  switch (width) {
    case 1: {
      uint32_t shift = 0;
      const uint32_t r = x86p_byte_reg(reg, &shift);
      // Clears only the addressed byte before merging: writing 0x12 to AH turns EAX 0xAABBCCDD
      // into 0xAABB12DD.
      cpu->regs[r] = (cpu->regs[r] & ~(0xFFu << shift)) | ((value & 0xFFu) << shift);
      return;
    }
    case 2: cpu->regs[reg] = (cpu->regs[reg] & 0xFFFF0000u) | (value & 0xFFFFu); return;
    case 4: cpu->regs[reg] = value; return;
    default:
      x86p_diagnostic_fatalf("cpu", "x86p_reg_write: width %d is not 1, 2 or 4", static_cast<int>(width));
  }
}

const char* x86p_reg_name(uint32_t reg, uint32_t width) {
  if (reg > 7) return "?";
  switch (width) {
    case 1: return kByteRegNames[reg];
    case 2: return kWordRegNames[reg];
    case 4: return kDwordRegNames[reg];
    default: return "?";
  }
}

int x86p_push32(X86pCpu* cpu, const X86pMem* mem, uint32_t value) {
  if (!cpu) return 0;
  // Wraps modulo 2^32, so ESP 0 pushes at 0xFFFFFFFC.
  const uint32_t sp = cpu->esp - 4;
  if (!x86p_mem_write(mem, sp, 4, value)) return 0;
  cpu->esp = sp;
  return 1;
}

int x86p_pop32(X86pCpu* cpu, const X86pMem* mem, uint32_t* out) {
  if (!cpu || !out) return 0;
  uint32_t v = 0;
  if (!x86p_mem_read(mem, cpu->esp, 4, &v)) return 0;
  // ESP advances before the result is stored, so if out points at cpu->esp the popped value is
  // what remains.
  cpu->esp += 4;
  *out = v;
  return 1;
}

void x86p_cpu_sahf(X86pCpu* cpu) {
  if (!cpu) return;
  const uint32_t ah = (cpu->eax >> 8) & 0xFFu;
  // 0xD5 keeps SF, ZF, AF, PF and CF from AH, and bit 1 is forced to 1. Flags above bit 7 come
  // from the current image: AH 0xFF yields a low byte of 0xD7.
  const uint32_t image = ((ah & 0xD5u) | 2u) | (x86p_eflags(&cpu->flags) & ~0xFFu);
  x86p_flags_set_explicit(&cpu->flags, image);
}

void x86p_cpu_lahf(X86pCpu* cpu) {
  if (!cpu) return;
  const uint32_t ah = (x86p_eflags(&cpu->flags) & 0xD5u) | 2u;
  cpu->eax = (cpu->eax & 0xFFFF00FFu) | (ah << 8);
}

void x86p_cpu_cpuid(X86pCpu* cpu) {
  if (!cpu) return;
  uint32_t a, b, c, d;
  x86p_cpuid(cpu->eax, cpu->ecx, &a, &b, &c, &d);
  cpu->eax = a;
  cpu->ebx = b;
  cpu->ecx = c;
  cpu->edx = d;
}

void x86p_cpu_rdtsc(X86pCpu* cpu) {
  if (!cpu) return;
  const uint64_t t = x86p_rdtsc_next(&cpu->tsc);
  cpu->eax = static_cast<uint32_t>(t);
  cpu->edx = static_cast<uint32_t>(t >> 32);
}

uint32_t x86p_cpu_double_shift32(X86pCpu* cpu, uint32_t* destination, uint32_t source, uint32_t count, int left) {
  // Returning early keeps the flags as well as the destination. A 0 result is also possible from a
  // real shift, so the return value does not tell the two apart.
  if (!cpu || !destination || (count & 31u) == 0) return 0;
  uint32_t result = 0;
  uint32_t image = x86p_eflags(&cpu->flags);
  if (!x86p_double_shift(left, *destination, source, count, 4, &result, &image, nullptr)) return 0;
  *destination = result;
  x86p_flags_set_explicit(&cpu->flags, image);
  return result;
}

int x86p_cpu_loop(X86pCpu* cpu, uint32_t address_size, int kind) {
  if (!cpu) return 0;
  uint32_t counter;
  if (address_size == 16) {
    counter = (cpu->ecx - 1) & 0xFFFFu;
    // The upper half of ECX survives: 0x00010000 becomes 0x0001FFFF and the loop continues, since
    // only the low 16 bits count.
    cpu->ecx = (cpu->ecx & 0xFFFF0000u) | counter;
  } else {
    counter = --cpu->ecx;
  }
  // An exhausted counter ends the loop for every kind, before ZF is looked at.
  if (counter == 0) return 0;
  if (kind == 0) return 1;
  const uint32_t zf = x86p_flag_zf(&cpu->flags);
  return kind > 0 ? static_cast<int>(zf) : static_cast<int>(!zf);
}

int x86p_jit_available(void) {
#if defined(__x86_64__)
  return 1;
#else
  return 0;
#endif
}

void x86p_diagnostic_set_sink(X86pDiagnosticSink sink, void* user) {
  sink_lock();
  g_sink = sink;
  g_sink_user = sink ? user : nullptr;
  sink_unlock();
}

void x86p_diagnostic_report(const X86pDiagnostic* diagnostic) {
  static const X86pDiagnostic kUnspecified = {kDiagnosticError, "library", "unspecified diagnostic"};
  if (!diagnostic) diagnostic = &kUnspecified;
  sink_lock();
  // The pair is copied and the lock dropped before the call, so a sink may itself install a sink
  // or report without deadlocking on the non-recursive lock. The user object must stay alive while
  // a call already under way may use it.
  X86pDiagnosticSink sink = g_sink;
  void* user = g_sink_user;
  sink_unlock();
  if (sink)
    sink(diagnostic, user);
  else
    default_sink(diagnostic, nullptr);
}

void x86p_diagnostic_fatalf(const char* component, const char* format, ...) {
  char message[kDiagnosticMessageMax];
  message[0] = '\0';
  if (format) {
    va_list args;
    va_start(args, format);
    // Longer text is cut to 511 characters plus the terminator. The buffer lives on this stack
    // frame, so a sink that keeps the message must copy it.
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
  }
  const X86pDiagnostic d = {kDiagnosticFatal, component, message};
  x86p_diagnostic_report(&d);
  // Reached even when the sink returns, which keeps the noreturn promise.
  std::abort();
}
