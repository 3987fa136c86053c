// The engine's file search path override (libQVCore's set-search-path-from-registry): the
// engine's own routine runs, then its search path is pointed at the virtual install root
// "C:\" and checked; an engine that cannot be configured stops the run.
#pragma once
#include <cstdint>

struct X86pCpu;

// The virtual install root.
extern const char g_install_drive[];

inline constexpr uint32_t kSearchPathLinkedBase = 0x10000000;
inline constexpr uint32_t kSearchPathFromRegistry = 0x10031540;  // linked address of the overridden routine
inline constexpr uint32_t kSearchPathSetterOffset = 0x31480;     // cdecl, one argument: the path text
inline constexpr uint32_t kSearchPathGetterOffset = 0x315D0;     // no argument: the engine's copy

// The override body.
void vd_override_set_search_path_from_registry(X86pCpu* cpu);

namespace vd::native {
// Everything after the engine's own routine ran: the setter and getter on copies of the
// record, then the check; a failure stops the run.
void search_path_configure(const X86pCpu* cpu);
}  // namespace vd::native
