# The console end to end: its start-up refusals and a served run (tests/net/control_cli.sh), on the keyboard
# program's installation.
if(NOT COMMAND vd_startup_case OR NOT DEFINED vd_sc_dir)
  return()
endif()
foreach(mode range in_use)
  add_test(NAME NetConsoleProgram.port_${mode}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/net/control_cli.sh ${mode} $<TARGET_FILE:vdnative> ${vd_sc_dir}/program_keys)
  set_tests_properties(NetConsoleProgram.port_${mode} PROPERTIES TIMEOUT 120)
endforeach()
add_test(NAME NetConsoleProgram.served
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/net/control_cli.sh served $<TARGET_FILE:vdnative> ${vd_sc_dir}/program_keys)
set_tests_properties(NetConsoleProgram.served PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
