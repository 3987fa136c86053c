// The look-alike Vordo.exe of the input and game tests: an image written with the PE writer,
// linked at 0x400000 with a relocation directory and 0x6A0000 bytes long (every address the
// game bridges, the input layer and the network services use lies inside), mapped in-process
// either 1 MiB above its linked base (so that an address used without the load offset reads
// or calls nothing of it) or at its linked base (for code that uses the game's fixed guest
// addresses), and registered as "Vordo.exe". It holds, at the game's linked addresses:
// - the controller enumeration routine 0x628E20, whose EnumDevices(GAMECTRL) call on the
//   host's IDirectInput8 returns at 0x628E57, and a callback that records each pad's
//   instance GUID, attached byte and device interface (CreateDevice) in the manager; a
//   second routine making the same call from another site;
// - stubs that log every call (id, ECX, ESP at entry and up to nine stack arguments) into
//   guest memory and answer values the test sets, a fixed one or from a short queue whose
//   last answer repeats (floats by fld): the binding write 0x6297A0 (which also stores the
//   binding), the row of an action 0x619C40, the participation manager 0x48DE40 with its
//   virtual methods (which keep an active byte per player), the pad manager 0x551ED0 with
//   its seat table and methods, the binding evaluation 0x629630, the input singleton
//   0x5D8920 (also the front end: its table holds the action-down byte at +0x138, the pad
//   buttons at slot 80 and the active menu at slot 132), the pad code evaluation 0x627650,
//   the hero actor look-up 0x4654B0, and a body at 0x61A4C0;
// - the menus' routines: the base Start handler 0x5AD730, a focused-item path whose Start
//   call returns at 0x5BC08A and a caller from elsewhere, the world-map routine 0x5E8C40,
//   the item look-up 0x5ADC10, and the virtual tables of the 30 menu classes (slot 1 focus,
//   slot 8 Start, the base handler but for "CMenuMain", slot 9 Back);
// - the command console 0x55C890 (slot 7 queues a command and keeps a copy of its text),
//   the popup manager 0x5EB300 (slot 13), the game object 0x46DCE0 (slot 130 writes a
//   campaign into the buffer it is given), the online object 0x6097B0, the local player
//   0x6111F0 and the host-information reset 0x6156D0;
// - logging virtual methods for every popped size from 0 to 36 bytes, to put into any table;
// - the globals 0x668F40 (controller table), 0x66AC04, 0x66ABFC, 0x668C18, 0x70B814-0x70B820
//   and 0x72988C, and the manager, controller and other objects.
// Its own methods, objects, log and answers lie at 0x940000-0x9DFFFF, where the game keeps
// nothing the host reads; the few bodies that must lie beside a routine (the enumeration's
// callback and bodies, the two Start callers) sit next to it, on addresses the host never
// reads either. Addresses in this header are linked; `at()` moves them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "cpu/guest_memory.h"
#include "guest/modules.h"
#include "tools/fixture-game/pe_writer.h"
#include "tools/input-fixture/lookalike_replacements.h"

