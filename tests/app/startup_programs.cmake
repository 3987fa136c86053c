# Fixture programs run end to end under vdnative: installations whose Vordo.exe is one of
# the programs in tools/fixture-programs, each in ${CMAKE_BINARY_DIR}/startup-cases/<case>:
#   program_udp     sends itself a UDP datagram on 127.0.0.1 through WS2_32 (by ordinal)
#   program_window  makes its window and runs a PeekMessage loop until WM_QUIT
#   program_dinput  walks both DirectInput roots and reads a pad at rest
#   program_tone    plays a looping 440 Hz DirectSound buffer (run by tests/audio)
#   program_keys    reads the DirectInput keyboard until Return and then Escape are down
#   program_movie   plays the generated movie.sfd through libKanReel.dll's movie routines
#                   and calls the decoder rendezvous with a suspended thread of its own
#   program_movie_jump  the same on a movie whose timestamps jump (it must still end)
#   program_code_writes  writes code after it ran (stores, a patch, memcpy, ReadFile) and runs it again
#   program_stack_main, program_stack_thread  recurse without end on the main / a created thread
#   program_d3d8    runs five frames of five draws on the host Direct3D 8 (run by tests/d3d8)
#   program_frames  clears and presents 160x120 frames, reading the keyboard each frame, until
#                   Escape reads down (run by tests/net through the control console)
#   program_env     reads, sets and removes variables of its own environment (VD_SHOT
#                   among them), then presents three frames on the host Direct3D 8
#   program_wild_jumps  sends control to unmapped addresses, a released page or random bytes
#   program_d3d8_live_exit  two of those frames, then ExitProcess(0) with the device alive (tests/d3d8)
#   program_d3d8_huge_texture  asks for textures of sides 2^30..2^32-1 first, then two frames (tests/d3d8)
#   program_open_fifo  opens FIFOs in its installation and on S:\ (CreateFileA, fopen, a movie load)
# The window test closes the window from outside with a small X11 client (close_window)
# under Xvfb, and skips where there is no Xvfb and no X display.
if(NOT COMMAND vd_startup_case)
  return()
endif()

set(vd_fp_src ${CMAKE_SOURCE_DIR}/tools/fixture-programs)
set(vd_fp_work ${CMAKE_BINARY_DIR}/fixture-programs)
set(vd_fp_runner ${vd_fp_src}/run_program.sh)

# Import libraries of the host DLLs the programs call.
foreach(dll KERNEL32 USER32 WS2_32 DINPUT DINPUT8 MSVCR71 DSOUND d3d8)
  set(lib ${vd_fp_work}/lib${dll}.a)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${vd_fp_work}
    COMMAND ${VD_MINGW_DLLTOOL} -k -d ${vd_fp_src}/imports/${dll}.def -l ${lib}
    DEPENDS ${vd_fp_src}/imports/${dll}.def
    COMMENT "fixture program import library ${dll}" VERBATIM)
  set(vd_fp_lib_${dll} ${lib})
endforeach()

# vd_fixture_program(CASE SOURCE DLL...): SOURCE linked as the case installation's Vordo.exe
# against the named host DLLs' import libraries.
set(vd_fp_stamps "")
function(vd_fixture_program name source)
  set(exe ${vd_fp_work}/${name}.exe)
  set(libs "")
  foreach(dll IN LISTS ARGN)
    list(APPEND libs ${vd_fp_lib_${dll}})
  endforeach()
  add_custom_command(OUTPUT ${exe}
    COMMAND ${VD_MINGW_GCC} ${vd_fx_cflags} -I${vd_fp_src} -c ${vd_fp_src}/${source}
            -o ${vd_fp_work}/${name}.o
    COMMAND ${VD_MINGW_GCC} ${vd_fx_exe_ldflags} -o ${exe} ${vd_fp_work}/${name}.o ${libs}
    DEPENDS ${vd_fp_src}/${source} ${vd_fp_src}/programs.h ${vd_fp_src}/deep_recursion.h
            ${vd_fp_src}/d3d8_com.h ${vd_fp_src}/user32_window.h ${libs}
    COMMENT "fixture program ${name}" VERBATIM)
  vd_startup_case(${name} Vordo.exe ${CMAKE_COMMAND} -E copy ${exe} ${vd_sc_dir}/${name}/Vordo.exe)
  # The case's rule knows only the installation's inputs: the program is one more.
  add_custom_command(OUTPUT ${vd_sc_dir}/${name}/.made APPEND DEPENDS ${exe})
  set(vd_fp_stamps ${vd_fp_stamps} ${vd_sc_dir}/${name}/.made PARENT_SCOPE)
endfunction()

