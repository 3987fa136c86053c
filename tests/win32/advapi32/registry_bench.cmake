# Registry bulk-write benchmark: bench_registry (not part of all, not a test) builds
# registry_bench and runs it, printing "registry: 2000 writes in N s".
add_executable(registry_bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/win32/advapi32/bench/registry_bench.cpp)
target_include_directories(registry_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR})
target_link_libraries(registry_bench PRIVATE GTest::gtest)
vd_link_runtime(registry_bench)
target_compile_definitions(registry_bench PRIVATE VD_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VD_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_custom_target(bench_registry
  COMMAND registry_bench
  USES_TERMINAL
  COMMENT "2000 registry writes")