namespace inputfixture {

inline constexpr uint32_t kLinkedBase = 0x400000;
inline constexpr uint32_t kLoadOffset = 0x100000;
inline constexpr uint32_t kImageSize = 0x6A0000;

// Where a test executable maps the image: 1 MiB above its linked base, or at it.
enum class Placement { kAboveLinkedBase, kAtLinkedBase };
// The offset of the placement the executable chose (the first LookAlike::get).
inline uint32_t g_load_offset = kLoadOffset;
inline uint32_t at(uint32_t linked) { return linked + g_load_offset; }

// Stub ids in the call log.
enum Stub : uint32_t {
  kEnum = 1, kBindWrite, kRowOfAction, kPartManager, kPadManager, kEvaluate, kSingleton, kPadCode, kHeroActor,
  kRetailBody, kIsActive, kAdd, kRemove, kReconcile, kSelectorToPlayer, kPlayerCount, kPlayerObject, kActionDown,
  kOtherEnum,
  // Menus and the front end.
  kMenuStart, kFocusedStartCaller, kOtherStartCaller, kOwnStart, kBack, kFocusItem, kFindItem, kWorldMap,
  kPadButtons, kActiveMenu, kConsole, kQueueCommand, kPopupManager, kChooseOption, kGameObject, kSerialise,
  kOnline, kLocalPlayer, kResetHostInfo,
  // Prompt labels: the label of a binding and the menu token resolver that asks for it.
  kBindingLabel, kTokenResolver,
  // The localised text lookup and the asset text reader the tutorial's controller text uses.
  kTextLookup, kAssetReader,
  // The name of a pad control (device, control; stdcall) and a binding row read (thiscall).
  kPadControlName, kBindingRowRead,
  // The logging methods popping 0, 4, ... 36 bytes.
  kPop0, kPop4, kPop8, kPop12, kPop16, kPop20, kPop24, kPop28, kPop32, kPop36,
  kStubCount
};

// Fixed routines and globals of the game.
inline constexpr uint32_t kEnumRoutine = 0x628E20, kEnumCallSite = 0x628E57;
inline constexpr uint32_t kControllerTable = 0x668F40, kGroup = 0x66AC04, kWrapperGlobal = 0x66ABFC,
                          kPromptLabel = 0x668C18, kFallbackHandle = 0x72988C;
inline constexpr uint32_t kHeroHandles = 0x70B814;
inline constexpr uint32_t kMenuStartRoutine = 0x5AD730, kFocusedStartReturn = 0x5BC08A, kWorldMapRoutine = 0x5E8C40,
                          kFindItemRoutine = 0x5ADC10, kSingletonRoutine = 0x5D8920, kConsoleRoutine = 0x55C890,
                          kPopupRoutine = 0x5EB300, kGameObjectRoutine = 0x46DCE0, kOnlineRoutine = 0x6097B0,
                          kLocalPlayerRoutine = 0x6111F0, kResetHostRoutine = 0x6156D0;
// The look-alike's own code and data.
inline constexpr uint32_t kCallback = 0x628F00, kEnumBody = 0x629100, kOtherEnumRoutine = 0x629300;
inline constexpr uint32_t kFocusedStartCallerRoutine = 0x5BC040, kOtherStartCallerRoutine = 0x5BC100;
inline constexpr uint32_t kMethods = 0x940000;  // 0x100 bytes per logging method
inline constexpr uint32_t kManager = 0x950000;        // input manager = DirectInput wrapper
inline constexpr uint32_t kControllers = 0x964000;    // 16 controller objects, 0x800 apart
inline constexpr uint32_t kControllerStride = 0x800;
inline constexpr uint32_t kParticipation = 0x96C000;  // vtable, then active bytes at +8
inline constexpr uint32_t kParticipationVtable = 0x96C100;
inline constexpr uint32_t kPads = 0x96D000;  // pad manager
inline constexpr uint32_t kPadsVtable = 0x96D100;
inline constexpr uint32_t kInputSingleton = 0x96E000;  // also the front end
inline constexpr uint32_t kInputSingletonVtable = 0x96E100;
inline constexpr uint32_t kConsoleObject = 0x96F000;
inline constexpr uint32_t kConsoleVtable = 0x96F100;
inline constexpr uint32_t kPopups = 0x970000;  // popup manager: three popup blocks 0x1560 apart
inline constexpr uint32_t kPopupsVtable = 0x975000;
inline constexpr uint32_t kGameObjectAddress = 0x976000;
inline constexpr uint32_t kGameObjectVtable = 0x976100;
inline constexpr uint32_t kOnlineObject = 0x977000;
inline constexpr uint32_t kRowTable = 0x97A000;    // answer of 0x619C40 per action
inline constexpr uint32_t kCodeFloats = 0x97A100;  // answer of 0x627650 per code
inline constexpr uint32_t kDownTable = 0x97A300;   // action-down byte per action
inline constexpr uint32_t kLogCount = 0x97B000;
inline constexpr uint32_t kCalls = 0x97B100;    // calls per stub id
inline constexpr uint32_t kAnswers = 0x97B500;  // EAX per stub id
inline constexpr uint32_t kFloats = 0x97B900;   // float per stub id
inline constexpr uint32_t kQueues = 0x97C000;   // per stub id, 64 bytes: count, next, eight answers
inline constexpr uint32_t kQueueStride = 64, kQueueCapacity = 8;
inline constexpr uint32_t kDirectInput = 0x980000;  // the host IDirectInput8 the routine enumerates
inline constexpr uint32_t kCommandText = 0x980100;  // the text of the last queued command
inline constexpr uint32_t kItemNameText = 0x980200;  // the name of the last item looked up
inline constexpr uint32_t kArena = 0x981000;  // free for a test's own objects, up to kPromptWriter
// The text writer's fixture: the writer object (first word the text batch, colour at +8),
// 64 glyph rectangles (x = 10 per emitted glyph, rows 50..68) and the glyph loop's quad log
// (16 bytes per quad at 4 x its vertex offset).
inline constexpr uint32_t kPromptWriter = 0x99C000, kPromptRects = 0x99C100, kPromptQuadLog = 0x99D000;
inline constexpr uint32_t kTextWriterRoutine = 0x5EE780, kGlyphLoopRoutine = 0x5EE400, kTextBatch = 0x69C904;
inline constexpr uint32_t kTextVertices = 0x00AB0000, kTextFirstVertex = 100;
inline constexpr uint32_t kBindingLabelRoutine = 0x619E30, kTokenResolverRoutine = 0x4BD720;
// The tutorial's caller: a call of the lookup at 0x5EC061 returning to 0x5EC066, then ret.
inline constexpr uint32_t kTextLookupRoutine = 0x629BF0, kAssetReaderRoutine = 0x564B70, kTutorialCaller = 0x5EC061;
inline constexpr uint32_t kPadNameRoutine = 0x6281F0, kBindingRowRoutine = 0x6294B0;
inline constexpr uint32_t kAssetReaderRet = 0x564B70 + 0x100;  // the reader's "ret 8": patch its 8 to pop wrongly
inline constexpr uint32_t kLog = 0x9A0000;
// RVA of the relocation directory, in the free stretch 0x9EA000-0x9EFFFF between the
// replaced routines' and cutscenes' blocks and the save block; a zero block must follow it.
inline constexpr uint32_t kRelocations = 0x5EA000, kRelocationsRoom = 0x6000;
inline constexpr uint32_t kLogCapacity = 4096;  // entries of 64 bytes: id, ECX, ESP, nine arguments
inline constexpr uint32_t kLogEntry = 64;
inline constexpr uint32_t kMaxLoggedArgs = 9;
static_assert(kStubCount <= 0x100, "the call, answer and queue tables hold 256 stubs");
static_assert(kLog + kLogCapacity * kLogEntry <= 0xA00000, "the log stays below the game's data at 0xA00000");

// The menu classes' virtual tables (linked), as the game's menu model knows them.
inline constexpr uint32_t kMenuClassVtables[30] = {
    0x69E41C, 0x69E4C4, 0x69E6D4, 0x69E964, 0x69EB4C, 0x69EBD4, 0x69EC5C, 0x69ECE4, 0x69ED6C, 0x69EDF4,
    0x69EE7C, 0x69EF04, 0x69EFA4, 0x69F06C, 0x69F134, 0x69F1D4, 0x69F274, 0x69F33C, 0x69F404, 0x69F4CC,
    0x69F594, 0x69F65C, 0x69F724, 0x69F7EC, 0x69F8B4, 0x69F97C, 0x69FA1C, 0x6A13BC, 0x6A1F64, 0x6A2C94};
inline constexpr uint32_t kMenuMainVtable = 0x69F134;  // the class with a Start handler of its own

struct Call {
  uint32_t id, ecx, esp, arg[kMaxLoggedArgs];
};

// The save and revive routines of the look-alike (tools/input-fixture/lookalike_saves.h).
template <typename E>
void build_saves(E& e);

class LookAlike {
 public:
  // Maps and registers the image once per process, where the first call places it;
  // `reset()` restores its pristine data.
  static LookAlike& get(Placement placement = Placement::kAboveLinkedBase) {
    static LookAlike* l = new LookAlike(placement);
    if (l->placement_ != placement) {
      fprintf(stderr, "look-alike: one test executable asked for two placements of the image\n");
      abort();
    }
    return *l;
  }

