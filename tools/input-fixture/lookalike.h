// A look-alike Vordo.exe for the input tests: an image written with the PE writer, linked
// at 0x400000 with a relocation directory, mapped in-process 1 MiB above its linked base and
// registered as "Vordo.exe", so that an address used without the load offset reads or calls
// nothing of it. It holds, at the game's linked addresses:
// - the controller enumeration routine 0x628E20, whose EnumDevices(GAMECTRL) call on the
//   host's IDirectInput8 returns at 0x628E57, and a callback that records each pad's
//   instance GUID, attached byte and device interface (CreateDevice) in the manager; a
//   second routine making the same call from another site;
// - stubs that log every call (id, ECX, arguments) into guest memory and answer fixed values
//   (floats by fld): the binding write 0x6297A0 (which also stores the binding), the row of
//   an action 0x619C40, the participation manager 0x48DE40 with its virtual methods (which
//   keep an active byte per player), the pad manager 0x551ED0 with its seat table and
//   methods, the binding evaluation 0x629630, the input singleton 0x5D8920, the pad code
//   evaluation 0x627650, the hero actor look-up 0x4654B0, and a body at 0x61A4C0;
// - the globals 0x668F40 (controller table), 0x66AC04, 0x66ABFC, 0x668C18, 0x70B814-0x70B820
//   and 0x72988C, and the manager, controller and manager objects.
// Addresses in this header are linked; `at()` moves them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu/guest_memory.h"
#include "guest/modules.h"
#include "tools/fixture-game/pe_writer.h"

namespace inputfixture {

inline constexpr uint32_t kLinkedBase = 0x400000;
inline constexpr uint32_t kLoadOffset = 0x100000;
inline constexpr uint32_t kImageSize = 0x360000;
inline constexpr uint32_t at(uint32_t linked) { return linked + kLoadOffset; }

// Stub ids in the call log.
enum Stub : uint32_t {
  kEnum = 1, kBindWrite, kRowOfAction, kPartManager, kPadManager, kEvaluate, kSingleton, kPadCode, kHeroActor,
  kRetailBody, kIsActive, kAdd, kRemove, kReconcile, kSelectorToPlayer, kPlayerCount, kPlayerObject, kActionDown,
  kOtherEnum, kStubCount
};

// Fixed routines and globals of the game.
inline constexpr uint32_t kEnumRoutine = 0x628E20, kEnumCallSite = 0x628E57;
inline constexpr uint32_t kControllerTable = 0x668F40, kGroup = 0x66AC04, kWrapperGlobal = 0x66ABFC,
                          kPromptLabel = 0x668C18, kFallbackHandle = 0x72988C;
inline constexpr uint32_t kHeroHandles = 0x70B814;
// The look-alike's own code and data.
inline constexpr uint32_t kCallback = 0x628F00, kEnumBody = 0x629100, kOtherEnumRoutine = 0x629300,
                          kMethods = 0x62A000;
inline constexpr uint32_t kManager = 0x680000;        // input manager = DirectInput wrapper
inline constexpr uint32_t kControllers = 0x6C0000;    // 16 controller objects, 0x800 apart
inline constexpr uint32_t kControllerStride = 0x800;
inline constexpr uint32_t kParticipation = 0x6D0000;  // vtable, then active bytes at +8
inline constexpr uint32_t kParticipationVtable = 0x6D0100;
inline constexpr uint32_t kPads = 0x6D1000;  // pad manager
inline constexpr uint32_t kPadsVtable = 0x6D1100;
inline constexpr uint32_t kInputSingleton = 0x6D2000;
inline constexpr uint32_t kInputSingletonVtable = 0x6D2100;
inline constexpr uint32_t kRowTable = 0x73E000;    // answer of 0x619C40 per action
inline constexpr uint32_t kCodeFloats = 0x73E100;  // answer of 0x627650 per code
inline constexpr uint32_t kDownTable = 0x73E300;   // action-down byte per action
inline constexpr uint32_t kLogCount = 0x73F000;
inline constexpr uint32_t kCalls = 0x73F100;    // calls per stub id
inline constexpr uint32_t kAnswers = 0x73F400;  // EAX per stub id
inline constexpr uint32_t kFloats = 0x73F600;   // float per stub id
inline constexpr uint32_t kDirectInput = 0x73F800;  // the host IDirectInput8 the routine enumerates
inline constexpr uint32_t kLog = 0x740000;
inline constexpr uint32_t kRelocations = 0x2000;  // RVA of the relocation directory
inline constexpr uint32_t kLogCapacity = 4096;  // entries of 32 bytes: id, ECX, four arguments

struct Call {
  uint32_t id, ecx, arg[4];
};

class LookAlike {
 public:
  // Maps and registers the image once per process; `reset()` restores its pristine data.
  static LookAlike& get() {
    static LookAlike* l = new LookAlike();
    return *l;
  }

