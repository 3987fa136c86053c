# Test shaders: GLSL compiled to SPIR-V at build time and embedded as uint32_t arrays in
# one generated header, gpulayer_test_shaders.h, included by the GPU layer's tests.
find_program(VD_GLSLANG glslangValidator REQUIRED)
set(vd_gpulayer_shader_dir ${CMAKE_SOURCE_DIR}/tests/gpulayer/shaders)
set(vd_gpulayer_shader_out ${CMAKE_BINARY_DIR}/gpulayer_shaders)
file(MAKE_DIRECTORY ${vd_gpulayer_shader_out})
set(vd_gpulayer_shader_headers "")
foreach(src color.vert color.frag textured.vert textured.frag four.frag depth_write.frag)
  string(REPLACE "." "_" var ${src})
  set(out ${vd_gpulayer_shader_out}/${var}.h)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${VD_GLSLANG} -V --target-env vulkan1.0 --quiet --vn k_${var} -o ${out} ${vd_gpulayer_shader_dir}/${src}
    DEPENDS ${vd_gpulayer_shader_dir}/${src}
    COMMENT "SPIR-V ${src}")
  list(APPEND vd_gpulayer_shader_headers ${out})
endforeach()
set(all ${vd_gpulayer_shader_out}/gpulayer_test_shaders.h)
set(body "// Generated: the GPU layer tests' SPIR-V.\n#pragma once\n#include <cstdint>\n")
foreach(h IN LISTS vd_gpulayer_shader_headers)
  get_filename_component(name ${h} NAME)
  string(APPEND body "#include \"${name}\"\n")
endforeach()
file(GENERATE OUTPUT ${all} CONTENT "${body}")
add_custom_target(vd_gpulayer_test_shaders DEPENDS ${vd_gpulayer_shader_headers})

# The test executables are made after this file is read; hook them up at the end.
function(vd_gpulayer_attach_shaders)
  file(GLOB tests ${CMAKE_SOURCE_DIR}/tests/gpulayer/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    if(TARGET gpulayer_${stem})
      add_dependencies(gpulayer_${stem} vd_gpulayer_test_shaders)
      target_include_directories(gpulayer_${stem} PRIVATE ${vd_gpulayer_shader_out})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vd_gpulayer_attach_shaders)
