# End-to-end runs of the display settings: the seed on the look-alike installation, and the
# d3d8 frames program photographed on a 1920x1080 Xvfb screen in each window mode.
add_test(NAME DisplaySeedRun.publishes_then_keeps
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/touch/run_display_seed.sh $<TARGET_FILE:vdnative> ${VD_FIXTURE_GAME_DIR})
set_tests_properties(DisplaySeedRun.publishes_then_keeps PROPERTIES TIMEOUT 150)
if(TARGET startup_programs)
  set(vd_window_cases
    "windowed|windowed|1280|720|1280|720|80,360|280,120|"
    "borderless|borderless|1920|1080|1920|1080|120,540|420,180|"
    "fullscreen_1080p|fullscreen|1920|1080|1920|1080|120,540|420,180|"
    "fullscreen_720p|fullscreen|1280|720|320|240|-|-|(display has no 1280x720 exclusive mode)")
  foreach(c IN LISTS vd_window_cases)
    string(REPLACE "|" ";" f "${c}")
    list(GET f 0 name)
    list(SUBLIST f 1 -1 args)
    add_test(NAME WindowModesRun.${name}
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/touch/run_window_modes.sh $<TARGET_FILE:vdnative>
              ${CMAKE_BINARY_DIR}/startup-cases/program_d3d8 ${args})
    set_tests_properties(WindowModesRun.${name} PROPERTIES TIMEOUT 90 SKIP_RETURN_CODE 77)
  endforeach()
endif()

# The in-process frames draw with the GPU layer tests' shaders.
function(vd_touch_display_frames_shaders)
  if(TARGET touch_display_frames_test AND TARGET vd_gpulayer_test_shaders)
    add_dependencies(touch_display_frames_test vd_gpulayer_test_shaders)
    target_include_directories(touch_display_frames_test PRIVATE ${CMAKE_BINARY_DIR}/gpulayer_shaders)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vd_touch_display_frames_shaders)