  void reset() { memcpy(g_guest_memory_base + base_, pristine_.data(), pristine_.size()); }

  static uint8_t byte(uint32_t linked) { return g_guest_memory_base[at(linked)]; }
  static uint32_t word(uint32_t linked) {
    uint32_t v = 0;
    memcpy(&v, g_guest_memory_base + at(linked), 4);
    return v;
  }
  static void set(uint32_t linked, uint32_t v) { memcpy(g_guest_memory_base + at(linked), &v, 4); }
  static void set_byte(uint32_t linked, uint8_t v) { g_guest_memory_base[at(linked)] = v; }
  static void set_float(uint32_t linked, float f) {
    uint32_t v;
    memcpy(&v, &f, 4);
    set(linked, v);
  }
  static uint32_t calls(Stub id) { return word(kCalls + 4 * id); }
  // The stub's fixed answer, used while its queue is empty.
  static void answer(Stub id, uint32_t eax) { set(kAnswers + 4 * id, eax); }
  static void answer_float(Stub id, float f) { set_float(kFloats + 4 * id, f); }
  // Answers in turn from the queue (at most eight), the last repeating; empty: the fixed one.
  static void answer_queue(Stub id, std::initializer_list<uint32_t> answers) {
    const uint32_t q = kQueues + kQueueStride * id;
    uint32_t n = 0;
    for (uint32_t a : answers)
      if (n < kQueueCapacity) set(q + 8 + 4 * n++, a);
    set(q, n);
    set(q + 4, 0);
  }
  // Every logged call in order (the transcript), or those of one stub.
  static std::vector<Call> log() {
    std::vector<Call> out;
    uint32_t n = word(kLogCount);
    for (uint32_t i = 0; i < n && i < kLogCapacity; ++i) {
      Call c;
      memcpy(&c, g_guest_memory_base + at(kLog + kLogEntry * i), sizeof c);
      out.push_back(c);
    }
    return out;
  }
  static std::vector<Call> log(Stub id) {
    std::vector<Call> out;
    for (const Call& c : log())
      if (c.id == id) out.push_back(c);
    return out;
  }
  static void clear_log() {
    set(kLogCount, 0);
    memset(g_guest_memory_base + at(kCalls), 0, 4 * kStubCount);
  }
  // The logging method that pops `bytes` (0, 4, ... 36), linked; its stub is kPop0 + bytes / 4.
  static uint32_t pop_method(uint32_t bytes) { return kMethods + 0x100 * (kPopFirstMethod + bytes / 4); }
  static Stub pop_stub(uint32_t bytes) { return Stub(kPop0 + bytes / 4); }
  // A NUL-terminated text of the image (at most 255 bytes).
  static std::string text(uint32_t linked) {
    const char* p = reinterpret_cast<const char*>(g_guest_memory_base + at(linked));
    return std::string(p, strnlen(p, 255));
  }
  static void set_text(uint32_t linked, const std::string& t) {
    memcpy(g_guest_memory_base + at(linked), t.c_str(), t.size() + 1);
  }
  // The mapped image base.
  static uint32_t image() { return at(kLinkedBase); }
  // Controller objects 0..count-1 constructed (binding tables zero).
  static void construct_controllers(unsigned count = 16) {
    for (unsigned c = 0; c < 16; ++c) set(kControllerTable + 4 * c, c < count ? at(controller(c)) : 0);
  }
  static uint32_t controller(unsigned c) { return kControllers + kControllerStride * c; }
  static uint32_t binding(unsigned c) { return controller(c) + 0x18; }
  // A binding slot as the game keeps it: device and value words.
  static void set_binding(unsigned c, unsigned row, unsigned slot, uint32_t device, uint32_t value) {
    set(binding(c) + 48 * row + 12 * slot + 4, device);
    set(binding(c) + 48 * row + 12 * slot + 8, value);
  }
  static uint32_t binding_device(unsigned c, unsigned row, unsigned slot) {
    return word(binding(c) + 48 * row + 12 * slot + 4);
  }
  static uint32_t binding_value(unsigned c, unsigned row, unsigned slot) {
    return word(binding(c) + 48 * row + 12 * slot + 8);
  }
  static bool active(unsigned player) { return g_guest_memory_base[at(kParticipation + 8 + player)] != 0; }
  static void set_active(unsigned player, bool on) { set_byte(kParticipation + 8 + player, on ? 1 : 0); }

