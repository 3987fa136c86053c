# Frame pacing and clock leaf benchmark: bench_presentation (not a test; built on request).
add_executable(bench_presentation EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/touch/bench/presentation_bench.cpp)
target_include_directories(bench_presentation PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_presentation PRIVATE GTest::gtest)
vd_link_runtime(bench_presentation)
target_compile_definitions(bench_presentation PRIVATE VD_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VD_BINARY_DIR="${CMAKE_BINARY_DIR}")
