# Draw-road benchmark: bench_d3d8_draw (not a test; run it by hand on an idle machine, under a
# memory limit such as `ulimit -v 12000000`: the guest reservation alone takes 4 GB of address space).
if(TARGET GTest::gtest)
  add_executable(bench_d3d8_draw EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/d3d8/bench/d3d8_draw_bench.cpp)
  target_link_libraries(bench_d3d8_draw PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(bench_d3d8_draw PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR})
  target_compile_definitions(bench_d3d8_draw PRIVATE VD_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VD_BINARY_DIR="${CMAKE_BINARY_DIR}")
  vd_link_runtime(bench_d3d8_draw)
  # The renderer fixture draws with the GPU layer tests' shaders, made later in the configure.
  function(vd_d3d8_bench_attach_shaders)
    if(TARGET vd_gpulayer_test_shaders)
      add_dependencies(bench_d3d8_draw vd_gpulayer_test_shaders)
      target_include_directories(bench_d3d8_draw PRIVATE ${CMAKE_BINARY_DIR}/gpulayer_shaders)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vd_d3d8_bench_attach_shaders)
endif()
