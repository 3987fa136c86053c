// The look-alike game itself, as the game bridge tests rely on it: log entries with ESP and
// up to nine arguments, answer queues, logging methods for every popped size, the guest-call
// contract stopping a method that pops the wrong bytes, and the typed guest calls refusing
// a routine whose page is not code.
#include "game/campaign_snapshot.h"
#include "game/front_end.h"
#include "game_test_support.h"
#include "guest/guest_calls.h"
#include "guest/modules.h"
#include "guest/pe_loader.h"
#include "tarsel/log.h"
#include "tools/fixture-game/pe_writer.h"

using namespace gametest;
using vd::guest::GuestCall;
namespace fx = inputfixture;

namespace {

// Clears the call log after the common setup, so that a test sees just its own calls. The tests
// give a stub its answer, call its routine at the moved address that at() yields, and check the
// logged ECX, ESP and arguments.
struct GameLookAlike : GameTest {
  void SetUp() override {
    GameTest::SetUp();
    LookAlike::clear_log();
  }
};

TEST_F(GameLookAlike, TheImageLiesAboveItsLinkedBaseWithItsOwnDataClearOfTheGames) {
  // The linked base is 0x400000, so code that uses a linked address without moving it lands
  // 0x100000 away from its target.
  EXPECT_EQ(LookAlike::image(), 0x500000u);
  EXPECT_TRUE(guest_memory_is_readable(img(0x66FFFC), 4)) << "the image holds image + 0x66FFFF";
  EXPECT_GE(fx::kLog + fx::kLogCapacity * fx::kLogEntry, 0x75CC98u + 1);
  EXPECT_GT(fx::kLog, 0x75CC98u) << "the log leaves the game's manager words alone";
}

TEST_F(GameLookAlike, EveryPoppedSizeMeetsItsContractAndLogsItsArguments) {
  for (uint32_t bytes = 0; bytes <= 36; bytes += 4) {
    SCOPED_TRACE(bytes);
    LookAlike::clear_log();
    std::vector<uint32_t> args;
    // The value carries position and size, so a swapped or stale argument shows: for 8 bytes the
    // arguments are 0x108 and 0x208, and the answer is 0xA8.
    for (uint32_t k = 0; k < bytes / 4; ++k) args.push_back(0x100 * (k + 1) + bytes);
    LookAlike::answer(LookAlike::pop_stub(bytes), 0xA0 + bytes);
    X86pCpu copy = cpu;
    copy.ecx = 0x1234;
    copy.esp -= bytes;
    for (uint32_t k = 0; k < args.size(); ++k) put32(copy.esp + 4 * k, args[k]);
    // The call pushes a return address below the arguments, so the stub finds argument k at entry
    // + 4 + 4 * k.
    const uint32_t entry = copy.esp - 4;
    x86_guest_call_args(&copy, at(LookAlike::pop_method(bytes)), bytes);
    EXPECT_EQ(copy.eax, 0xA0 + bytes);
    auto calls = LookAlike::log(LookAlike::pop_stub(bytes));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ecx, 0x1234u);
    EXPECT_EQ(calls[0].esp, entry) << "ESP at entry points at the return address";
    for (uint32_t k = 0; k < args.size(); ++k) EXPECT_EQ(calls[0].arg[k], args[k]) << k;
  }
}

TEST_F(GameLookAlike, AQueueAnswersInTurnAndRepeatsItsLast) {
  // A queue takes precedence over this fixed answer, which is set first so that it can show again
  // once the queue is emptied.
  LookAlike::answer(fx::kPop0, 9);
  const uint32_t method = at(LookAlike::pop_method(0));
  EXPECT_EQ(GuestCall::thiscall(&cpu, method, 0, {}), 9u);
  LookAlike::answer_queue(fx::kPop0, {1, 2, 3});
  std::vector<uint32_t> got;
  for (int k = 0; k < 5; ++k) got.push_back(GuestCall::thiscall(&cpu, method, 0, {}));
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3, 3, 3}));
  LookAlike::answer_queue(fx::kPop0, {});
  EXPECT_EQ(GuestCall::thiscall(&cpu, method, 0, {}), 9u) << "an emptied queue gives the fixed answer back";
}

