# Vulkan create-info structs are initialised as `Info x{VK_STRUCTURE_TYPE_...}`, which
# value-initialises the remaining members on purpose.
target_compile_options(vd_gpulayer PRIVATE -Wno-missing-field-initializers)