  uint32_t base() const { return base_; }
  Placement placement() const { return placement_; }

 private:
  // Logging methods in order from kMethods: the input layer's, the menus' and front end's,
  // then the ten popping methods.
  static constexpr uint32_t kPopFirstMethod = 16;

  explicit LookAlike(Placement placement) : placement_(placement) {
    g_load_offset = placement == Placement::kAtLinkedBase ? 0 : kLoadOffset;
    fixture::PeWriter w(kLinkedBase, kImageSize, false);
    w.section(0x1000, kImageSize - 0x1000, kImageSize - 0x1000);
    Emit e{w, fixups_};
    build(e);
    if (w.relocations(kRelocations, fixups_) + 8 > kRelocationsRoom) {
      std::fprintf(stderr, "look-alike: the relocation directory outgrew its 0x%x bytes\n", kRelocationsRoom);
      std::abort();
    }
    file_ = w.build();
    map(w);
  }

  struct Emit {
    fixture::PeWriter& w;
    std::vector<uint32_t>& fixups;
    uint32_t pc = 0;  // linked
    Emit& org(uint32_t linked) {
      pc = linked;
      return *this;
    }
    Emit& b(std::initializer_list<uint8_t> bytes) {
      for (uint8_t v : bytes) w.put8(pc++ - kLinkedBase, v);
      return *this;
    }
    Emit& d(uint32_t v) {
      w.put32(pc - kLinkedBase, v);
      pc += 4;
      return *this;
    }
    // A linked address, moved with the image.
    Emit& abs(uint32_t linked) {
      fixups.push_back(pc - kLinkedBase);
      return d(linked);
    }
    // Logs the call (id, ECX, ESP at entry, the first `args` stack arguments, at most nine)
    // and counts it; EAX and EDX are used, ECX is kept.
    Emit& log(uint32_t id, int args) {
      b({0xA1}).abs(kLogCount);                 // mov eax, [count]
      b({0x3D}).d(kLogCapacity);                // cmp eax, capacity
      b({0x73, uint8_t(26 + 7 * args)});        // jae past the entry
      b({0xC1, 0xE0, 0x06});                    // shl eax, 6
      b({0x05}).abs(kLog);                      // add eax, log
      b({0xC7, 0x00}).d(id);                    // mov dword [eax], id
      b({0x89, 0x48, 0x04});                    // mov [eax+4], ecx
      b({0x89, 0x60, 0x08});                    // mov [eax+8], esp
      for (int i = 0; i < args; ++i) {
        b({0x8B, 0x54, 0x24, uint8_t(4 + 4 * i)});  // mov edx, [esp+4+4i]
        b({0x89, 0x50, uint8_t(12 + 4 * i)});       // mov [eax+12+4i], edx
      }
      b({0xFF, 0x05}).abs(kLogCount);           // inc dword [count]
      b({0xFF, 0x05}).abs(kCalls + 4 * id);     // inc dword [calls + 4 id]
      return *this;
    }
    // EAX = the next queued answer (the last repeating), or the fixed one with the queue
    // empty; EDX is used.
    Emit& answer(uint32_t id) {
      const uint32_t q = kQueues + kQueueStride * id;
      b({0xA1}).abs(q);                              // mov eax, [count]
      b({0x85, 0xC0, 0x74, 0x1C});                   // test eax, eax; jz fixed
      b({0x8B, 0x15}).abs(q + 4);                    // mov edx, [next]
      b({0x39, 0xC2, 0x72, 0x03});                   // cmp edx, eax; jb in range
      b({0x8D, 0x50, 0xFF});                         // lea edx, [eax-1]
      b({0x8B, 0x04, 0x95}).abs(q + 8);              // mov eax, [answers + edx*4]
      b({0xFF, 0x05}).abs(q + 4);                    // inc dword [next]
      b({0xEB, 0x05});                               // jmp done
      return b({0xA1}).abs(kAnswers + 4 * id);       // fixed: mov eax, [answer]
    }
    // Copies the NUL-terminated text of stack argument `arg` (0 first) to `buffer`.
    Emit& copy_text(int arg, uint32_t buffer) {
      b({0x56, 0x57});                               // push esi; push edi
      b({0x8B, 0x74, 0x24, uint8_t(12 + 4 * arg)});  // mov esi, [esp+12+4arg]
      b({0xBF}).abs(buffer);                         // mov edi, buffer
      b({0x8A, 0x06, 0x88, 0x07, 0x46, 0x47});       // mov al, [esi]; mov [edi], al; inc esi; inc edi
      b({0x84, 0xC0, 0x75, 0xF6});                   // test al, al; jnz back
      return b({0x5F, 0x5E});                        // pop edi; pop esi
    }
    Emit& fld(uint32_t id) { return b({0xD9, 0x05}).abs(kFloats + 4 * id); }  // fld dword [float]
    Emit& jmp(uint32_t target) {
      b({0xE9});
      return d(target - (pc + 4));
    }
    Emit& ret(uint16_t bytes = 0) {
      if (bytes == 0) return b({0xC3});
      return b({0xC2, uint8_t(bytes), uint8_t(bytes >> 8)});
    }
  };