  void reset() { memcpy(g_guest_memory_base + base_, pristine_.data(), pristine_.size()); }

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
  static void answer(Stub id, uint32_t eax) { set(kAnswers + 4 * id, eax); }
  static void answer_float(Stub id, float f) { set_float(kFloats + 4 * id, f); }
  static std::vector<Call> log(Stub id) {
    std::vector<Call> out;
    uint32_t n = word(kLogCount);
    for (uint32_t i = 0; i < n && i < kLogCapacity; ++i) {
      Call c;
      memcpy(&c, g_guest_memory_base + at(kLog + 32 * i), sizeof c);
      if (c.id == id) out.push_back(c);
    }
    return out;
  }
  static void clear_log() {
    set(kLogCount, 0);
    memset(g_guest_memory_base + at(kCalls), 0, 4 * kStubCount);
  }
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

 private:
  LookAlike() {
    fixture::PeWriter w(kLinkedBase, kImageSize, false);
    w.section(0x1000, kImageSize - 0x1000, kImageSize - 0x1000);
    Emit e{w, fixups_};
    build(e);
    w.relocations(kRelocations, fixups_);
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
    // Logs the call (id, ECX, the first `args` stack arguments) and counts it; EAX and EDX
    // are used, ECX is kept.
    Emit& log(uint32_t id, int args) {
      b({0xA1}).abs(kLogCount);                 // mov eax, [count]
      b({0x3D}).d(kLogCapacity);                // cmp eax, capacity
      b({0x73, uint8_t(23 + 7 * args)});        // jae past the entry
      b({0xC1, 0xE0, 0x05});                    // shl eax, 5
      b({0x05}).abs(kLog);                      // add eax, log
      b({0xC7, 0x00}).d(id);                    // mov dword [eax], id
      b({0x89, 0x48, 0x04});                    // mov [eax+4], ecx
      for (int i = 0; i < args; ++i) {
        b({0x8B, 0x54, 0x24, uint8_t(4 + 4 * i)});  // mov edx, [esp+4+4i]
        b({0x89, 0x50, uint8_t(8 + 4 * i)});        // mov [eax+8+4i], edx
      }
      b({0xFF, 0x05}).abs(kLogCount);           // inc dword [count]
      b({0xFF, 0x05}).abs(kCalls + 4 * id);     // inc dword [calls + 4 id]
      return *this;
    }
    Emit& answer(uint32_t id) { return b({0xA1}).abs(kAnswers + 4 * id); }     // mov eax, [answer]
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
    auto method = [&](uint32_t id) {
      e.org(m);
      m += 0x80;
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

    // Globals and answers.
    e.org(kWrapperGlobal).abs(kManager);
    e.org(kAnswers + 4 * kPartManager).abs(kParticipation);
    e.org(kAnswers + 4 * kPadManager).abs(kPads);
    e.org(kAnswers + 4 * kSingleton).abs(kInputSingleton);
    e.org(kAnswers + 4 * kPlayerCount).d(0);
    for (uint32_t a = 0; a < 52; ++a) e.org(kRowTable + 4 * a).d(a < 42 ? a : 0xFF);
  }

  static void w_put8(Emit& e, uint32_t linked, uint8_t v) { e.w.put8(linked - kLinkedBase, v); }

  // The image's virtual form copied 1 MiB above its linked base, its relocation directory
  // applied, and the module registered.
  void map(const fixture::PeWriter& w) {
    base_ = kLinkedBase + kLoadOffset;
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
          v += kLoadOffset;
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
  uint32_t base_ = 0;
  uint32_t module_base_ = 0;
  X86Module module_{};
};

}  // namespace inputfixture
