# The overlay's shaders (GLSL to SPIR-V at build time, embedded as uint32_t arrays in
# generated headers that only src/ui/ui_shaders.cpp includes), and the UI resource folder of
# the build tree: ui/ from the source tree plus the Lato faces of fonts-lato under the names
# the overlay loads. That folder is the compiled-in default of VD_UI_RESOURCE_DIR.
find_program(VD_GLSLANG glslangValidator REQUIRED)
set(vd_ui_shader_dir ${CMAKE_SOURCE_DIR}/src/ui/shaders)
set(vd_ui_shader_out ${CMAKE_BINARY_DIR}/ui_shaders)
file(MAKE_DIRECTORY ${vd_ui_shader_out})
set(vd_ui_shader_headers "")
foreach(pair ui.vert:ui_vert_code ui_colour.frag:ui_colour_frag_code ui_texture.frag:ui_texture_frag_code)
  string(REPLACE ":" ";" parts ${pair})
  list(GET parts 0 src)
  list(GET parts 1 var)
  set(out ${vd_ui_shader_out}/${var}.h)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${VD_GLSLANG} -V --target-env vulkan1.0 --quiet --vn ${var} -o ${out} ${vd_ui_shader_dir}/${src}
    DEPENDS ${vd_ui_shader_dir}/${src}
    COMMENT "SPIR-V ${src}")
  list(APPEND vd_ui_shader_headers ${out})
endforeach()
add_custom_target(vd_ui_shaders DEPENDS ${vd_ui_shader_headers})
add_dependencies(vd_ui vd_ui_shaders)
target_include_directories(vd_ui PRIVATE ${vd_ui_shader_out})

set(VD_UI_RESOURCE_OUT ${CMAKE_BINARY_DIR}/ui)
set(VD_LATO_DIR /usr/share/fonts/truetype/lato)
file(GLOB vd_ui_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/*)
set(vd_ui_outputs "")
foreach(f IN LISTS vd_ui_sources)
  get_filename_component(name ${f} NAME)
  add_custom_command(OUTPUT ${VD_UI_RESOURCE_OUT}/${name}
    COMMAND ${CMAKE_COMMAND} -E copy ${f} ${VD_UI_RESOURCE_OUT}/${name}
    DEPENDS ${f} COMMENT "UI resource ${name}" VERBATIM)
  list(APPEND vd_ui_outputs ${VD_UI_RESOURCE_OUT}/${name})
endforeach()
foreach(pair Lato-Regular.ttf:LatoLatin-Regular.ttf Lato-Bold.ttf:LatoLatin-Bold.ttf)
  string(REPLACE ":" ";" parts ${pair})
  list(GET parts 0 from)
  list(GET parts 1 to)
  add_custom_command(OUTPUT ${VD_UI_RESOURCE_OUT}/${to}
    COMMAND ${CMAKE_COMMAND} -E copy ${VD_LATO_DIR}/${from} ${VD_UI_RESOURCE_OUT}/${to}
    DEPENDS ${VD_LATO_DIR}/${from} COMMENT "UI font ${to}" VERBATIM)
  list(APPEND vd_ui_outputs ${VD_UI_RESOURCE_OUT}/${to})
endforeach()
add_custom_target(vd_ui_resources ALL DEPENDS ${vd_ui_outputs})
add_dependencies(vd_ui vd_ui_resources)
target_compile_definitions(vd_ui PRIVATE VD_UI_DEFAULT_RESOURCE_DIR="${VD_UI_RESOURCE_OUT}")
