# The console's tests decode its PNG replies with libpng, parse its JSON with nlohmann-json and
# take screenshots on the renderer tests' headless device.
find_package(PNG REQUIRED)
find_package(nlohmann_json REQUIRED)
function(vd_net_test_packages)
  file(GLOB tests ${CMAKE_SOURCE_DIR}/tests/net/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    if(TARGET net_${stem})
      target_link_libraries(net_${stem} PRIVATE PNG::PNG nlohmann_json::nlohmann_json)
      # Screenshots are taken on the renderer tests' headless device.
      if(TARGET vd_gpulayer_test_shaders)
        add_dependencies(net_${stem} vd_gpulayer_test_shaders)
        target_include_directories(net_${stem} PRIVATE ${CMAKE_BINARY_DIR}/gpulayer_shaders)
      endif()
    endif()
  endforeach()
  # The end-to-end runs start vdnative on the start-up cases.
  if(TARGET net_console_program_test AND TARGET startup_programs)
    add_dependencies(net_console_program_test startup_programs vdnative)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vd_net_test_packages)