TEST_F(GameLookAlike, TheCallHelpersPushTheFirstArgumentLowest) {
  const uint32_t args[3] = {11, 22, 33};
  GuestCall::cdecl_call(&cpu, at(LookAlike::pop_method(0)), 3, args);
  auto cdecl = LookAlike::log();
  ASSERT_EQ(cdecl.size(), 1u);
  EXPECT_EQ(cdecl[0].esp, cpu.esp - 12 - 4) << "three dwords and the return address below the caller's ESP";
  // A cdecl callee leaves its arguments in place, so they can still be read from guest memory
  // after the call: 11 at ESP + 4, 22 at + 8, 33 at + 12.
  EXPECT_EQ(get32(cdecl[0].esp + 4), 11u);
  EXPECT_EQ(get32(cdecl[0].esp + 12), 33u);
  GuestCall::thiscall(&cpu, at(LookAlike::pop_method(12)), 0x77, {44, 55, 66});
  auto log = LookAlike::log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].ecx, 0x77u);
  EXPECT_EQ(log[1].arg[0], 44u);
  EXPECT_EQ(log[1].arg[2], 66u);
}

TEST_F(GameLookAlike, AFloatResultIsTheCopysSt0) {
  // The binding evaluation answers by fld (thiscall, one argument).
  LookAlike::answer_float(fx::kEvaluate, 2.5f);
  long double v = 0;
  // The callee's fld must change the x87 state of the call's copy alone, so the caller's state is
  // kept here for a byte comparison. 2.5 is exact in a float, so the result can be compared
  // without a tolerance.
  const X86pX87 before = cpu.x87;
  ASSERT_TRUE(GuestCall::call_float(&v, &cpu, at(0x629630), 0x4444, 7u));
  EXPECT_EQ(v, 2.5L);
  EXPECT_EQ(LookAlike::log(fx::kEvaluate)[0].arg[0], 7u);
  EXPECT_EQ(memcmp(&before, &cpu.x87, sizeof before), 0) << "the caller's x87 stack is untouched";
}

TEST_F(GameLookAlike, AMethodPoppingTheWrongBytesIsStoppedByTheCallContract) {
  // queue_command calls this vtable entry with one argument, 4 bytes. A method popping 8 leaves
  // ESP 4 too high, and the process has to stop before the caller runs on with a wrong stack.
  put32(at(fx::kConsoleVtable) + 0x1C, at(LookAlike::pop_method(8)));
  EXPECT_DEATH(
      {
        tarsel::set_sink({});  // the message goes to standard error
        vd::retail::FrontEnd::queue_command(&cpu, "pops eight");
      },
               "violated its stack contract: ESP .* expected .* after popping 4 argument byte\\(s\\)");
}

TEST_F(GameLookAlike, ARoutineOnADataPageIsNotCalledAndNamedOnce) {
  const uint32_t routine = at(fx::kSingletonRoutine);
  // Protection covers whole pages, so the address is rounded down to its page. Losing the execute
  // bit leaves the routine's bytes in place but makes them data.
  const uint32_t page = routine & ~(kGuestPageSize - 1);
  ASSERT_EQ(guest_memory_protect(page, kGuestPageSize, kGuestProtRead | kGuestProtWrite), 0);
  const uint32_t refusals = vd::guest::guest_code_refusals();
  EXPECT_EQ(vd::retail::FrontEnd::active_menu_object(&cpu), 0u);
  EXPECT_EQ(vd::retail::FrontEnd::active_menu(&cpu), "");
  EXPECT_EQ(GuestCall::thiscall(&cpu, routine, 0, {}), 0u);
  EXPECT_EQ(LookAlike::calls(fx::kSingleton), 0u) << "nothing ran on the data page";
  // The three calls above are each refused and counted, while the message for their shared address
  // is logged once.
  EXPECT_EQ(vd::guest::guest_code_refusals(), refusals + 3);
  char line[64];
  snprintf(line, sizeof line, "guest call: 0x%08x is not executable guest code", routine);
  EXPECT_EQ(log.count(line), 1) << log.text();
  // The same address must work once the execute bit is back, so a refusal may not be remembered as
  // final.
  ASSERT_EQ(guest_memory_protect(page, kGuestPageSize, kGuestProtRead | kGuestProtWrite | kGuestProtExec), 0);
  LookAlike::answer(fx::kActiveMenu, 0x1000);
  EXPECT_EQ(vd::retail::FrontEnd::active_menu_object(&cpu), 0x1000u) << "code again, called again";
  EXPECT_EQ(LookAlike::calls(fx::kSingleton), 1u);
}

