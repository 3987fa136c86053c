# The d3d8 frames program (tools/fixture-programs/d3d8_frames.c, start-up case program_d3d8)
# run end to end: headless frame shots checked against the program's pixel table
# (D3d8Program.shots), the same shots from runs that asked for a window but have no display
# (D3d8Program.nodisplay), the end-of-run report's paragraphs once each and in order
# (D3d8Program.reports), a windowed run under Xvfb with the present luma probe
# (D3d8Program.luma), and a headless run with the draw diagnostics armed
# (D3d8Program.diagnostics), headless shots into /dev/full and a full tmpfs
# (D3d8Program.full_disk); the program cut short with its device alive
# (program_d3d8_live_exit) exits 200 times (D3d8Program.live_exit); textures of sides 2^30 to
# 2^32-1 asked for before the frames are refused at once (D3d8Program.huge_texture).
# The tests on lavapipe share the renderer tests' fixture, which draws with the GPU layer
# tests' shaders.
function(vd_d3d8_attach_shaders)
  file(GLOB tests ${CMAKE_SOURCE_DIR}/tests/d3d8/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    if(TARGET d3d8_${stem} AND TARGET vd_gpulayer_test_shaders)
      add_dependencies(d3d8_${stem} vd_gpulayer_test_shaders)
      target_include_directories(d3d8_${stem} PRIVATE ${CMAKE_BINARY_DIR}/gpulayer_shaders)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vd_d3d8_attach_shaders)

if(NOT TARGET startup_programs)
  return()
endif()
foreach(mode shots nodisplay reports luma diagnostics full_disk)
  add_test(NAME D3d8Program.${mode}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tools/fixture-programs/run_d3d8.sh ${mode} $<TARGET_FILE:vdnative>
            ${CMAKE_BINARY_DIR}/startup-cases/program_d3d8)
  set_tests_properties(D3d8Program.${mode} PROPERTIES TIMEOUT 90 SKIP_RETURN_CODE 77)
endforeach()

# Textures far too large refused under vdnative, the frames then drawn (D3d8Program.huge_texture).
add_test(NAME D3d8Program.huge_texture
  COMMAND bash ${CMAKE_SOURCE_DIR}/tools/fixture-programs/run_d3d8.sh huge_texture $<TARGET_FILE:vdnative>
          ${CMAKE_BINARY_DIR}/startup-cases/program_d3d8_huge_texture)
set_tests_properties(D3d8Program.huge_texture PROPERTIES TIMEOUT 90)

# The live-device exit repeated 200 times, 8 at a time (D3d8Program.live_exit).
add_test(NAME D3d8Program.live_exit
  COMMAND bash ${CMAKE_SOURCE_DIR}/tools/fixture-programs/run_d3d8.sh live_exit $<TARGET_FILE:vdnative>
          ${CMAKE_BINARY_DIR}/startup-cases/program_d3d8_live_exit 200)
set_tests_properties(D3d8Program.live_exit PROPERTIES TIMEOUT 900)
