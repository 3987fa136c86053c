# Boundary benchmark: bench_engine_glue (not a test; needs Google Benchmark).
if(NOT DEFINED benchmark_FOUND)
  find_package(benchmark QUIET)
endif()
if(benchmark_FOUND)
  add_executable(bench_engine_glue EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/guest/bench/engine_glue_bench.cpp)
  target_link_libraries(bench_engine_glue PRIVATE benchmark::benchmark)
  vd_link_runtime(bench_engine_glue)
endif()