  // The enumeration routine: EnumDevices(GAMECTRL, callback, manager, attached only) on the
  // host root, after clearing the table it fills. With a call site, the routine jumps to its
  // body at `body` and back, so that the call returns exactly there.
  static void enumeration(Emit& e, uint32_t entry, uint32_t id, uint32_t call_site, uint32_t body) {
    e.org(entry);
    if (call_site) e.jmp(body).org(body);
    e.log(id, 1);
    e.b({0x56});                                       // push esi
    e.b({0x89, 0xCE});                                 // mov esi, ecx
    e.b({0xC7, 0x46, 0x04}).d(0);                      // mov dword [esi+4], 0 (slots filled)
    e.b({0xC7, 0x86}).d(0x4E4).d(0);                   // attached bytes 0..3
    e.b({0xC7, 0x86}).d(0x4E8).d(0);                   // 4..7
    e.b({0x66, 0xC7, 0x86}).d(0x4EC).b({0, 0});        // 8..9
    for (uint32_t s = 0; s < 10; ++s) e.b({0xC7, 0x86}).d(0x0C + 4 * s).d(0);  // interfaces
    e.b({0x6A, 0x01});                                 // push 1 (attached only)
    e.b({0x56});                                       // push esi (pvRef)
    e.b({0x68}).abs(kCallback);                        // push callback
    e.b({0x6A, 0x04});                                 // push 4 (GAMECTRL)
    e.b({0xA1}).abs(kDirectInput);                     // mov eax, [root]
    e.b({0x50});                                       // push eax
    e.b({0x8B, 0x00});                                 // mov eax, [eax]
    if (call_site) e.jmp(call_site - 3).org(call_site - 3);
    e.b({0xFF, 0x50, 0x10});                           // call [eax+0x10] (EnumDevices)
    e.b({0x5E});                                       // pop esi
    e.ret(4);
  }

