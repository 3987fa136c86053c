# ./run.sh without building: what it configures and builds, its last line and its status
# (tests/app/run_sh_test.sh).
add_test(NAME run_sh.first_start
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run_sh_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(run_sh.first_start PROPERTIES TIMEOUT 180)
