// The alternative visual-context renderer (--vk): a host class qvVkVisualContext in the
// engine's class registry whose 334-slot vtable in guest memory is seeded from the engine's
// qvDx8VisualContext, with every slot that touches the DirectX device removed and the
// lifecycle and frame slots answered here on the renderer's frame. The engine's abstract
// visual-context metas are rebound to it at the engine's first createInstance after they
// exist. It draws only clears and viewports, binds destinations and runs frame boundaries;
// every other slot the engine calls stops the run with its index (or, in permissive mode,
// returns 0). Slot bodies run on the guest thread that called them, under the guest lock.
#pragma once

#include <cstdint>

struct X86pCpu;
struct ZekClass;

inline constexpr int kQvvkSlots = 334;
inline constexpr int kQvvkDeviceSlotCount = 98;
inline constexpr int kQvvkSuperMaxArgs = 8;
inline constexpr uint32_t kQvvkInstanceSize = 0x558;

extern const int kQvvkDeviceSlots[kQvvkDeviceSlotCount];
// Stack arguments each slot's caller pushes; -1 where unknown.
extern const int8_t kQvvkSlotArgs[kQvvkSlots];

// Linked addresses in libQVGfx.dll (linked base 0x10000000).
namespace qvvk_linked {
inline constexpr uint32_t kVisualContextMeta = 0x10188BA0;
inline constexpr uint32_t kDxVisualContextMeta = 0x10189048;
inline constexpr uint32_t kDx8VisualContextMeta = 0x10189450;
inline constexpr uint32_t kDx8Vtable = 0x100DD0A0;
inline constexpr uint32_t kPureVirtual = 0x100CE258;
inline constexpr uint32_t kStatusOkPointer = 0x100CF4D4;
inline constexpr uint32_t kStatusFailPointer = 0x100CF4D0;
inline constexpr uint32_t kCurrentContext = 0x101895A8;
inline constexpr uint32_t kFrameCounter = 0x101895B0;
inline constexpr uint32_t kParentRegister = 0x10014A60;
inline constexpr uint32_t kParentMeta = 0x10009870;
inline constexpr uint32_t kUserInstantiate = 0x100247F0;
inline constexpr uint32_t kUserRelease = 0x1002C410;
inline constexpr uint32_t kSetNativeWindowHandle = 0x1002C970;
inline constexpr uint32_t kSetNativeDeviceHandle = 0x1002C9D0;
inline constexpr uint32_t kSetRenderDestinationSize = 0x1002AD40;
inline constexpr uint32_t kSetViewport = 0x1002EC70;
inline constexpr uint32_t kOpenBody = 0x1002FA60;
}  // namespace qvvk_linked

// Construction helpers userInstantiate runs, in order (the unnamed one twice).
struct QvvkHelper {
  uint32_t linked;
  const char* name;
};
inline constexpr int kQvvkHelperCount = 14;
extern const QvvkHelper kQvvkHelpers[kQvvkHelperCount];

// Offsets into the engine's visual-context object.
namespace qvvk_field {
inline constexpr uint32_t kProfiling = 0x3C;
inline constexpr uint32_t kCaps = 0x148;
inline constexpr uint32_t kPresent = 0x150;
inline constexpr uint32_t kPresent2 = 0x154;
inline constexpr uint32_t kSuppressEndDraw = 0x15C;
inline constexpr uint32_t kDestinationPool = 0x178;
inline constexpr uint32_t kCurrentDestination = 0x17C;
inline constexpr uint32_t kClearColor = 0x190;
inline constexpr uint32_t kClearDepth = 0x1A0;
inline constexpr uint32_t kClearStencil = 0x1A4;
inline constexpr uint32_t kViewport = 0x1A8;
inline constexpr uint32_t kViewportMinZ = 0x1B8;
inline constexpr uint32_t kViewportMaxZ = 0x1BC;
// The render-destination pool: its record array pointer, record size, kind word.
inline constexpr uint32_t kPoolArray = 16;
inline constexpr uint32_t kPoolRecordSize = 56;
inline constexpr uint32_t kPoolRecordKind = 28;
inline constexpr uint32_t kKindNotBindable = 2;
}  // namespace qvvk_field

// Arms the substitution on libQVCore's createInstance: 0 armed, 1 failed.
int qvvk_context_arm();
// The substitution itself: non-zero done (the trigger is disarmed), 0 not yet.
int qvvk_context_install();
void qvvk_slot(int slot, void (*body)(X86pCpu*), const char* slot_name);
void qvvk_install_lifecycle();
void qvvk_install_frame();

// Slot utilities.
float qvvk_argf(const X86pCpu* cpu, int index);
float qvvk_fieldf(uint32_t object, uint32_t offset);
uint32_t qvvk_status_ok();
uint32_t qvvk_status_fail();
void qvvk_ret_status(X86pCpu* cpu, uint32_t out, uint32_t status, int arg_count);
uint32_t qvvk_super(X86pCpu* cpu, uint32_t linked, int arg_count);

namespace vd::gpu {

// What the substitution's last frame calls passed on (what reached the frame).
struct QvvkFrameCalls {
  uint32_t clear_flags;
  float clear[4];
  float clear_depth;
  uint32_t clear_stencil;
  int32_t viewport[4];
  float min_z, max_z;
  uint32_t bound_target;
  uint32_t clears, viewports, binds;
};
const QvvkFrameCalls& qvvk_frame_calls();
// The host class record.
ZekClass* qvvk_class();
// Forgets the substitution's state and its one-time notices (tests only).
void qvvk_reset_for_tests();

}  // namespace vd::gpu

namespace vd::gpu {

inline constexpr char kQvvkClassName[] = "qvVkVisualContext";
inline constexpr char kQvvkGfxModule[] = "libQVGfx.dll";

// Page-tested guest access for the slots: an unreadable word reads as absent (ok false, 0).
uint32_t qvvk_load(uint32_t address, bool* ok = nullptr);
// A host store into guest memory, offered to the write watch first: 1 when it was made.
int qvvk_store(uint32_t address, uint32_t value);
// A linked libQVGfx address as loaded (0 when the module is not mapped).
uint32_t qvvk_gfx(uint32_t linked);
// The slots' messages given once per run.
enum QvvkOnce : int {
  kOnceDriverDatabase,
  kOnceWindowHandle,
  kOnceVideoMode,
  kOnceHelpersRan,
  kOnceFieldListing,
  kOnceOpenSetupAll,
  kOnceOpenCreateDevice,
  kOnceFrameProfiling,
  kOnceCount,
};
// True the first time only.
bool qvvk_first(QvvkOnce which);
QvvkFrameCalls& qvvk_frame_calls_mut();

}  // namespace vd::gpu
