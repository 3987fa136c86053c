# The console's benchmark: bench_control (built on request, not a test).
add_executable(bench_control EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/net/bench/control_bench.cpp)
target_include_directories(bench_control PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/net ${CMAKE_SOURCE_DIR})
vd_link_runtime(bench_control)
