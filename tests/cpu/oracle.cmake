# Native 32-bit oracle for the CPU semantics tests: a small -m32 program that runs guest
# instructions on the real processor. Built with the host compiler directly (not as a
# project target) so that the project's sanitizer and 64-bit flags never reach it.
set(vd_cpu_oracle_dir ${CMAKE_BINARY_DIR}/tests/cpu/oracle)
set(vd_cpu_oracle_bin ${vd_cpu_oracle_dir}/x86_native_oracle)
set(vd_cpu_oracle_src ${CMAKE_CURRENT_LIST_DIR}/oracle/native_oracle.c)
add_custom_command(
  OUTPUT ${vd_cpu_oracle_bin}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${vd_cpu_oracle_dir}
  COMMAND ${CMAKE_C_COMPILER} -m32 -O2 -std=gnu11 -Wall -Wextra -o ${vd_cpu_oracle_bin} ${vd_cpu_oracle_src}
  DEPENDS ${vd_cpu_oracle_src} ${CMAKE_CURRENT_LIST_DIR}/oracle/oracle_protocol.h
  COMMENT "Building the native 32-bit CPU oracle"
  VERBATIM)
add_custom_target(cpu_native_oracle ALL DEPENDS ${vd_cpu_oracle_bin})

# The oracle tests are made later by the test glob; tie them to the oracle once they exist.
function(vd_cpu_oracle_dependencies)
  foreach(t cpu_alu_oracle_test cpu_x87_oracle_test)
    if(TARGET ${t})
      add_dependencies(${t} cpu_native_oracle)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL vd_cpu_oracle_dependencies)
