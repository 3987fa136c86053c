# The portrait position reproduces the game's x87 bits: no contraction into fused operations,
# no fast-math reassociation in that file.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/touch/hud_hooks.cpp PROPERTIES COMPILE_OPTIONS
  "-ffp-contract=off;-fno-fast-math")
