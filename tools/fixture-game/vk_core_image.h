// The stand-in libQVCore.dll of the --vk renderer's tests and of the installation's `vk`
// case: linked at 0x10000000 with relocations. Its registration export fills the meta slot
// with the image's one meta object (unless the instance size is 0), keeps the vtable hook in
// the meta and calls the getClassMetaSafe hook back; its createInstance follows a rebound
// meta's resolver (meta+0x3C), answers 0 for a meta without a vtable hook, and otherwise
// builds the image's one object through that hook. It also exports libQVCore_ping (argument
// + 2), libQVCore_self_pointer and libQVCore_create_instance (createInstance under a name a C
// program can import), as the compiled fixture module does.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pe_writer.h"

namespace fixture::vkcore {

inline constexpr uint32_t kLinked = 0x10000000;
inline constexpr uint32_t kRegister = 0x1000, kParentRegister = 0x1100, kParentMeta = 0x1110, kCreate = 0x1200;
inline constexpr uint32_t kPing = 0x1300, kEntry = 0x1310;
inline constexpr uint32_t kExports = 0x2000, kRelocs = 0x2C00;
inline constexpr uint32_t kMeta = 0x3000, kSelfPointer = 0x3100, kSelfData = 0x3104;
inline constexpr uint32_t kObject = 0x4000;

inline const char kRegisterExport[] =
    "?qvZekRegister@Core@Qor@@YAPAV__internalFunctionList@12@_NPAPAVqvMetaObject@12@P6APAV312@XZP6APAV412@XZ3PBDHP6"
    "APAXXZP6AXXZ6PAP6AXXZ@Z";
inline const char kCreateExport[] = "?createInstance@qvMetaObject@Core@Qor@@QBEPAVqvObject@23@PAVqvMemoryPool@23@@Z";
inline const char kObjectRegisterExport[] = "?zekRegisterInternal@qvObject@Core@Qor@@SAPAV__internalFunctionList@23@XZ";
inline const char kObjectMetaExport[] = "?getClassMeta@qvObject@Core@Qor@@SAPAVqvMetaObject@23@XZ";

// image_size covers the addresses the host knows inside the real module; with_create false
// leaves createInstance unexported.
inline std::vector<uint8_t> image(uint32_t image_size, bool with_create) {
  PeWriter w(kLinked, image_size, true);
  std::vector<uint32_t> fixups;
  auto abs = [&](uint32_t at, uint32_t rva) {
    w.put32(at, kLinked + rva);
    fixups.push_back(at);
  };
  w.entry_rva = kEntry;
  w.put_bytes(kEntry, {0xB8, 1, 0, 0, 0, 0xC2, 0x0C, 0x00});
  w.put_bytes(kPing, {0x8B, 0x44, 0x24, 0x04, 0x83, 0xC0, 0x02, 0xC3});
  w.put_bytes(kRegister, {
                             0x8B, 0x44, 0x24, 0x08,  // mov eax,[esp+8]      meta slot
                             0x8B, 0x54, 0x24, 0x1C,  // mov edx,[esp+0x1c]   instance size
                             0x85, 0xD2,              // test edx,edx
                             0x74, 0x18,              // jz done              (size 0: declined)
                             0xB9, 0, 0, 0, 0,        // mov ecx,meta
                             0x89, 0x08,              // mov [eax],ecx
                             0x89, 0x51, 0x48,        // mov [ecx+0x48],edx
                             0x8B, 0x54, 0x24, 0x20,  // mov edx,[esp+0x20]   retrieveVTablePointer
                             0x89, 0x51, 0x14,        // mov [ecx+0x14],edx
                             0xFF, 0x54, 0x24, 0x14,  // call [esp+0x14]      getClassMetaSafe
                             0x89, 0x41, 0x10,        // mov [ecx+0x10],eax
                             0xC3,                    // done: ret
                         });
  abs(kRegister + 13, kMeta);
  w.put8(kParentRegister, 0xC3);
  w.put8(kParentMeta, 0xC3);
  w.put_bytes(kCreate, {
                           0x8B, 0x41, 0x3C,  // mov eax,[ecx+0x3c]   resolver of a rebound meta
                           0x85, 0xC0,        // test eax,eax
                           0x74, 0x04,        // jz own
                           0xFF, 0xD0,        // call eax
                           0x89, 0xC1,        // mov ecx,eax
                           0x8B, 0x51, 0x14,  // own: mov edx,[ecx+0x14]
                           0x31, 0xC0,        // xor eax,eax
                           0x85, 0xD2,        // test edx,edx
                           0x74, 0x0B,        // jz done              (no vtable hook: no object)
                           0xFF, 0xD2,        // call edx
                           0xBA, 0, 0, 0, 0,  // mov edx,object
                           0x89, 0x02,        // mov [edx],eax
                           0x89, 0xD0,        // mov eax,edx
                           0xC2, 0x04, 0x00,  // done: ret 4
                       });
  abs(kCreate + 23, kObject);
  w.put32(kSelfData, 0x200);
  abs(kSelfPointer, kSelfData);
  std::vector<std::pair<std::string, uint16_t>> named = {{kRegisterExport, 0},
                                                         {kObjectRegisterExport, 1},
                                                         {kObjectMetaExport, 2},
                                                         {"libQVCore_ping", 4},
                                                         {"libQVCore_self_pointer", 5},
                                                         {"libQVCore_create_instance", 3}};
  if (with_create) named.push_back({kCreateExport, 3});
  w.exports(kExports, "libQVCore.dll", {kRegister, kParentRegister, kParentMeta, kCreate, kPing, kSelfPointer},
            named);
  w.relocations(kRelocs, fixups);
  w.section(0x1000, image_size - 0x1000, 0x4000);
  return w.build();
}

}  // namespace fixture::vkcore
