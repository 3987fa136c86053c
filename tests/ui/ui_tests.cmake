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
