# Recompiler benchmark: bench_jit (not a test; needs Google Benchmark and gcc -m32).
if(benchmark_FOUND)
  set(VD_BENCH_NATIVE ${CMAKE_BINARY_DIR}/bench_native32)
  add_custom_command(
    OUTPUT ${VD_BENCH_NATIVE}
    COMMAND gcc -m32 -O2 -march=i386 -mno-sse -fno-pic -no-pie -static -fno-bit-tests
            -fno-tree-loop-distribute-patterns -o ${VD_BENCH_NATIVE} ${CMAKE_SOURCE_DIR}/tests/cpu/jit/bench/jit_kernels.c
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/cpu/jit/bench/jit_kernels.c ${CMAKE_SOURCE_DIR}/tests/cpu/jit/bench/kernel_driver.h
            ${CMAKE_SOURCE_DIR}/tests/cpu/jit/bench/kernel_wire.h ${CMAKE_SOURCE_DIR}/tests/cpu/snippet_runner32.h
    COMMENT "Building the native 32-bit benchmark kernels")
  add_custom_target(bench_native32_kernels DEPENDS ${VD_BENCH_NATIVE})
  add_executable(bench_jit EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/cpu/jit/bench/jit_bench.cpp)
  add_dependencies(bench_jit bench_native32_kernels)
  target_link_libraries(bench_jit PRIVATE vd_cpu_jit benchmark::benchmark)
  target_compile_definitions(bench_jit PRIVATE VD_BINARY_DIR="${CMAKE_BINARY_DIR}" VD_BENCH_NATIVE="bench_native32")
endif()
