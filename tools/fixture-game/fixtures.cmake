# The look-alike game installation: Vordo.exe and its 19 engine and middleware DLLs, built
# from tools/fixture-game with the mingw-w64 i686 cross compiler into
# ${CMAKE_BINARY_DIR}/fixture-game. Tests map it; a run without an installation uses it.
#
# Bare images: no runtime start files (-nostdlib -nostartfiles, our own entry symbols), code
# for a Pentium (-march=i586: no CMOV), imports of host entry points through import
# libraries made from tools/fixture-game/imports/*.def. The engine DLLs all ask for
# 0x10000000 and carry relocations, so every one but the first mapped is moved; each image
# is padded to cover the addresses the host knows inside the retail module.

find_program(VD_MINGW_GCC i686-w64-mingw32-gcc)
find_program(VD_MINGW_DLLTOOL i686-w64-mingw32-dlltool)
set(VD_FIXTURE_GAME_DIR ${CMAKE_BINARY_DIR}/fixture-game)
set(vd_fx_src ${CMAKE_SOURCE_DIR}/tools/fixture-game)
set(vd_fx_work ${CMAKE_BINARY_DIR}/fixture-game-build)

if(NOT VD_MINGW_GCC OR NOT VD_MINGW_DLLTOOL)
  message(WARNING "i686-w64-mingw32-gcc or -dlltool is missing (package gcc-mingw-w64-i686): "
                  "the fixture game installation is not built and the loader tests will fail")
  return()
endif()

set(vd_fx_cflags -march=i586 -O2 -ffreestanding -fno-builtin -fno-stack-protector
                 -fno-asynchronous-unwind-tables -fno-ident -Wall -I${vd_fx_src})
set(vd_fx_dll_ldflags -shared -nostdlib -nostartfiles -Wl,-e,_fixture_dll_entry@12
                      -Wl,--image-base,0x10000000 -Wl,--enable-reloc-section)
set(vd_fx_exe_ldflags -nostdlib -nostartfiles -Wl,-e,_fixture_program_entry
                      -Wl,--image-base,0x400000 -Wl,--disable-reloc-section
                      -Wl,--disable-dynamicbase)

# Import libraries of the host DLLs.
set(vd_fx_hostlibs "")
foreach(dll KERNEL32 MSVCR71 d3d8 DINPUT8 WS2_32)
  set(lib ${vd_fx_work}/lib${dll}.a)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${vd_fx_work}
    COMMAND ${VD_MINGW_DLLTOOL} -k -d ${vd_fx_src}/imports/${dll}.def -l ${lib}
    DEPENDS ${vd_fx_src}/imports/${dll}.def
    COMMENT "fixture import library ${dll}" VERBATIM)
  set(vd_fx_hostlib_${dll} ${lib})
  list(APPEND vd_fx_hostlibs ${lib})
endforeach()

# Compiled modules: id, serial, pad bytes, fixture DLLs imported, host DLLs imported, flags.
# libQVDisplay.dll (serial 1) is written by make_display instead (below).
# The pads cover the linked addresses the host relies on: libQVGfx up to 0x101895B8,
# libQVCore up to 0x1015F4DC, libQVSg up to 0x1014F4F0, every other DLL 1 MiB (libQVMath's
# data words at +0x29218, libQVDisplay's at +0x21D58, ...), Vordo.exe up to image +
# 0x66AEC8, libKanReel up to its rendezvous words at +0x14A1FC. The 18 moved DLLs then take
# about 21 of the relocation window's 32 MiB.
set(vd_fx_modules
  "libQVCore|2|0x160000||KERNEL32,MSVCR71|TLS"
  "libQVSg|3|0x150000|libQVCore,libQVMath,libQVAttrs||"
  "libQVMath|4|0x100000|libQVCore||"
  "libQVAttrs|5|0x100000|libQVCore,libQVMath||"
  "libQVGfx|6|0x190000|libQVCore,libQVMath|d3d8|"
  "libQVUtils|7|0x100000|libQVCore||"
  "libQVGui|8|0x100000|libQVGfx,libQVUtils||"
  "libQVLua|9|0x100000|libQVCore|MSVCR71|"
  "libQVOpt|10|0x100000|libQVCore||"
  "libReel|11|0x100000|libQVCore||"
  "libKanReel|12|0x150000|libReel|KERNEL32|KANREEL"
  "libQVAudio|13|0x100000|libQVCore||"
  "libQVCollision|14|0x100000|libQVMath||"
  "libQVInsight|15|0x100000|libQVCore|WS2_32|"
  "libQVViewer|16|0x100000|libQVSg,libQVGfx|DINPUT8|"
  "sx|17|0x100000||KERNEL32|"
  "sxD3D8|18|0x100000|sx|d3d8|"
  "symrd80|19|0x100000||KERNEL32|")

