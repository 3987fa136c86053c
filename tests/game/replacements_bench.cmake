# The native replacements against the game's bodies: bench_replacements (not a test; needs
# Google Benchmark; built on request).
if(NOT DEFINED benchmark_FOUND)
  find_package(benchmark QUIET)
endif()
if(benchmark_FOUND)
  add_executable(bench_replacements EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/game/bench/replacements_bench.cpp)
  target_include_directories(bench_replacements PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR})
  target_link_libraries(bench_replacements PRIVATE benchmark::benchmark GTest::gtest)
  vd_link_runtime(bench_replacements)
  target_compile_definitions(bench_replacements PRIVATE VD_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                        VD_BINARY_DIR="${CMAKE_BINARY_DIR}")
endif()
