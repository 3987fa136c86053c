# The game bridges seen from the whole program.
add_test(NAME GameSaveTrace.vdnative_switch
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/game/save_trace_switch.sh $<TARGET_FILE:vdnative> ${CMAKE_BINARY_DIR}/fixture-game)
set_tests_properties(GameSaveTrace.vdnative_switch PROPERTIES TIMEOUT 120)
