# Native 32-bit runner for the x87 translation's differential test (needs gcc -m32).
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/jit_x87_oracle32
  COMMAND gcc -m32 -O1 -std=gnu11 -fno-pie -no-pie -I${CMAKE_SOURCE_DIR}/tests/cpu
          -o ${CMAKE_BINARY_DIR}/jit_x87_oracle32 ${CMAKE_SOURCE_DIR}/tests/cpu/jit/jit_x87_oracle32.c
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/cpu/jit/jit_x87_oracle32.c ${CMAKE_SOURCE_DIR}/tests/cpu/jit/jit_x87_oracle32.h ${CMAKE_SOURCE_DIR}/tests/cpu/snippet_runner32.h
  COMMENT "Building the native 32-bit x87 oracle")
add_custom_target(jit_x87_oracle32_runner ALL DEPENDS ${CMAKE_BINARY_DIR}/jit_x87_oracle32)
