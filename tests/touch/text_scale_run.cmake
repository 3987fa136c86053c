# The text scale's report at the end of an interrupted run of the window program.
if(NOT COMMAND vd_startup_case)
  return()
endif()
add_test(NAME TextScaleRun.interrupted_window_program
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/touch/run_text_scale.sh $<TARGET_FILE:vdnative>
          ${CMAKE_BINARY_DIR}/startup-cases/program_window)
set_tests_properties(TextScaleRun.interrupted_window_program PROPERTIES TIMEOUT 120)
