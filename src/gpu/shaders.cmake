# The renderer's draw and shadow programs: GLSL compiled to SPIR-V 1.0 at build time and
# embedded as uint32_t arrays (d3d8_fixed_vert_code and the rest) in generated headers
# that only src/gpu/shader_code.cpp includes.
find_program(VD_GLSLANG glslangValidator REQUIRED)
set(vd_gpu_shader_dir ${CMAKE_SOURCE_DIR}/src/gpu/shaders)
set(vd_gpu_shader_out ${CMAKE_BINARY_DIR}/gpu_shaders)
file(MAKE_DIRECTORY ${vd_gpu_shader_out})
set(vd_gpu_shader_includes ${vd_gpu_shader_dir}/vertex_stage.glsl ${vd_gpu_shader_dir}/vs11_core.glsl)
set(vd_gpu_shader_headers "")
foreach(pair d3d8_fixed.vert:d3d8_fixed_vert_code d3d8_fixed.frag:d3d8_fixed_frag_code
             d3d8_vs11.vert:d3d8_vs11_vert_code shadow_depth.vert:shadow_depth_vert_code
             shadow_depth.frag:shadow_depth_frag_code shadow_vs11.vert:shadow_vs11_vert_code)
  string(REPLACE ":" ";" parts ${pair})
  list(GET parts 0 src)
  list(GET parts 1 var)
  set(out ${vd_gpu_shader_out}/${var}.h)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${VD_GLSLANG} -V --target-env vulkan1.0 --quiet --vn ${var} -I${vd_gpu_shader_dir} -o ${out}
            ${vd_gpu_shader_dir}/${src}
    DEPENDS ${vd_gpu_shader_dir}/${src} ${vd_gpu_shader_includes}
    COMMENT "SPIR-V ${src}")
  list(APPEND vd_gpu_shader_headers ${out})
endforeach()
add_custom_target(vd_gpu_shaders DEPENDS ${vd_gpu_shader_headers})
add_dependencies(vd_gpu vd_gpu_shaders)
target_include_directories(vd_gpu PRIVATE ${vd_gpu_shader_out})
