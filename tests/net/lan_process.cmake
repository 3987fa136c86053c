# LAN play of whole runs through the control console (tests/net/lan_process.py): the /lan
# route on a program that never reads the keyboard, and a program that does with a Python
# peer on the loopback broadcast address. Both skip (77) in a build without the console or
# its live session.
if(NOT DEFINED vd_sc_dir)
  return()
endif()
find_package(Python3 COMPONENTS Interpreter QUIET)
if(NOT Python3_Interpreter_FOUND)
  return()
endif()
foreach(mode route peer)
  add_test(NAME NetLanProcess.${mode}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/net/lan_process.py ${mode} $<TARGET_FILE:vdnative>
            ${vd_sc_dir})
  set_tests_properties(NetLanProcess.${mode} PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endforeach()
