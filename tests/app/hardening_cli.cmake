# End-to-end checks of what a user meets around the run: files the host opens that are not
# regular files or never end, a closed output pipe, SIGUSR1, bad runtime values, a stop
# without a run log, and a clean run of the look-alike installation that logs no error.
foreach(case clean_run special_files endless_config closed_pipe sigusr1 bad_values stop_without_run_log d3d8_armed)
  add_test(NAME hardening_cli.${case}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/app/hardening_cli.sh $<TARGET_FILE:vdnative> ${case}
            ${CMAKE_BINARY_DIR}/fixture-game ${CMAKE_BINARY_DIR}/startup-cases $<TARGET_FILE:fault_interrupt_launch>)
  set_tests_properties(hardening_cli.${case} PROPERTIES TIMEOUT 90 SKIP_RETURN_CODE 77)
endforeach()