  void build(Emit& e) {
    enumeration(e, kEnumRoutine, kEnum, kEnumCallSite, kEnumBody);
    enumeration(e, kOtherEnumRoutine, kOtherEnum, 0, 0);

    // Callback(lpddi, pvRef): slot n = the manager's count; GUID, attached byte, CreateDevice.
    e.org(kCallback);
    e.b({0x56, 0x57});                            // push esi; push edi
    e.b({0x8B, 0x74, 0x24, 0x10});                // mov esi, [esp+16] (manager)
    e.b({0x8B, 0x46, 0x04});                      // mov eax, [esi+4]
    e.b({0x83, 0xF8, 0x0A});                      // cmp eax, 10
    uint32_t jae = e.pc;
    e.b({0x73, 0x00});                            // jae done (patched)
    e.b({0x89, 0xC7});                            // mov edi, eax
    e.b({0xC1, 0xE7, 0x04});                      // shl edi, 4
    e.b({0x8D, 0xBC, 0x3E}).d(0x27E8);            // lea edi, [esi+edi+0x27E8]
    e.b({0x8B, 0x54, 0x24, 0x0C});                // mov edx, [esp+12] (lpddi)
    for (uint8_t k = 0; k < 4; ++k) {
      e.b({0x8B, 0x4A, uint8_t(4 + 4 * k)});      // mov ecx, [edx+4+4k]
      e.b({0x89, 0x4F, uint8_t(4 * k)});          // mov [edi+4k], ecx
    }
    e.b({0xC6, 0x84, 0x06}).d(0x4E4).b({0x01});   // mov byte [esi+eax+0x4E4], 1
    e.b({0x8D, 0x4C, 0x86, 0x0C});                // lea ecx, [esi+eax*4+0xC]
    e.b({0x6A, 0x00, 0x51, 0x57});                // push 0; push ecx; push edi
    e.b({0xA1}).abs(kDirectInput);                // mov eax, [root]
    e.b({0x50, 0x8B, 0x00});                      // push eax; mov eax, [eax]
    e.b({0xFF, 0x50, 0x0C});                      // call [eax+0xC] (CreateDevice)
    e.b({0xFF, 0x46, 0x04});                      // inc dword [esi+4]
    w_put8(e, jae + 1, uint8_t(e.pc - (jae + 2)));
    e.b({0xB8}).d(1);                             // mov eax, 1 (continue)
    e.b({0x5F, 0x5E});                            // pop edi; pop esi
    e.ret(8);

    // Binding write (row, slot, device, value), thiscall: stored into the object.
    e.org(0x6297A0).log(kBindWrite, 4);
    e.b({0x8B, 0x44, 0x24, 0x04, 0x6B, 0xC0, 0x30});  // eax = row * 48
    e.b({0x8B, 0x54, 0x24, 0x08, 0x6B, 0xD2, 0x0C});  // edx = slot * 12
    e.b({0x01, 0xD0, 0x01, 0xC8});                    // eax += edx + ecx
    e.b({0x8B, 0x54, 0x24, 0x0C, 0x89, 0x50, 0x04});  // [eax+4] = device
    e.b({0x8B, 0x54, 0x24, 0x10, 0x89, 0x50, 0x08});  // [eax+8] = value
    e.ret(16);

    // Row of an action (cdecl): the row table.
    e.org(0x619C40).log(kRowOfAction, 1);
    e.b({0x8B, 0x44, 0x24, 0x04});                // mov eax, [esp+4]
    e.b({0x8B, 0x04, 0x85}).abs(kRowTable);       // mov eax, [table + eax*4]
    e.ret();

    e.org(0x48DE40).log(kPartManager, 0).answer(kPartManager).ret();
    e.org(0x551ED0).log(kPadManager, 0).answer(kPadManager).ret();
    e.org(0x5D8920).log(kSingleton, 0).answer(kSingleton).ret();
    e.org(0x4654B0).log(kHeroActor, 1).answer(kHeroActor).ret();
    e.org(0x629630).log(kEvaluate, 1).fld(kEvaluate).ret(4);
    // Pad code evaluation (pad, code), thiscall: the code's float.
    e.org(0x627650).log(kPadCode, 2);
    e.b({0x8B, 0x44, 0x24, 0x08});                // mov eax, [esp+8]
    e.b({0xD9, 0x04, 0x85}).abs(kCodeFloats);     // fld dword [floats + eax*4]
    e.ret(8);
    // The retail action-value body (cdecl): its float, EAX = the array.
    e.org(0x61A4C0).log(kRetailBody, 4);
    e.b({0x8B, 0x44, 0x24, 0x08}).fld(kRetailBody).ret();

    // Virtual methods.
    uint32_t m = kMethods;
    auto method = [&](uint32_t) {
      e.org(m);
      m += 0x100;
      return e.pc;
    };
    uint32_t is_active = method(kIsActive);
    e.log(kIsActive, 1).b({0x8B, 0x54, 0x24, 0x04, 0x0F, 0xB6, 0x44, 0x11, 0x08}).ret(4);  // movzx eax, [ecx+edx+8]
    uint32_t add = method(kAdd);
    e.log(kAdd, 1).b({0x8B, 0x54, 0x24, 0x04, 0xC6, 0x44, 0x11, 0x08, 0x01}).ret(4);
    uint32_t remove = method(kRemove);
    e.log(kRemove, 1).b({0x8B, 0x54, 0x24, 0x04, 0xC6, 0x44, 0x11, 0x08, 0x00}).ret(4);
    uint32_t reconcile = method(kReconcile);
    e.log(kReconcile, 0).ret();
    uint32_t to_player = method(kSelectorToPlayer);
    e.log(kSelectorToPlayer, 1).answer(kSelectorToPlayer).ret(4);
    uint32_t count = method(kPlayerCount);
    e.log(kPlayerCount, 0).answer(kPlayerCount).ret();
    uint32_t object = method(kPlayerObject);
    e.log(kPlayerObject, 1).answer(kPlayerObject).ret(4);
    uint32_t down = method(kActionDown);
    e.log(kActionDown, 1).b({0x8B, 0x44, 0x24, 0x04, 0x0F, 0xB6, 0x80}).abs(kDownTable).ret(4);
    uint32_t own_start = method(kOwnStart);
    e.log(kOwnStart, 0).answer(kOwnStart).ret();
    uint32_t back = method(kBack);
    e.log(kBack, 0).answer(kBack).ret();
    uint32_t focus = method(kFocusItem);
    e.log(kFocusItem, 1).answer(kFocusItem).ret(4);
    uint32_t buttons = method(kPadButtons);
    e.log(kPadButtons, 0).answer(kPadButtons).ret();
    uint32_t active_menu = method(kActiveMenu);
    e.log(kActiveMenu, 0).answer(kActiveMenu).ret();
    uint32_t queue_command = method(kQueueCommand);
    e.log(kQueueCommand, 1).copy_text(0, kCommandText).answer(kQueueCommand).ret(4);
    uint32_t choose = method(kChooseOption);
    e.log(kChooseOption, 1).answer(kChooseOption).ret(4);
    // The campaign: a marker at the buffer's start and the call count just below the trailer.
    uint32_t serialise = method(kSerialise);
    e.log(kSerialise, 1).b({0x8B, 0x54, 0x24, 0x04});      // mov edx, [esp+4]
    e.b({0xC7, 0x02}).d(0x504D4143);                       // mov dword [edx], 'CAMP'
    e.b({0xA1}).abs(kCalls + 4 * kSerialise);              // mov eax, [calls]
    e.b({0x89, 0x82}).d(0x2FBFC);                          // mov [edx+0x2FBFC], eax
    e.answer(kSerialise).ret(4);
    if (m != kMethods + 0x100 * kPopFirstMethod) {
      fprintf(stderr, "look-alike: the popping methods do not start where pop_method expects\n");
      abort();
    }
    for (uint32_t bytes = 0; bytes <= 36; bytes += 4) {
      method(kPop0 + bytes / 4);
      e.log(kPop0 + bytes / 4, int(bytes / 4)).answer(kPop0 + bytes / 4).ret(uint16_t(bytes));
    }

    // The menus' routines (thiscall on the menu). The focused-item path calls the menu's
    // Start handler (slot 8) so that the call returns at 0x5BC08A.
    e.org(kMenuStartRoutine).log(kMenuStart, 0).answer(kMenuStart).ret();
    e.org(kFocusedStartCallerRoutine).log(kFocusedStartCaller, 0);
    e.b({0x8B, 0x01}).jmp(kFocusedStartReturn - 3).org(kFocusedStartReturn - 3);  // mov eax, [ecx]
    e.b({0xFF, 0x50, 0x20}).ret();                                                // call [eax+0x20]
    e.org(kOtherStartCallerRoutine).log(kOtherStartCaller, 0);
    e.b({0x8B, 0x01, 0xFF, 0x50, 0x20}).ret();  // mov eax, [ecx]; call [eax+0x20]
    e.org(kWorldMapRoutine).log(kWorldMap, 0).answer(kWorldMap).ret();
    e.org(kFindItemRoutine).log(kFindItem, 1).copy_text(0, kItemNameText).answer(kFindItem).ret(4);
    for (uint32_t vtable : kMenuClassVtables) {
      e.org(vtable + 0x04).abs(focus);
      e.org(vtable + 0x20).abs(vtable == kMenuMainVtable ? own_start : kMenuStartRoutine).abs(back);
    }

    // The front end's getters (cdecl, no arguments) and the session's thiscall routines.
    e.org(kConsoleRoutine).log(kConsole, 0).answer(kConsole).ret();
    e.org(kPopupRoutine).log(kPopupManager, 0).answer(kPopupManager).ret();
    e.org(kGameObjectRoutine).log(kGameObject, 0).answer(kGameObject).ret();
    e.org(kOnlineRoutine).log(kOnline, 0).answer(kOnline).ret();
    e.org(kLocalPlayerRoutine).log(kLocalPlayer, 0).answer(kLocalPlayer).ret();
    e.org(kResetHostRoutine).log(kResetHostInfo, 0).answer(kResetHostInfo).ret();

    // Objects and their vtables.
    e.org(kParticipation).abs(kParticipationVtable);
    e.org(kParticipationVtable + 16).abs(is_active).abs(add).abs(remove);
    e.org(kParticipationVtable + 104).abs(reconcile);
    e.org(kPads).abs(kPadsVtable).d(0).d(1).d(2).d(3);  // seats of the game's players 0..3
    e.org(kPads + 48).d(4).d(0);                        // four local controllers; current player 0
    e.org(kPadsVtable + 60).abs(to_player);
    e.org(kPadsVtable + 76).abs(object);
    e.org(kPadsVtable + 112).abs(count);
    e.org(kInputSingleton).abs(kInputSingletonVtable);
    e.org(kInputSingletonVtable + 0x138).abs(down);
    e.org(kInputSingletonVtable + 0x140).abs(buttons);
    e.org(kInputSingletonVtable + 0x210).abs(active_menu);
    e.org(kConsoleObject).abs(kConsoleVtable);
    e.org(kConsoleVtable + 0x1C).abs(queue_command);
    e.org(kPopups).abs(kPopupsVtable);
    e.org(kPopupsVtable + 0x34).abs(choose);
    e.org(kGameObjectAddress).abs(kGameObjectVtable);
    e.org(kGameObjectVtable + 0x208).abs(serialise);

    // Globals and answers.
    e.org(kWrapperGlobal).abs(kManager);
    e.org(kAnswers + 4 * kPartManager).abs(kParticipation);
    e.org(kAnswers + 4 * kPadManager).abs(kPads);
    e.org(kAnswers + 4 * kSingleton).abs(kInputSingleton);
    e.org(kAnswers + 4 * kPlayerCount).d(0);
    e.org(kAnswers + 4 * kConsole).abs(kConsoleObject);
    e.org(kAnswers + 4 * kPopupManager).abs(kPopups);
    e.org(kAnswers + 4 * kGameObject).abs(kGameObjectAddress);
    e.org(kAnswers + 4 * kOnline).abs(kOnlineObject);
    for (uint32_t a = 0; a < 52; ++a) e.org(kRowTable + 4 * a).d(a < 42 ? a : 0xFF);
    build_saves(e);

    // The bodies of the natively replaced routines (lookalike_replacements.h).
    lay_replacement_bodies(e.w);

    text_writer(e);

    // The label of a binding answers the text the test sets; the token resolver (cdecl,
    // token id) answers what the label routine gave it.
    e.org(kBindingLabelRoutine).log(kBindingLabel, 0).answer(kBindingLabel).ret();
    e.org(kTokenResolverRoutine).log(kTokenResolver, 1);
    e.b({0xE8}).d(kBindingLabelRoutine - (e.pc + 4));  // call the label routine
    e.ret();

    // The text lookup (cdecl) and the asset text reader (two stack arguments, popped); the
    // reader's ret sits at a fixed address so that a test can make it pop wrongly.
    e.org(kTextLookupRoutine).log(kTextLookup, 1).answer(kTextLookup).ret();
    e.org(kAssetReaderRoutine).log(kAssetReader, 2).answer(kAssetReader).jmp(kAssetReaderRet);
    e.org(kAssetReaderRet).ret(8);
    e.org(kTutorialCaller).b({0xE8}).d(kTextLookupRoutine - (e.pc + 4));
    e.ret();
    e.org(kPadNameRoutine).log(kPadControlName, 2).answer(kPadControlName).ret(8);
    e.org(kBindingRowRoutine).log(kBindingRowRead, 4).answer(kBindingRowRead).ret(16);
    build_cutscenes(e);  // lookalike_cutscenes.h
    build_hud(e);        // lookalike_hud.h
    build_lan(e);        // lookalike_lan.h
  }

