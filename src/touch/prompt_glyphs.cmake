# The prompt atlas, drawn at build time by tools/prompt-atlas (on FreeType and a bold face
# of fonts-dejavu-core) into a source file the touch area compiles, with a picture of it in
# ui-shots/; and the key-label typeface copied into the build tree's UI resource folder under
# the name the labels load.
set(VD_KEY_FACE /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf)
add_executable(vd_prompt_atlas ${CMAKE_SOURCE_DIR}/tools/prompt-atlas/prompt_atlas.cpp)
target_link_libraries(vd_prompt_atlas PRIVATE PkgConfig::FREETYPE PkgConfig::SDL2 PkgConfig::SDL2_IMAGE)
set(vd_prompt_atlas_source ${CMAKE_BINARY_DIR}/prompt_atlas/prompt_atlas_pixels.cpp)
set(vd_prompt_atlas_png ${CMAKE_BINARY_DIR}/ui-shots/prompt-atlas.png)
add_custom_command(OUTPUT ${vd_prompt_atlas_source} ${vd_prompt_atlas_png}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/prompt_atlas ${CMAKE_BINARY_DIR}/ui-shots
  COMMAND vd_prompt_atlas ${VD_KEY_FACE} ${vd_prompt_atlas_source} ${vd_prompt_atlas_png}
  DEPENDS vd_prompt_atlas ${CMAKE_SOURCE_DIR}/tools/prompt-atlas/prompt_atlas.cpp ${VD_KEY_FACE}
  COMMENT "prompt atlas" VERBATIM)
target_sources(vd_touch PRIVATE ${vd_prompt_atlas_source})

set(vd_key_face_out ${CMAKE_BINARY_DIR}/ui/NotoSans-Bold-keys.ttf)
add_custom_command(OUTPUT ${vd_key_face_out}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/ui
  COMMAND ${CMAKE_COMMAND} -E copy ${VD_KEY_FACE} ${vd_key_face_out}
  DEPENDS ${VD_KEY_FACE} COMMENT "UI font NotoSans-Bold-keys.ttf" VERBATIM)
add_custom_target(vd_key_face ALL DEPENDS ${vd_key_face_out})
add_dependencies(vd_touch vd_key_face)
