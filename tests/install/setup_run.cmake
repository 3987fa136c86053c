# The first-run setup of a packaged product end to end (tests/install/run_setup.sh).
if(TARGET vd_close_window)
  add_test(NAME InstallSetupRun.close
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/run_setup.sh close $<TARGET_FILE:vdnative>
            $<TARGET_FILE:vd_close_window>)
  set_tests_properties(InstallSetupRun.close PROPERTIES TIMEOUT 150 SKIP_RETURN_CODE 77)
endif()
add_test(NAME InstallSetupRun.remembered
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/run_setup.sh remembered $<TARGET_FILE:vdnative>
          ${CMAKE_BINARY_DIR}/fixture-game)
set_tests_properties(InstallSetupRun.remembered PROPERTIES TIMEOUT 150)