vd_fixture_program(program_udp udp_self.c KERNEL32 WS2_32)
vd_fixture_program(program_window window_loop.c KERNEL32 USER32)
vd_fixture_program(program_dinput dinput_probe.c KERNEL32 DINPUT DINPUT8)
vd_fixture_program(program_tone tone.c KERNEL32 MSVCR71 DSOUND)
vd_fixture_program(program_keys keys_wait.c KERNEL32 DINPUT8)
vd_fixture_program(program_movie movie.c KERNEL32 MSVCR71)
# Its installation holds the generated 2 s, 320x240 movie.
add_custom_command(OUTPUT ${vd_sc_dir}/program_movie/.made APPEND
  COMMAND ${CMAKE_COMMAND} -E copy ${VD_MOVIE_DIR}/movie.sfd ${vd_sc_dir}/program_movie/movie.sfd
  DEPENDS ${VD_MOVIE_DIR}/movie.sfd)
# The same program on a movie whose timestamps jump 1000 s ahead halfway.
vd_fixture_program(program_movie_jump movie.c KERNEL32 MSVCR71)
add_custom_command(OUTPUT ${vd_sc_dir}/program_movie_jump/.made APPEND
  COMMAND ${CMAKE_COMMAND} -E copy ${VD_MOVIE_DIR}/moviejump.sfd ${vd_sc_dir}/program_movie_jump/movie.sfd
  DEPENDS ${VD_MOVIE_DIR}/moviejump.sfd)
vd_fixture_program(program_code_writes code_writes.c KERNEL32 MSVCR71)
vd_fixture_program(program_open_fifo open_fifo.c KERNEL32 MSVCR71)
vd_fixture_program(program_stack_main stack_main.c KERNEL32)
vd_fixture_program(program_stack_thread stack_thread.c KERNEL32 MSVCR71)
vd_fixture_program(program_d3d8 d3d8_frames.c KERNEL32 USER32 d3d8)
vd_fixture_program(program_frames frames_until_escape.c KERNEL32 USER32 DINPUT8 d3d8)
vd_fixture_program(program_env env_probe.c KERNEL32 USER32 MSVCR71 d3d8)
vd_fixture_program(program_wild_jumps wild_jumps.c KERNEL32)
vd_fixture_program(program_d3d8_live_exit d3d8_live_exit.c KERNEL32 USER32 d3d8)
add_custom_command(OUTPUT ${vd_fp_work}/program_d3d8_live_exit.exe APPEND DEPENDS ${vd_fp_src}/d3d8_frames.c)
vd_fixture_program(program_d3d8_huge_texture d3d8_huge_texture.c KERNEL32 USER32 d3d8)
add_custom_command(OUTPUT ${vd_fp_work}/program_d3d8_huge_texture.exe APPEND DEPENDS ${vd_fp_src}/d3d8_frames.c)
# The natively replaced engine routines against their look-alike bodies: the case's
# libQVSg.dll is written by a host tool around the assembled bodies (tests/game/replacement_bodies.cmake).
add_executable(vd_make_replacement_modules ${CMAKE_SOURCE_DIR}/tools/fixture-game/make_replacement_modules.cpp)
# Its Vordo.exe carries the look-alike Vordo.exe bodies in its pad, at their linked addresses.
add_executable(vd_place_replacement_bodies ${CMAKE_SOURCE_DIR}/tools/fixture-game/place_replacement_bodies.cpp)
target_include_directories(vd_place_replacement_bodies PRIVATE ${CMAKE_SOURCE_DIR})
vd_fixture_program(replacements replacements.c KERNEL32 DSOUND)
add_custom_command(OUTPUT ${vd_sc_dir}/replacements/.made APPEND
  COMMAND vd_make_replacement_modules ${vd_sc_dir}/replacements ${CMAKE_BINARY_DIR}/replacement-bodies
  COMMAND vd_place_replacement_bodies ${vd_sc_dir}/replacements/Vordo.exe
          ${CMAKE_BINARY_DIR}/replacement-bodies/vordo_bodies.bin
  DEPENDS vd_make_replacement_modules ${CMAKE_SOURCE_DIR}/tools/fixture-game/make_replacement_modules.cpp
          vd_place_replacement_bodies ${CMAKE_BINARY_DIR}/replacement-bodies/vordo_bodies.bin
          ${CMAKE_BINARY_DIR}/replacement-bodies/qvsg_bodies.bin ${CMAKE_BINARY_DIR}/replacement-bodies/qvmath_bodies.bin
          ${CMAKE_BINARY_DIR}/replacement-bodies/qvgfx_bodies.bin)

