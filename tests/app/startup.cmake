# The start-up's end-to-end cases: the look-alike installation's Vordo.exe gets its
# operator delete[] route placed at the retail address (the battery calls it), and small
# variants of the installation each differ from it in one module:
#   exit          Vordo.exe ends the process with ExitProcess(42)
#   tls_callback  Vordo.exe declares a TLS callback
#   entry_zero    sx.dll's entry point returns 0
#   cycle         libQVMath.dll and libQVAttrs.dll import each other
#   missing       symrd80.dll is absent
#   upper_case    libQVMath.dll is spelt LIBQVMATH.DLL
#   small_exe     Vordo.exe is too small to hold the addresses the host overrides
#   short_ret     libQVDisplay.dll's enumerateMouseAndKeyboard pops one argument too few
#   vk            libQVCore.dll and libQVGfx.dll written at exact addresses (make_vk_modules)
#                 and a Vordo.exe that drives the engine's visual context (vordo_vk.c)
#   vk_idle       the same two modules under the usual Vordo.exe, which never calls createInstance
# in ${CMAKE_BINARY_DIR}/startup-cases/<case>. The rules reuse the installation's compiler
# settings (tools/fixture-game/fixtures.cmake is included before this file).
if(NOT TARGET fixture_game)
  return()
endif()

add_executable(vd_place_delete_route ${CMAKE_SOURCE_DIR}/tools/fixture-game/place_delete_route.cpp)
add_custom_command(TARGET fixture_game POST_BUILD
  COMMAND vd_place_delete_route ${vd_fx_exe}
  COMMENT "Vordo.exe: operator delete[] route at 0x672538" VERBATIM)
add_dependencies(fixture_game vd_place_delete_route)

set(vd_sc_dir ${CMAKE_BINARY_DIR}/startup-cases)
set(vd_sc_outputs "")

# vd_startup_case(NAME FILE COMMAND...): the installation copied to NAME, then FILE in it
# made afresh by the command (or, with the command REMOVE, deleted).
function(vd_startup_case name file)
  set(dir ${vd_sc_dir}/${name})
  set(stamp ${dir}/.made)
  if(ARGV2 STREQUAL "REMOVE")
    set(make COMMAND ${CMAKE_COMMAND} -E remove ${dir}/${file})
  else()
    set(make COMMAND ${ARGN})
  endif()
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${VD_FIXTURE_GAME_DIR} ${dir}
    ${make}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${vd_fx_outputs} ${vd_fx_exe} ${vd_fx_hostlibs} vd_place_delete_route
            ${vd_fx_src}/vordo.c ${vd_fx_src}/engine_module.c ${vd_fx_src}/fixture.h ${vd_sc_extra_deps}
    COMMENT "start-up case ${name}" VERBATIM)
  set(vd_sc_outputs ${vd_sc_outputs} ${stamp} PARENT_SCOPE)
endfunction()

set(vd_sc_exe_inputs ${vd_fx_outputs} ${vd_fx_hostlib_KERNEL32} ${vd_fx_hostlib_MSVCR71})
foreach(variant exit tls_callback small_exe)
  set(pad 0x700000)
  if(variant STREQUAL "exit")
    set(def -DFIXTURE_EXIT_CODE=42)
  elseif(variant STREQUAL "tls_callback")
    set(def -DFIXTURE_TLS_CALLBACK)
  else()
    set(def "")
    set(pad 0x1000)
  endif()
  vd_startup_case(${variant} Vordo.exe
    ${VD_MINGW_GCC} ${vd_fx_cflags} -DFIXTURE_PAD=${pad} ${def} -c ${vd_fx_src}/vordo.c
        -o ${vd_fx_work}/vordo-${variant}.o
    COMMAND ${VD_MINGW_GCC} ${vd_fx_exe_ldflags} -o ${vd_sc_dir}/${variant}/Vordo.exe
        ${vd_fx_work}/vordo-${variant}.o ${vd_sc_exe_inputs})
