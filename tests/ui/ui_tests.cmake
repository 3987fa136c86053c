# The overlay's GPU tests build on the renderer tests' fixture, which draws with the GPU
# layer tests' shaders.
function(vd_ui_attach_shaders)
  file(GLOB tests ${CMAKE_SOURCE_DIR}/tests/ui/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    if(TARGET ui_${stem} AND TARGET vd_gpulayer_test_shaders)
      add_dependencies(ui_${stem} vd_gpulayer_test_shaders vd_ui_resources)
      target_include_directories(ui_${stem} PRIVATE ${CMAKE_BINARY_DIR}/gpulayer_shaders)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vd_ui_attach_shaders)

# The d3d8 frames program with the settings overlay opened at start-up, in a real window with
# Vulkan validation on.
if(TARGET startup_programs)
  add_test(NAME UiHostProgram.settings_open
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/ui/run_settings_open.sh $<TARGET_FILE:vdnative>
            ${CMAKE_BINARY_DIR}/startup-cases/program_d3d8)
  set_tests_properties(UiHostProgram.settings_open PROPERTIES TIMEOUT 90 SKIP_RETURN_CODE 77)
endif()
