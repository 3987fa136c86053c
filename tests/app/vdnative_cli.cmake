# End-to-end checks of the vdnative binary's command line, .env handling and run log.
foreach(case bogus_option help unknown_set run_log rotation bad_env env_option)
  add_test(NAME vdnative_cli.${case}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/app/vdnative_cli.sh $<TARGET_FILE:vdnative> ${case})
  set_tests_properties(vdnative_cli.${case} PROPERTIES TIMEOUT 60)
endforeach()
add_test(NAME vdnative_cli.default_run_tree
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/app/vdnative_cli.sh $<TARGET_FILE:vdnative> default_run_tree
          ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/fixture-game)
set_tests_properties(vdnative_cli.default_run_tree PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77)
