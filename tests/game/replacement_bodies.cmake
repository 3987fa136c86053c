# The look-alike bodies of the natively replaced engine routines, written once for the mingw
# assembler in tools/fixture-game/*_bodies.S: each is assembled and its .text kept as a flat
# binary in ${CMAKE_BINARY_DIR}/replacement-bodies, which the game tests, the benchmark and the
# start-up case's module writer lay into their look-alike images.
set(VD_REPLACEMENT_BODIES_DIR ${CMAKE_BINARY_DIR}/replacement-bodies)
find_program(VD_MINGW_OBJCOPY i686-w64-mingw32-objcopy)
set(vd_rb_outputs "")
if(VD_MINGW_GCC AND VD_MINGW_OBJCOPY)
  foreach(body qvsg qvmath qvgfx vordo)
    set(src ${CMAKE_SOURCE_DIR}/tools/fixture-game/${body}_bodies.S)
    set(obj ${VD_REPLACEMENT_BODIES_DIR}/${body}_bodies.o)
    set(bin ${VD_REPLACEMENT_BODIES_DIR}/${body}_bodies.bin)
    add_custom_command(OUTPUT ${bin}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VD_REPLACEMENT_BODIES_DIR}
      COMMAND ${VD_MINGW_GCC} -c ${src} -o ${obj}
      COMMAND ${VD_MINGW_OBJCOPY} -O binary -j .text ${obj} ${bin}
      DEPENDS ${src} ${CMAKE_SOURCE_DIR}/tools/fixture-game/qvmath_skin_bodies.S
      COMMENT "look-alike bodies ${body}" VERBATIM)
    list(APPEND vd_rb_outputs ${bin})
  endforeach()
else()
  message(WARNING "i686-w64-mingw32-gcc or -objcopy is missing: the replacement bodies are not built and "
                  "the replacement tests will fail")
endif()
add_custom_target(replacement_bodies ALL DEPENDS ${vd_rb_outputs})

function(vd_replacement_bodies_deps)
  foreach(t game_box_cull_test game_skin_matrix_test game_device_check_test game_attr_stack_test game_vertex_test game_audio_test game_replacements_verify_test bench_replacements)
    if(TARGET ${t})
      add_dependencies(${t} replacement_bodies)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL vd_replacement_bodies_deps)