set(vd_fx_outputs "")
foreach(row IN LISTS vd_fx_modules)
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 id)
  list(GET f 1 serial)
  list(GET f 2 pad)
  list(GET f 3 deps)
  list(GET f 4 hosts)
  list(GET f 5 flags)
  set(defs -DFIXTURE_ID=${id} -DFIXTURE_SERIAL=${serial} -DFIXTURE_PAD=${pad})
  set(link_inputs "")
  string(REPLACE "," ";" deps "${deps}")
  string(REPLACE "," ";" hosts "${hosts}")
  set(letters A B C)
  set(i 0)
  foreach(dep IN LISTS deps)
    list(GET letters ${i} letter)
    list(APPEND defs -DFIXTURE_DEP_${letter}=${dep})
    list(APPEND link_inputs ${VD_FIXTURE_GAME_DIR}/${dep}.dll)
    math(EXPR i "${i} + 1")
  endforeach()
  foreach(h IN LISTS hosts)
    list(APPEND defs -DFIXTURE_USES_${h})
    list(APPEND link_inputs ${vd_fx_hostlib_${h}})
  endforeach()
  if(flags STREQUAL "TLS")
    list(APPEND defs -DFIXTURE_TLS)
  endif()
  set(obj ${vd_fx_work}/${id}.o)
  set(out ${VD_FIXTURE_GAME_DIR}/${id}.dll)
  # libKanReel.dll's movie routines sit at exact linked addresses: their object goes first.
  set(first_objs "")
  set(first_make "")
  set(first_deps "")
  if(flags STREQUAL "KANREEL")
    set(first_objs ${vd_fx_work}/kanreel_bodies.o)
    set(first_make COMMAND ${VD_MINGW_GCC} -c ${vd_fx_src}/kanreel_bodies.S -o ${first_objs})
    set(first_deps ${vd_fx_src}/kanreel_bodies.S)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${vd_fx_work} ${VD_FIXTURE_GAME_DIR}
    ${first_make}
    COMMAND ${VD_MINGW_GCC} ${vd_fx_cflags} ${defs} -c ${vd_fx_src}/engine_module.c -o ${obj}
    COMMAND ${VD_MINGW_GCC} ${vd_fx_dll_ldflags} -o ${out} ${first_objs} ${obj} ${link_inputs}
    DEPENDS ${vd_fx_src}/engine_module.c ${vd_fx_src}/fixture.h ${link_inputs} ${first_deps}
    COMMENT "fixture module ${id}.dll" VERBATIM)
  list(APPEND vd_fx_outputs ${out})
endforeach()

# libQVDisplay.dll needs code, data and an import slot at exact linked addresses (the
# battery calls its bodies by address), so a host tool writes it with the PE writer.
add_executable(vd_make_display ${vd_fx_src}/make_display.cpp)
set(vd_fx_display ${VD_FIXTURE_GAME_DIR}/libQVDisplay.dll)
add_custom_command(OUTPUT ${vd_fx_display}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VD_FIXTURE_GAME_DIR}
  COMMAND vd_make_display ${vd_fx_display}
  DEPENDS vd_make_display ${vd_fx_src}/make_display.cpp ${vd_fx_src}/pe_writer.h
  COMMENT "fixture module libQVDisplay.dll (written at exact addresses)" VERBATIM)
list(APPEND vd_fx_outputs ${vd_fx_display})

set(vd_fx_exe ${VD_FIXTURE_GAME_DIR}/Vordo.exe)
add_custom_command(OUTPUT ${vd_fx_exe}
  COMMAND ${VD_MINGW_GCC} ${vd_fx_cflags} -DFIXTURE_PAD=0x700000 -c ${vd_fx_src}/vordo.c
          -o ${vd_fx_work}/vordo.o
  COMMAND ${VD_MINGW_GCC} ${vd_fx_exe_ldflags} -o ${vd_fx_exe} ${vd_fx_work}/vordo.o
          ${vd_fx_outputs} ${vd_fx_hostlib_KERNEL32} ${vd_fx_hostlib_MSVCR71}
  DEPENDS ${vd_fx_src}/vordo.c ${vd_fx_src}/fixture.h ${vd_fx_outputs} ${vd_fx_hostlibs}
  COMMENT "fixture program Vordo.exe" VERBATIM)

# The game's content files the installation check looks for, as small stand-ins, so that the
# look-alike is an installation the first-run setup accepts.
set(vd_fx_content build.ini vordo.ini Actors/0000.QVB Conversations/1_deadzone2_0040.XMLB
    Data/common_ents.XMLB Dialogs/standard_ok.XMLB HUD/hud_head_0000.QVB
    Maps/Act0/tutorial/tutorial1.QVB Movies/cine01.XMLB Packages/generated/characters/vesko_0101.PKGB
    Scripts/act0/tutorial/tutorial1/1stspscr_set_invisible_f.PY Sounds/badaudio.wav
    Textures/alphagrit.QVB UI/fonts/fonts.XMLB)
set(vd_fx_content_files "")
foreach(f IN LISTS vd_fx_content)
  get_filename_component(d ${VD_FIXTURE_GAME_DIR}/${f} DIRECTORY)
  add_custom_command(OUTPUT ${VD_FIXTURE_GAME_DIR}/${f}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${d}
    COMMAND ${CMAKE_COMMAND} -E echo "stand-in" > ${VD_FIXTURE_GAME_DIR}/${f}
    VERBATIM)
  list(APPEND vd_fx_content_files ${VD_FIXTURE_GAME_DIR}/${f})
endforeach()
add_custom_target(fixture_game ALL DEPENDS ${vd_fx_exe} ${vd_fx_outputs} ${vd_fx_content_files})

# The loader tests read the installation: build it before them (the test targets are made
# after this file is included, hence the deferred call).
function(vd_fixture_game_test_deps)
  foreach(t guest_pe_loader_test guest_modules_test guest_teb_test)
    if(TARGET ${t})
      add_dependencies(${t} fixture_game)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL vd_fixture_game_test_deps)