set(vd_fp_targets "")
find_package(X11 QUIET)
if(X11_FOUND)
  add_executable(vd_close_window ${vd_fp_src}/close_window.c)
  target_include_directories(vd_close_window PRIVATE ${X11_INCLUDE_DIR})
  target_link_libraries(vd_close_window PRIVATE ${X11_LIBRARIES})
  # --tap clicks through XTest (package libxtst-dev).
  if(X11_XTest_FOUND)
    target_include_directories(vd_close_window PRIVATE ${X11_XTest_INCLUDE_PATH})
    target_link_libraries(vd_close_window PRIVATE ${X11_XTest_LIB})
  else()
    message(WARNING "XTest development files are missing (package libxtst-dev): vd_close_window cannot build")
  endif()
  list(APPEND vd_fp_targets vd_close_window)
else()
  message(WARNING "Xlib development files are missing (package libx11-dev): the window program test skips")
endif()

add_custom_target(startup_programs ALL DEPENDS ${vd_fp_stamps})
add_dependencies(startup_programs fixture_game startup_cases vdnative ${vd_fp_targets})

add_test(NAME startup_program.udp_self
  COMMAND bash ${vd_fp_runner} udp $<TARGET_FILE:vdnative> ${vd_sc_dir}/program_udp)
set_tests_properties(startup_program.udp_self PROPERTIES TIMEOUT 60)
add_test(NAME startup_program.code_writes
  COMMAND bash ${vd_fp_runner} code_writes $<TARGET_FILE:vdnative> ${vd_sc_dir}/program_code_writes)
set_tests_properties(startup_program.code_writes PROPERTIES TIMEOUT 60)
add_test(NAME startup_program.open_fifo
  COMMAND bash ${vd_fp_runner} open_fifo $<TARGET_FILE:vdnative> ${vd_sc_dir}/program_open_fifo)
set_tests_properties(startup_program.open_fifo PROPERTIES TIMEOUT 60)
add_test(NAME startup_program.stack_overflow_main
  COMMAND bash ${vd_fp_runner} stack_overflow $<TARGET_FILE:vdnative> ${vd_sc_dir}/program_stack_main
          "the MAIN guest thread \\(tid 999\\)")
add_test(NAME startup_program.stack_overflow_thread
  COMMAND bash ${vd_fp_runner} stack_overflow $<TARGET_FILE:vdnative> ${vd_sc_dir}/program_stack_thread
          "guest thread tid 1000")
set_tests_properties(startup_program.stack_overflow_main startup_program.stack_overflow_thread
  PROPERTIES TIMEOUT 60)

foreach(mode pad no-pad)
  add_test(NAME startup_program.dinput_probe_${mode}
    COMMAND bash ${vd_fp_src}/run_dinput.sh ${mode} $<TARGET_FILE:vdnative> ${vd_sc_dir}/program_dinput)
  set_tests_properties(startup_program.dinput_probe_${mode} PROPERTIES TIMEOUT 60)
endforeach()
add_test(NAME startup_program.environment
  COMMAND bash ${vd_fp_runner} environment $<TARGET_FILE:vdnative> ${vd_sc_dir}/program_env)
set_tests_properties(startup_program.environment PROPERTIES TIMEOUT 120)
add_test(NAME startup_program.replacements
  COMMAND bash ${vd_fp_src}/run_replacements.sh $<TARGET_FILE:vdnative> ${vd_sc_dir}/replacements
          "sg.box_cull_verify=sg.box_cull_verify: 1 native answers match the guest body"
          "math.matrix_verify=math.matrix_verify: 1 native answers match the guest body"
          "math.invert_verify=math.invert_verify: 1 native answers match the guest body"
          "math.skin_verify=math.skin_verify: 1 native answers match the guest body"
          "sg.attr_stack_verify=" "gfx.vtx_swizzle_verify=" "gfx.vtx_builder_verify=" "audio.adpcm_verify="
          "audio.channel_poll_verify=native poll matches the guest body")
set_tests_properties(startup_program.replacements PROPERTIES TIMEOUT 240)
add_test(NAME startup_program.movie
  COMMAND bash ${vd_fp_runner} movie $<TARGET_FILE:vdnative> ${vd_sc_dir}/program_movie)
set_tests_properties(startup_program.movie PROPERTIES TIMEOUT 90)
add_test(NAME startup_program.movie_jump
  COMMAND bash ${vd_fp_runner} movie $<TARGET_FILE:vdnative> ${vd_sc_dir}/program_movie_jump)
set_tests_properties(startup_program.movie_jump PROPERTIES TIMEOUT 90)

foreach(mode script fifo unbounded not_keys full)
  add_test(NAME startup_program.keys_${mode}
    COMMAND bash ${vd_fp_src}/run_keys.sh ${mode} $<TARGET_FILE:vdnative> ${vd_sc_dir}/program_keys)
  set_tests_properties(startup_program.keys_${mode} PROPERTIES TIMEOUT 90)
