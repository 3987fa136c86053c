# Benchmark of the log's hot paths (not a test): build with `ninja tarsel_log_bench`.
if(benchmark_FOUND)
  add_executable(tarsel_log_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/log_bench.cpp)
  target_link_libraries(tarsel_log_bench PRIVATE vd_tarsel benchmark::benchmark benchmark::benchmark_main)
endif()