endforeach()

vd_startup_case(entry_zero sx.dll
  ${VD_MINGW_GCC} ${vd_fx_cflags} -DFIXTURE_ID=sx -DFIXTURE_SERIAL=17 -DFIXTURE_PAD=0x100000
      -DFIXTURE_USES_KERNEL32 -DFIXTURE_ENTRY_RESULT=0 -c ${vd_fx_src}/engine_module.c
      -o ${vd_fx_work}/sx-entry-zero.o
  COMMAND ${VD_MINGW_GCC} ${vd_fx_dll_ldflags} -o ${vd_sc_dir}/entry_zero/sx.dll
      ${vd_fx_work}/sx-entry-zero.o ${vd_fx_hostlib_KERNEL32})

vd_startup_case(cycle libQVMath.dll
  ${VD_MINGW_GCC} ${vd_fx_cflags} -DFIXTURE_ID=libQVMath -DFIXTURE_SERIAL=4 -DFIXTURE_PAD=0x100000
      -DFIXTURE_DEP_A=libQVCore -DFIXTURE_DEP_B=libQVAttrs -c ${vd_fx_src}/engine_module.c
      -o ${vd_fx_work}/libQVMath-cycle.o
  COMMAND ${VD_MINGW_GCC} ${vd_fx_dll_ldflags} -o ${vd_sc_dir}/cycle/libQVMath.dll
      ${vd_fx_work}/libQVMath-cycle.o ${VD_FIXTURE_GAME_DIR}/libQVCore.dll ${VD_FIXTURE_GAME_DIR}/libQVAttrs.dll)

vd_startup_case(missing symrd80.dll REMOVE)
vd_startup_case(upper_case libQVMath.dll
  ${CMAKE_COMMAND} -E rename ${vd_sc_dir}/upper_case/libQVMath.dll ${vd_sc_dir}/upper_case/LIBQVMATH.DLL)

vd_startup_case(short_ret libQVDisplay.dll
  $<TARGET_FILE:vd_make_display> ${vd_sc_dir}/short_ret/libQVDisplay.dll --enumerate-ret-4)

add_executable(vd_make_vk_modules ${vd_fx_src}/make_vk_modules.cpp)
set(vd_sc_extra_deps vd_make_vk_modules ${vd_fx_src}/vordo_vk.c ${vd_fx_src}/vk_core_image.h
                     ${vd_fx_src}/vk_gfx_image.h)
vd_startup_case(vk Vordo.exe
  $<TARGET_FILE:vd_make_vk_modules> ${vd_sc_dir}/vk
  COMMAND ${VD_MINGW_GCC} ${vd_fx_cflags} -DFIXTURE_PAD=0x700000 -c ${vd_fx_src}/vordo_vk.c
      -o ${vd_fx_work}/vordo-vk.o
  COMMAND ${VD_MINGW_GCC} ${vd_fx_exe_ldflags} -o ${vd_sc_dir}/vk/Vordo.exe ${vd_fx_work}/vordo-vk.o
      ${vd_sc_dir}/vk/libQVCore.dll ${vd_sc_dir}/vk/libQVGfx.dll ${vd_fx_hostlib_KERNEL32}
      ${vd_fx_hostlib_MSVCR71}
  COMMAND vd_place_delete_route ${vd_sc_dir}/vk/Vordo.exe)
vd_startup_case(vk_idle libQVGfx.dll $<TARGET_FILE:vd_make_vk_modules> ${vd_sc_dir}/vk_idle)
set(vd_sc_extra_deps "")

add_custom_target(startup_cases ALL DEPENDS ${vd_sc_outputs})
add_dependencies(startup_cases fixture_game)

function(vd_startup_test_deps)
  foreach(t app_startup_cli_test guest_class_registry_test app_selftest_test)
    if(TARGET ${t})
      add_dependencies(${t} startup_cases vdnative)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL vd_startup_test_deps)
