// Runtime library math, time and x87 helpers: results on the guest x87 stack, _ftol into
// EDX:EAX, the Microsoft rand sequence, the runtime's control-word layout.
#include <cmath>
#include <ctime>
#include <vector>

#include "guest/guest_clock.h"
#include "win32/msvcrt/crt_test_support.h"

using namespace crttest;

namespace {

// Fixture for functions that take or return values on the x87 stack. Operands passed in memory go
// through c.call directly, while those that must already be in x87 registers go through
// call_with_stack.
class CrtMath : public ::testing::Test {
 protected:
  void SetUp() override { fresh_heap(); }
  GuestCall c;
  // Calls fn on a record whose x87 stack holds `stack` (the last value in ST(0)).
  void call_with_stack(HostImportFn fn, std::vector<long double> stack, std::initializer_list<uint32_t> args = {}) {
    // The empty function is called only to lay out the return word and the arguments. The operands
    // are pushed afterwards, and fn then runs directly on the prepared record.
    c.call([](X86pCpu*) {}, args);
    for (long double v : stack) ASSERT_TRUE(x86p_x87_push(&c.cpu.x87, v));
    uint32_t esp = c.cpu.esp;
    fn(&c.cpu);
    // Set to the ESP that fn started with, so that esp_delta() measures fn alone.
    c.esp_before = esp;
  }
};

TEST_F(CrtMath, DoubleFunctionsPushTheirResult) {
  struct Case {
    HostImportFn fn;
    double x, y;
    double want;
  };
  const Case cases[] = {
      {imp_MSVCR71_ceil, -2.5, 0, -2.0},  {imp_MSVCR71_floor, -2.5, 0, -3.0},  {imp_MSVCR71_fabs, -7.25, 0, 7.25},
      {imp_MSVCR71_sqrt, 2.0, 0, std::sqrt(2.0)}, {imp_MSVCR71_exp, 1.0, 0, std::exp(1.0)},
      {imp_MSVCR71_log, 10.0, 0, std::log(10.0)}, {imp_MSVCR71_atan2, 1.0, -1.0, std::atan2(1.0, -1.0)},
      {imp_MSVCR71_pow, 2.0, 0.5, std::pow(2.0, 0.5)},
  };
  for (const Case& k : cases) {
    // The one-operand functions get the words of y as well. Under cdecl they ignore them, and the
    // caller removes them.
    c.call(k.fn, {lo(k.x), hi(k.x), lo(k.y), hi(k.y)});
    EXPECT_EQ(c.esp_delta(), 4u);
    EXPECT_EQ(x86p_x87_depth(&c.cpu.x87), 1);
    EXPECT_EQ(static_cast<double>(st(c.cpu, 0)), k.want);
  }
}

TEST_F(CrtMath, StrtodAndAtofReadOnlyDecimalNumbers) {
  struct Case {
    const char* text;
    double want;
    uint32_t used;
  };
  // used counts the characters up to the end pointer, leading blanks included: "  -3e2" gives 6.
  // An exponent without digits isn't part of the number, so "1e" uses 1; "0x10" ends after its 0,
  // and "inf" uses nothing.
  const Case cases[] = {
      {"12.5xyz", 12.5, 4}, {"  -3e2", -300.0, 6}, {"1e", 1.0, 1},      {".5", 0.5, 2},
      {"0x10", 0.0, 1},     {"inf", 0.0, 0},       {"nan", 0.0, 0},     {"+", 0.0, 0},
      {"7.", 7.0, 2},       {"1e+x", 1.0, 1},      {"2.5E-1!", 0.25, 6},
  };
  for (const Case& k : cases) {
    uint32_t s = c.str(k.text), end = c.alloc(4);
    c.call(imp_MSVCR71_strtod, {s, end});
    EXPECT_EQ(static_cast<double>(st(c.cpu, 0)), k.want) << k.text;
    EXPECT_EQ(GuestCall::get32(end), s + k.used) << k.text;
    c.call(imp_MSVCRT_atof, {s});
    EXPECT_EQ(static_cast<double>(st(c.cpu, 0)), k.want) << k.text;
  }
}

TEST_F(CrtMath, CiRoutinesPopTheirOperandsAndPushOneResult) {
  call_with_stack(imp_MSVCR71__CIpow, {7.0L, 2.0L, 10.0L});  // ST(1) = 2, ST(0) = 10
  EXPECT_EQ(st(c.cpu, 0), 1024.0L);
  // The 7 lies below the operands and must survive. Three values less two operands plus one result
  // leave a depth of 2.
  EXPECT_EQ(st(c.cpu, 1), 7.0L);
  EXPECT_EQ(x86p_x87_depth(&c.cpu.x87), 2);
  EXPECT_EQ(c.esp_delta(), 4u);

  call_with_stack(imp_MSVCR71__CIfmod, {7.5L, 2.0L});
  EXPECT_EQ(st(c.cpu, 0), 1.5L);
  EXPECT_EQ(x86p_x87_depth(&c.cpu.x87), 1);

  call_with_stack(imp_MSVCR71__CIacos, {1.0L});
  EXPECT_EQ(st(c.cpu, 0), 0.0L);
  call_with_stack(imp_MSVCR71__CIasin, {1.0L});
  EXPECT_EQ(st(c.cpu, 0), asinl(1.0L));
}

TEST_F(CrtMath, FtolTruncatesIntoEdxEax) {
  struct Case {
    long double v;
    uint64_t want;
  };
  // -2.75 becomes -2, which is 0xFFFFFFFFFFFFFFFE across EDX:EAX. 4294967296.5 needs EDX = 1 with
  // EAX = 0, so it shows that the upper half is really set.
  const Case cases[] = {{-2.75L, 0xFFFFFFFFFFFFFFFEull}, {2.99L, 2}, {1e30L, 0x8000000000000000ull},
                        {4294967296.5L, 0x100000000ull}, {-0.5L, 0}};
  for (const Case& k : cases) {
    call_with_stack(imp_MSVCR71__ftol, {k.v});
    EXPECT_EQ((uint64_t(c.cpu.edx) << 32) | c.cpu.eax, k.want) << static_cast<double>(k.v);
    EXPECT_EQ(x86p_x87_depth(&c.cpu.x87), 0);
    EXPECT_EQ(c.esp_delta(), 4u);
  }
  // Truncates whatever the guest's rounding control says.
  c.call([](X86pCpu*) {}, {});
  c.cpu.x87.control = 0x037F;  // round to nearest
  // Rounding to nearest would turn 2.75 into 3, so the 2 expected below can only come from
  // truncation.
  ASSERT_TRUE(x86p_x87_push(&c.cpu.x87, 2.75L));
  vd::native::crt_ftol2(&c.cpu);
  EXPECT_EQ(c.cpu.eax, 2u);
}

TEST_F(CrtMath, AnEmptyX87StackIsAFault) {
  EXPECT_DEATH(call_with_stack(imp_MSVCR71__ftol, {}), "x87 stack underflow entering _ftol");
  EXPECT_DEATH(call_with_stack(imp_MSVCR71__CIpow, {1.0L}), "x87 stack underflow entering a _CI\\* routine");
  // Eight values fill all the x87 registers, so the result of ceil has no free one to go to. The
  // two zero words are its argument, 0.0.
  EXPECT_DEATH(call_with_stack(imp_MSVCR71_ceil, {1, 2, 3, 4, 5, 6, 7, 8}, {0, 0}),
               "x87 stack overflow returning from the CRT");
}

TEST_F(CrtMath, FiniteLooksAtTheExponentField) {
  const double inf = INFINITY, nan = NAN;
  // Infinities and NaN have an exponent field of all ones and give 0. The answer comes in EAX, so
  // the x87 stack must stay empty.
  for (auto [d, want] : std::vector<std::pair<double, uint32_t>>{{1.0, 1}, {inf, 0}, {-inf, 0}, {nan, 0}, {0.0, 1}}) {
    c.call(imp_MSVCR71__finite, {lo(d), hi(d)});
    EXPECT_EQ(c.eax(), want) << d;
    EXPECT_EQ(x86p_x87_depth(&c.cpu.x87), 0);
  }
}

TEST_F(CrtMath, RandIsTheMicrosoftGenerator) {
  struct Case {
    uint32_t seed;
    std::vector<uint32_t> want;
  };
  // Each step is seed = seed * 214013 + 2531011, and the result is bits 16 to 30. Seed 1 gives
  // 2745024, and 2745024 / 65536 cut to a whole number is 41; seed 0 gives 2531011 and so 38.
  const Case cases[] = {
      {1, {41, 18467, 6334, 26500, 19169}},
      {0, {38, 7719, 21238, 2437, 8855}},
  };
  for (const Case& k : cases) {
    c.call(imp_MSVCR71_srand, {k.seed});
    EXPECT_EQ(c.eax(), 0u);
    std::vector<uint32_t> got;
    for (size_t i = 0; i < k.want.size(); ++i) {
      // Seeded through MSVCR71 but read through MSVCRT, so the sequence also depends on both names
      // sharing one generator state.
      c.call(imp_MSVCRT_rand, {});
      got.push_back(c.eax());
    }
    EXPECT_EQ(got, k.want) << "seed " << k.seed;
  }
}

TEST_F(CrtMath, ControlfpUsesTheRuntimesLayout) {
  c.call([](X86pCpu*) {}, {});
  EXPECT_EQ(vd::native::crt_control_from_x87(0x037F), 0x0008001Fu);  // masks, near, 64-bit
  EXPECT_EQ(vd::native::crt_control_from_x87(0x027F), 0x0009001Fu);  // masks, near, 53-bit
  uint32_t esp = c.cpu.esp;
  // _RC_CHOP within _MCW_RC: the x87 rounding field becomes 11.
  GuestCall::put32(esp + 4, 0x300);
  // The first word is the new value and the second the mask of bits to change. Precision and
  // exception masks lie outside 0x300, so only 0x0C00 is added to the x87 word.
  GuestCall::put32(esp + 8, 0x300);
  imp_MSVCR71__controlfp(&c.cpu);
  EXPECT_EQ(c.cpu.x87.control, 0x0F7F);
  EXPECT_EQ(c.cpu.eax, 0x0008031Fu);
  // _PC_24 within _MCW_PC, and unmasking _EM_ZERODIVIDE.
  c.cpu.esp = esp;
  GuestCall::put32(esp + 4, 0x20000);
  // Bit 0x8 is in the mask but not in the value, so the zero-divide mask is cleared. From 0x0F7F,
  // 24-bit precision removes 0x0300 and the unmasking removes 0x0004, which leaves 0x0C7B.
  GuestCall::put32(esp + 8, 0x30008);
  imp_MSVCR71__controlfp(&c.cpu);
  EXPECT_EQ(c.cpu.x87.control, 0x0C7B);
  EXPECT_EQ(c.cpu.eax, 0x00080317u | 0x20000u);
  // The denormal mask is never changed by _controlfp; a zero mask only reads.
  c.cpu.esp = esp;
  GuestCall::put32(esp + 4, 0);
  GuestCall::put32(esp + 8, 0x80000);
  imp_MSVCR71__controlfp(&c.cpu);
  EXPECT_EQ(c.cpu.x87.control, 0x0C7B);
  // Converting to the runtime's layout and back must give the same word for different masks,
  // precisions and roundings. The words listed have bit 0x0040 set, the same bit that is passed as
  // the second argument.
  for (uint16_t x : {0x037F, 0x027F, 0x007F, 0x1F72, 0x0F40})
    EXPECT_EQ(vd::native::crt_control_to_x87(vd::native::crt_control_from_x87(x), 0x0040), x) << std::hex << x;
}

TEST_F(CrtMath, TimeStoresWhatItReturnsAndClockCountsMilliseconds) {
  uint32_t t = c.alloc(4);
  uint32_t before = static_cast<uint32_t>(::time(nullptr));
  c.call(imp_MSVCR71_time, {t});
  EXPECT_EQ(GuestCall::get32(t), c.eax());
  EXPECT_GE(c.eax(), before);
  // With a null pointer nothing is stored and the time comes back in EAX alone.
  c.call(imp_MSVCR71_time, {0});
  EXPECT_GE(c.eax(), before);
  // clock() counts guest milliseconds: at least the pause, at most the guest time between
  // readings taken around both calls.
  const uint64_t before_ns = guest_clock_ns();
  c.call(imp_MSVCR71_clock, {});
  uint32_t first = c.eax();
  timespec ts{0, 30 * 1000 * 1000};
  nanosleep(&ts, nullptr);
  c.call(imp_MSVCR71_clock, {});
  const uint64_t after_ns = guest_clock_ns();
  // The subtraction is unsigned, so it holds even if the counter wraps. The bound sits below the
  // 30 ms pause to leave some slack.
  EXPECT_GE(c.eax() - first, 25u);
  // The extra 1 covers cutting to whole milliseconds: readings at 1.9 and 32.0 ms count as 1 and
  // 32, a difference of 31, though only 30.1 ms passed.
  EXPECT_LE(c.eax() - first, (after_ns - before_ns) / 1000000u + 1);
}

}  // namespace
