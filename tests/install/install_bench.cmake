# Extraction speed against unzip (not a test, not in `all`): `cmake --build build --target
# bench_install` builds and runs it.
add_executable(install_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/install_bench.cpp)
target_include_directories(install_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR})
target_compile_definitions(install_bench PRIVATE VD_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VD_BINARY_DIR="${CMAKE_BINARY_DIR}")
vd_link_runtime(install_bench)
add_custom_target(bench_install COMMAND install_bench DEPENDS install_bench USES_TERMINAL)
