# The selector probe armed on the d3d8 frames program (start-up case program_d3d8).
if(NOT TARGET startup_programs)
  return()
endif()
add_test(NAME startup_program.d3d8_frames_selector_probe
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/d3d8/selector_probe_program.sh $<TARGET_FILE:vdnative>
          ${CMAKE_BINARY_DIR}/startup-cases/program_d3d8)
set_tests_properties(startup_program.d3d8_frames_selector_probe PROPERTIES TIMEOUT 90)
