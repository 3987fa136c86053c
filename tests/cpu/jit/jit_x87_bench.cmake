# x87 kernels of the recompiler benchmark: bench_jit_x87 (not a test) runs the integer
# benchmark's driver over a second native image built for the x87 alone.
if(benchmark_FOUND)
  set(VD_BENCH_X87_NATIVE ${CMAKE_BINARY_DIR}/bench_x87_native32)
  add_custom_command(
    OUTPUT ${VD_BENCH_X87_NATIVE}
    COMMAND gcc -m32 -O2 -march=i686 -mno-sse -mfpmath=387 -fno-math-errno -funsafe-math-optimizations -fno-pic
            -no-pie -static -fno-tree-loop-distribute-patterns -o ${VD_BENCH_X87_NATIVE}
            ${CMAKE_SOURCE_DIR}/tests/cpu/jit/bench/jit_x87_kernels.c
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/cpu/jit/bench/jit_x87_kernels.c ${CMAKE_SOURCE_DIR}/tests/cpu/jit/bench/kernel_driver.h
            ${CMAKE_SOURCE_DIR}/tests/cpu/jit/bench/kernel_wire.h ${CMAKE_SOURCE_DIR}/tests/cpu/snippet_runner32.h
    COMMENT "Building the native 32-bit x87 benchmark kernels")
  add_custom_target(bench_x87_native32_kernels DEPENDS ${VD_BENCH_X87_NATIVE})
  add_executable(bench_jit_x87 EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/cpu/jit/bench/jit_bench.cpp)
  add_dependencies(bench_jit_x87 bench_x87_native32_kernels)
  target_link_libraries(bench_jit_x87 PRIVATE vd_cpu_jit benchmark::benchmark)
  target_compile_definitions(bench_jit_x87 PRIVATE VD_BINARY_DIR="${CMAKE_BINARY_DIR}" VD_BENCH_NATIVE="bench_x87_native32")
endif()