endforeach()

# Wild control transfers: unmapped targets, random code, code that ends at the image's end.
set(vd_fp_wild ${vd_fp_src}/run_wild.sh)
add_test(NAME startup_program.wild_jumps
  COMMAND bash ${vd_fp_wild} jumps $<TARGET_FILE:vdnative> ${vd_sc_dir}/program_wild_jumps)
add_test(NAME startup_program.random_code
  COMMAND bash ${vd_fp_wild} random $<TARGET_FILE:vdnative> ${vd_sc_dir}/program_wild_jumps 1 200)
set_tests_properties(startup_program.wild_jumps PROPERTIES TIMEOUT 60)
set_tests_properties(startup_program.random_code PROPERTIES TIMEOUT 240)
# Vordo.exe stand-ins written by a host tool: a loop in the image's last section whose last
# instruction ends 0, 3 or 8 bytes before the image's end.
add_executable(vd_make_code_end ${vd_fp_src}/make_code_end.cpp)
target_include_directories(vd_make_code_end PRIVATE ${CMAKE_SOURCE_DIR}/tools/fixture-game)
set(vd_fp_code_end "")
foreach(gap 0 3 8)
  set(image ${vd_fp_work}/code_end_${gap}.exe)
  add_custom_command(OUTPUT ${image}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${vd_fp_work}
    COMMAND vd_make_code_end ${image} ${gap}
    DEPENDS vd_make_code_end ${vd_fp_src}/make_code_end.cpp ${CMAKE_SOURCE_DIR}/tools/fixture-game/pe_writer.h
    COMMENT "fixture program code_end_${gap}.exe" VERBATIM)
  list(APPEND vd_fp_code_end ${image})
  add_test(NAME startup_program.code_end_${gap}
    COMMAND bash ${vd_fp_wild} code_end $<TARGET_FILE:vdnative> ${VD_FIXTURE_GAME_DIR} ${image})
  set_tests_properties(startup_program.code_end_${gap} PROPERTIES TIMEOUT 60)
endforeach()
add_custom_target(code_end_programs ALL DEPENDS ${vd_fp_code_end})

if(X11_FOUND)
  add_test(NAME startup_program.window_close
    COMMAND bash ${vd_fp_runner} window $<TARGET_FILE:vdnative> ${vd_sc_dir}/program_window
            $<TARGET_FILE:vd_close_window> "Vordo window loop")
else()
  add_test(NAME startup_program.window_close COMMAND ${CMAKE_COMMAND} -E echo "SKIP: no Xlib")
  set_tests_properties(startup_program.window_close PROPERTIES DISABLED TRUE)
endif()
set_tests_properties(startup_program.window_close PROPERTIES TIMEOUT 150 SKIP_RETURN_CODE 77)

# Every fixture program and self-test mode as a user runs it, and a run interrupted with
# SIGINT: no error line in a healthy run, and every line of the output with the log's prefix
# but for the named library lines (tools/fixture-programs/run_logs.sh).
set(vd_logs_closer "")
if(X11_FOUND)
  set(vd_logs_closer $<TARGET_FILE:vd_close_window>)
endif()
foreach(mode window d3d8 tone movie keys dinput selftest d3d8-selftest vk-selftest vk-permissive vk-idle interrupt)
  add_test(NAME honest_logs.${mode}
    COMMAND bash ${vd_fp_src}/run_logs.sh ${mode} $<TARGET_FILE:vdnative> ${CMAKE_BINARY_DIR} ${vd_logs_closer})
  set_tests_properties(honest_logs.${mode} PROPERTIES TIMEOUT 150 SKIP_RETURN_CODE 77)
endforeach()
# The touch report of a run no contact reached, and a real SDL touch made of a mouse click on
# Xvfb reaching the synthetic pad.
add_test(NAME startup_program.touch_report
  COMMAND bash ${vd_fp_runner} touch_report $<TARGET_FILE:vdnative> ${vd_sc_dir}/program_window)
set_tests_properties(startup_program.touch_report PROPERTIES TIMEOUT 120)
if(X11_FOUND AND X11_XTest_FOUND)
  add_test(NAME startup_program.touch_tap
    COMMAND bash ${vd_fp_runner} touch_tap $<TARGET_FILE:vdnative> ${vd_sc_dir}/program_window
            $<TARGET_FILE:vd_close_window> "Vordo window loop")
else()
  add_test(NAME startup_program.touch_tap COMMAND ${CMAKE_COMMAND} -E echo "SKIP: no Xlib or XTest")
  set_tests_properties(startup_program.touch_tap PROPERTIES DISABLED TRUE)
endif()
set_tests_properties(startup_program.touch_tap PROPERTIES TIMEOUT 150 SKIP_RETURN_CODE 77)
