# The registry program run end to end under vdnative (tools/fixture-programs/registry_writes.c
# as the installation's Vordo.exe, in <build>/startup-cases/program_registry): 2000 values
# written and read back, and the same on a full disk (a 64 KiB tmpfs where one can be mounted).
if(NOT COMMAND vd_fixture_program)
  return()
endif()

set(vd_fp_lib_ADVAPI32 ${vd_fp_work}/libADVAPI32.a)
add_custom_command(OUTPUT ${vd_fp_lib_ADVAPI32}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${vd_fp_work}
  COMMAND ${VD_MINGW_DLLTOOL} -k -d ${vd_fp_src}/imports/ADVAPI32.def -l ${vd_fp_lib_ADVAPI32}
  DEPENDS ${vd_fp_src}/imports/ADVAPI32.def
  COMMENT "fixture program import library ADVAPI32" VERBATIM)

vd_fixture_program(program_registry registry_writes.c KERNEL32 ADVAPI32)
add_custom_target(registry_program ALL DEPENDS ${vd_sc_dir}/program_registry/.made)
add_dependencies(registry_program fixture_game startup_cases vdnative)

foreach(mode bulk full)
  add_test(NAME startup_program.registry_${mode}
    COMMAND bash ${vd_fp_src}/run_registry.sh ${mode} $<TARGET_FILE:vdnative> ${vd_sc_dir}/program_registry)
  set_tests_properties(startup_program.registry_${mode} PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
endforeach()