  // The text writer 0x5EE780 (cdecl: string, writer) calls the glyph loop once per emitting
  // character (below 256, not tab or space) with that glyph's rectangle; the glyph loop
  // 0x5EE400 (thiscall, 4 floats) logs the rectangle it got and moves the batch's vertex
  // cursor by one quad.
  static void text_writer(Emit& e) {
    e.org(kTextWriterRoutine);
    e.b({0x53, 0x56, 0x57});                      // push ebx; push esi; push edi
    e.b({0x8B, 0x74, 0x24, 0x10});                // mov esi, [esp+16] (string)
    e.b({0x8B, 0x7C, 0x24, 0x14});                // mov edi, [esp+20] (writer)
    e.b({0x31, 0xDB});                            // xor ebx, ebx
    const uint32_t loop = e.pc;
    e.b({0x0F, 0xB7, 0x06});                      // movzx eax, word [esi]
    e.b({0x85, 0xC0});                            // test eax, eax
    const uint32_t to_done = e.pc;
    e.b({0x0F, 0x84}).d(0);                       // jz done (patched)
    e.b({0x83, 0xC6, 0x02});                      // add esi, 2
    e.b({0x3D}).d(0x100);                         // cmp eax, 256
    e.b({0x73, uint8_t(loop - (e.pc + 2))});      // jae loop
    e.b({0x83, 0xF8, 0x09});                      // cmp eax, 9
    e.b({0x74, uint8_t(loop - (e.pc + 2))});      // je loop
    e.b({0x83, 0xF8, 0x20});                      // cmp eax, 32
    e.b({0x74, uint8_t(loop - (e.pc + 2))});      // je loop
    for (uint32_t k : {12u, 8u, 4u, 0u}) e.b({0xFF, 0xB3}).abs(kPromptRects + k);  // push [ebx + rect + k]
    e.b({0x89, 0xF9});                            // mov ecx, edi
    e.b({0xE8}).d(kGlyphLoopRoutine - (e.pc + 4));  // call glyph loop
    e.b({0x83, 0xC3, 0x10});                      // add ebx, 16
    e.jmp(loop);
    e.w.put32(to_done + 2 - kLinkedBase, e.pc - (to_done + 6));
    e.b({0x5F, 0x5E, 0x5B});                      // pop edi; pop esi; pop ebx
    e.ret();

    e.org(kGlyphLoopRoutine);
    e.b({0x56});                                  // push esi
    e.b({0x8B, 0x01});                            // mov eax, [ecx] (the batch)
    e.b({0x8B, 0x50, 0x14});                      // mov edx, [eax+0x14] (vertex offset)
    e.b({0x83, 0x40, 0x14, 0x04});                // add dword [eax+0x14], 4
    e.b({0x8D, 0x14, 0x95}).abs(kPromptQuadLog);  // lea edx, [log + edx*4]
    for (uint8_t k = 0; k < 4; ++k) {
      e.b({0x8B, 0x74, 0x24, uint8_t(8 + 4 * k)});  // mov esi, [esp+8+4k]
      e.b({0x89, 0x72, uint8_t(4 * k)});            // mov [edx+4k], esi
    }
    e.b({0x5E});                                  // pop esi
    e.ret(16);

    e.org(kPromptWriter).abs(kTextBatch);
    e.org(kPromptWriter + 8).d(0xFF80C0E0u);
    e.org(kTextBatch + 4).d(kTextVertices);
    e.org(kTextBatch + 0x10).d(0);
    e.org(kTextBatch + 0x14).d(0);
    e.org(kTextBatch + 0x20).d(kTextFirstVertex);
    for (uint32_t k = 0; k < 64; ++k) {
      const float r[4] = {10.0f * float(k), 50.0f, 10.0f * float(k) + 10.0f, 68.0f};
      for (uint32_t i = 0; i < 4; ++i) {
        uint32_t bits;
        memcpy(&bits, &r[i], 4);
        e.org(kPromptRects + 16 * k + 4 * i).d(bits);
      }
    }
  }

