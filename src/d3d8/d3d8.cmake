# The vertex-shader CPU executor must give the GPU interpreter's bits: no fused multiply-adds.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/d3d8/vs_execute.cpp PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
