// The game's own routines and structures that the input layer reads and calls: every
// address is Vordo.exe's linked address (the executable is linked at 0x400000) and is moved
// by the module's load offset before use; every offset is into the game's object. Nested
// calls into the game run on a copy of the calling CPU record with the ESP its calling
// convention requires.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "cpu/cpu.h"

namespace vd::input::game {

inline constexpr const char* kModule = "Vordo.exe";

// Controller enumeration (the hot-plug routine) and the return site of its EnumDevices call.
inline constexpr uint32_t kEnumRoutine = 0x628E20;
inline constexpr uint32_t kEnumCallSite = 0x628E57;
// The input manager, the pvRef of the game's controller enumeration.
inline constexpr uint32_t kManagerInterfaces = 0x0C;  // ten u32 device interfaces
inline constexpr uint32_t kManagerAttached = 0x4E4;   // ten attached bytes
inline constexpr uint32_t kManagerGuids = 0x27E8;     // ten 16-byte instance GUIDs
inline constexpr uint32_t kManagerReadMask = 0x129CC;  // slots read in the last frame
inline constexpr int kGameSlots = 10;

// Controller objects and their binding tables.
inline constexpr uint32_t kControllerTable = 0x668F40;  // 16 controller object pointers
inline constexpr uint32_t kControllerCount = 16;
inline constexpr uint32_t kBindingObject = 0x18;       // controller + 0x18
inline constexpr uint32_t kBindingRows = 42;
inline constexpr uint32_t kBindingSlots = 4;
inline constexpr uint32_t kBindingRowBytes = 48;
inline constexpr uint32_t kBindingSlotBytes = 12;
inline constexpr uint32_t kBindingDevice = 4;  // within a slot
inline constexpr uint32_t kBindingValue = 8;
inline constexpr uint32_t kBindingWrite = 0x6297A0;  // thiscall (row, slot, device, value)
inline constexpr uint32_t kRowOfAction = 0x619C40;   // cdecl (action) -> row
inline constexpr uint32_t kActionCount = 52;

// Participation and the pad manager.
inline constexpr uint32_t kParticipationManager = 0x48DE40;  // cdecl () -> manager
inline constexpr uint32_t kPartIsActive = 16;               // vtable byte offsets
inline constexpr uint32_t kPartAdd = 20;
inline constexpr uint32_t kPartRemove = 24;
inline constexpr uint32_t kPartReconcile = 104;
inline constexpr uint32_t kPadManager = 0x551ED0;  // cdecl () -> pad manager
inline constexpr uint32_t kPadSeats = 4;           // i32 seats of players 0..3 at +4..+16
inline constexpr uint32_t kPadSeatRemote = 20;     // bytes +20..+23, 0 for a local controller
inline constexpr uint32_t kPadLocalCount = 48;
inline constexpr uint32_t kPadCurrentPlayer = 52;
inline constexpr uint32_t kPadSelectorToPlayer = 60;  // vtable: (selector) -> player index
inline constexpr uint32_t kPadPlayerObject = 76;      // vtable: (player) -> input object
inline constexpr uint32_t kPadPlayerCount = 112;      // vtable: () -> count
inline constexpr uint32_t kPlayerLogicalMask = 24;    // input object's vtable: () -> mask
inline constexpr uint32_t kPlayerPhysical = 764;      // 30 floats
inline constexpr uint32_t kPlayerPhysicalCount = 30;

// Stick axes and the input probe.
inline constexpr uint32_t kResolveAction = 0x61A4C0;   // cdecl, overridden
inline constexpr uint32_t kControllerGroup = 0x66AC04;  // int
inline constexpr uint32_t kBindingEvaluate = 0x629630;  // thiscall (h) -> float
inline constexpr uint32_t kInputSingleton = 0x5D8920;   // cdecl () -> singleton
inline constexpr uint32_t kActionDown = 0x138;          // singleton vtable: (action) -> byte
inline constexpr uint32_t kDirectInputWrapper = 0x66ABFC;  // address of the wrapper W
inline constexpr uint32_t kWrapperAnswerMask = 0x129CC;
inline constexpr uint32_t kWrapperButtons = 0x520;  // + 0x110 * device: 32 button bytes
inline constexpr uint32_t kWrapperBlock = 0x4F0;    // + 0x110 * device
inline constexpr uint32_t kWrapperDeviceStride = 0x110;
inline constexpr uint32_t kWrapperKeys = 0x25E4;    // 256 bytes
inline constexpr uint32_t kWrapperRegistered = 0x129C8;
inline constexpr uint32_t kWrapperControllers = 0x129D0;
inline constexpr uint32_t kPadCodeValue = 0x627650;  // thiscall on W (pad, code) -> float
inline constexpr uint32_t kPromptLabel = 0x668C18;
inline constexpr uint32_t kHeroHandles[5] = {0x70B814, 0x70B818, 0x70B81C, 0x70B820, 0x72988C};
inline constexpr uint32_t kHeroActor = 0x4654B0;  // cdecl (handle) -> actor

// The mapped address of a linked address of the game; 0 when the game is not mapped or the
// address lies outside it (the reason then goes into the buffer when one is given).
uint32_t mapped(uint32_t linked, char* reason = nullptr, size_t reason_size = 0);
inline bool game_mapped() { return mapped(kControllerTable) != 0; }

// Guarded reads of guest memory: false when any byte is unreadable.
bool read32(uint32_t address, uint32_t* out);
bool read8(uint32_t address, uint8_t* out);

// Nested calls on a copy of `cpu`: the arguments are stored below its ESP (last first), then
// the target runs through x86_guest_call_args. The copy is answered (EAX, x87 stack).
X86pCpu call_thiscall(const X86pCpu* cpu, uint32_t target, uint32_t self, std::initializer_list<uint32_t> args);
X86pCpu call_cdecl(const X86pCpu* cpu, uint32_t target, std::initializer_list<uint32_t> args);
// The float answer on the copy's x87 stack; a missing one is the x87 fault `reason`.
float st0(X86pCpu* copy, const char* reason);

}  // namespace vd::input::game