TEST_F(GameLookAlike, AnImagesCodeSectionIsGameCodeThoughTheLoaderMapsItReadWrite) {
  // A module mapped as the game's modules are: a code section and a data section holding
  // the same routine (mov eax, 0x1234; ret), every page read-write and none executable.
  static PeImage image;
  static uint32_t image_base = 0;
  static X86Module module;
  // The statics and this condition map and register the module once per process, so a repeated run
  // uses the same image.
  if (!image.base) {
    fixture::PeWriter w(0x60000000, 0x3000, true);
    w.entry_rva = 0x1000;
    w.section(0x1000, 0x1000, 0x1000);
    w.section(0x2000, 0x1000, 0x1000);
    for (uint32_t rva : {0x1000u, 0x2000u}) w.put_bytes(rva, {0xB8, 0x34, 0x12, 0x00, 0x00, 0xC3});
    std::vector<uint8_t> file = w.build();
    const uint32_t code = 0x60000020;  // code, executable, readable
    // Offset 36 of a section header holds its characteristics. Marking just the first section as
    // code is what sets it apart from the second, which holds the same bytes.
    memcpy(&file[fixture::PeWriter::section_header(0) + 36], &code, 4);
    fixture::TempFile path(file, "codecheck.dll");
    ASSERT_EQ(pe_map(path.c_str(), &image), 0) << log.text();
    image_base = image.base;
    module = {"codecheck.dll", &image_base, 0x60000000, image.image_size, nullptr};
    x86_module_register(&module);
  }
  const uint32_t code = image.base + 0x1000, data = image.base + 0x2000;
  // No execute bit is set here, so page protection alone would refuse the routine; the section's
  // code flag has to decide.
  ASSERT_EQ(guest_memory_page_state(code), kGuestPageMapped | kGuestProtRead | kGuestProtWrite);
  EXPECT_EQ(GuestCall::cdecl_call(&cpu, code, 0, nullptr), 0x1234u) << "the code section's routine runs";
  EXPECT_EQ(GuestCall::cdecl_call(&cpu, data, 0, nullptr), 0u) << "the data section's bytes are not run";
  char line[64];
  snprintf(line, sizeof line, "guest call: 0x%08x is not executable guest code", data);
  EXPECT_EQ(log.count(line), 1) << log.text();
  snprintf(line, sizeof line, "guest call: 0x%08x", code);
  EXPECT_FALSE(log.has(line)) << log.text();
}

TEST_F(GameLookAlike, TheSaveRoutineOnADataPageCapturesNothing) {
  const uint32_t page = at(fx::kGameObjectRoutine) & ~(kGuestPageSize - 1);
  ASSERT_EQ(guest_memory_protect(page, kGuestPageSize, kGuestProtRead), 0);
  vd::save::CampaignSnapshot snapshot;
  // When its routine is refused, the capture must report failure and not go on to the serialiser.
  EXPECT_FALSE(snapshot.capture(&cpu));
  EXPECT_EQ(LookAlike::calls(fx::kSerialise), 0u);
  ASSERT_EQ(guest_memory_protect(page, kGuestPageSize, kGuestProtRead | kGuestProtWrite | kGuestProtExec), 0);
}

}  // namespace
