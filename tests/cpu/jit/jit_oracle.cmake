# Native 32-bit runner for the recompiler's differential test (needs gcc -m32).
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/jit_oracle32
  COMMAND gcc -m32 -O1 -std=gnu11 -fno-pie -no-pie -I${CMAKE_SOURCE_DIR}/tests/cpu
          -o ${CMAKE_BINARY_DIR}/jit_oracle32 ${CMAKE_SOURCE_DIR}/tests/cpu/jit/jit_oracle32.c
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/cpu/jit/jit_oracle32.c ${CMAKE_SOURCE_DIR}/tests/cpu/jit/jit_oracle32.h ${CMAKE_SOURCE_DIR}/tests/cpu/snippet_runner32.h
  COMMENT "Building the native 32-bit recompiler oracle")
add_custom_target(jit_oracle32_runner ALL DEPENDS ${CMAKE_BINARY_DIR}/jit_oracle32)
