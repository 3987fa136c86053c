# The d3d8 frames program (tools/fixture-programs/d3d8_frames.c, start-up case program_d3d8)
# run end to end: headless frame shots, and a windowed run under Xvfb with the present luma
# probe.
if(NOT TARGET startup_programs)
  return()
endif()
foreach(mode shots luma)
  add_test(NAME startup_program.d3d8_frames_${mode}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tools/fixture-programs/run_d3d8.sh ${mode} $<TARGET_FILE:vdnative>
            ${CMAKE_BINARY_DIR}/startup-cases/program_d3d8)
  set_tests_properties(startup_program.d3d8_frames_${mode} PROPERTIES TIMEOUT 90 SKIP_RETURN_CODE 77)
endforeach()
