# The game bridges seen from the whole program.
add_test(NAME GameSaveTrace.vdnative_switch
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/game/save_trace_switch.sh $<TARGET_FILE:vdnative> ${CMAKE_BINARY_DIR}/fixture-game)
set_tests_properties(GameSaveTrace.vdnative_switch PROPERTIES TIMEOUT 120)

# The boot modes on a program whose console command execution and main-menu opener end the
# run with their own status.
if(COMMAND vd_fixture_program)
  set(vd_fp_stamps "")
  vd_fixture_program(boot_modes boot_modes.c KERNEL32)
  add_custom_target(game_boot_cases ALL DEPENDS ${vd_fp_stamps})
  add_dependencies(game_boot_cases fixture_game startup_cases vdnative)
  add_test(NAME GameBoot.boot_modes_program
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/game/run_boot_modes.sh $<TARGET_FILE:vdnative> ${vd_sc_dir}/boot_modes)
  set_tests_properties(GameBoot.boot_modes_program PROPERTIES TIMEOUT 200)
endif()
