# The console routes end to end, on the key-waiting installation of the start-up cases.
add_test(NAME NetRoutesProgram.keys
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/net/run_routes_program.sh $<TARGET_FILE:vdnative>
          ${CMAKE_BINARY_DIR}/startup-cases/program_keys ${CMAKE_SOURCE_DIR}/tools/fixture-programs)
set_tests_properties(NetRoutesProgram.keys PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