  // The script scheduler's, event player's and conversation manager's routines
  // (lookalike_cutscenes.h).
  static void build_cutscenes(Emit& e);
  // The HUD, text and pacing routines (lookalike_hud.h).
  static void build_hud(Emit& e);
  // The routines that make a captured campaign the hosted save (lookalike_lan.h).
  static void build_lan(Emit& e);

  static void w_put8(Emit& e, uint32_t linked, uint8_t v) { e.w.put8(linked - kLinkedBase, v); }

  // The image's virtual form copied to its placement, its relocation directory applied, and
  // the module registered.
  void map(const fixture::PeWriter& w) {
    base_ = kLinkedBase + g_load_offset;
    const int rwx = kGuestProtRead | kGuestProtWrite | kGuestProtExec;
    if (guest_memory_map_fixed(base_, kImageSize, rwx) != 0) return;
    memcpy(g_guest_memory_base + base_, w.image.data(), kImageSize);
    // Walk the directory the writer made, as a loader does.
    {
      uint32_t at = kRelocations;
      for (;;) {
        uint32_t page, size;
        memcpy(&page, g_guest_memory_base + base_ + at, 4);
        memcpy(&size, g_guest_memory_base + base_ + at + 4, 4);
        if (size == 0) break;
        for (uint32_t k = 8; k < size; k += 2) {
          uint16_t entry;
          memcpy(&entry, g_guest_memory_base + base_ + at + k, 2);
          if ((entry >> 12) != 3) continue;
          uint32_t rva = page + (entry & 0xFFF), v;
          memcpy(&v, g_guest_memory_base + base_ + rva, 4);
          v += g_load_offset;
          memcpy(g_guest_memory_base + base_ + rva, &v, 4);
        }
        at += size;
      }
    }
    pristine_.assign(g_guest_memory_base + base_, g_guest_memory_base + base_ + kImageSize);
    module_base_ = base_;
    module_ = {"Vordo.exe", &module_base_, kLinkedBase, kImageSize, nullptr};
    x86_module_register(&module_);
  }

  std::vector<uint32_t> fixups_;
  std::vector<uint8_t> file_;
  std::vector<uint8_t> pristine_;
  Placement placement_;
  uint32_t base_ = 0;
  uint32_t module_base_ = 0;
  X86Module module_{};
};

}  // namespace inputfixture

#include "tools/input-fixture/lookalike_saves.h"
#include "tools/input-fixture/lookalike_cutscenes.h"
#include "tools/input-fixture/lookalike_hud.h"
#include "tools/input-fixture/lookalike_lan.h"
