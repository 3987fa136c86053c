# SDL2, opened the first time a program calls into it rather than by the dynamic loader at
# start: a windowless, silent run never maps SDL and the forty-odd libraries behind it
# (display servers, sound servers, codecs).
#
# At configure time every function libSDL2 exports becomes a stub of a generated assembly
# file: `jmp *slot`, each slot first pointing at a binder that keeps the argument registers,
# asks vd_sdl_bind (src/sdl/library.cpp) to open the library and look the name up,
# stores the answer in the slot and jumps there (SDL_WasInit's first answers without
# opening it). The stubs are part of the `sdl` area, which the areas that call SDL link
# instead of the library; vd_sdl_stubs() sets VD_SDL_STUBS to the generated file.

function(vd_sdl_stubs)
  list(GET SDL2_LINK_LIBRARIES 0 sdl_library)
  execute_process(COMMAND ${CMAKE_NM} -D --defined-only ${sdl_library}
                  OUTPUT_VARIABLE exports RESULT_VARIABLE nm_status)
  execute_process(COMMAND ${CMAKE_READELF} -d ${sdl_library} OUTPUT_VARIABLE dynamic RESULT_VARIABLE re_status)
  if(NOT nm_status EQUAL 0 OR NOT re_status EQUAL 0)
    message(FATAL_ERROR "cannot read the exports of ${sdl_library}")
  endif()
  string(REGEX MATCH "Library soname: \\[([^]]+)\\]" _ "${dynamic}")
  set(soname "${CMAKE_MATCH_1}")
  if(soname STREQUAL "")
    message(FATAL_ERROR "${sdl_library} has no soname")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ [TW] SDL_[A-Za-z0-9_]+" rows "${exports}")
  set(names "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^[0-9a-f]+ [TW] " "" name "${row}")
    list(APPEND names ${name})
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  list(LENGTH names count)
  if(count EQUAL 0)
    message(FATAL_ERROR "${sdl_library} exports no SDL_ function")
  endif()
  set(was_init_index -1)

  set(stubs "")
  set(binders "")
  set(slots "")
  set(table "")
  set(strings "")
  set(i 0)
  foreach(name IN LISTS names)
    string(APPEND stubs "  .globl ${name}\n  .type ${name}, @function\n  .p2align 3\n${name}:\n"
                        "  jmp *vd_sdl_slots+${i}*8(%rip)\n  .size ${name}, .-${name}\n")
    string(APPEND binders "vd_sdl_binder_${i}:\n  pushq $${i}\n  jmp vd_sdl_bind_common\n")
    if(name STREQUAL "SDL_WasInit")
      # While SDL is not open nothing of it was initialised: asking must not open it.
      string(APPEND slots "  .quad vd_sdl_was_init_before_open\n")
      set(was_init_index ${i})
    else()
      string(APPEND slots "  .quad vd_sdl_binder_${i}\n")
    endif()
    string(APPEND table "  .quad vd_sdl_name_${i}\n")
    string(APPEND strings "vd_sdl_name_${i}: .asciz \"${name}\"\n")
    math(EXPR i "${i} + 1")
  endforeach()

  set(out ${CMAKE_BINARY_DIR}/generated/sdl_stubs.S)
  file(WRITE ${out}.new
"# Generated from the exports of ${sdl_library}; see cmake/sdl_lazy.cmake.
  .section .note.GNU-stack,\"\",@progbits
  .text
${stubs}
${binders}
# On entry: the slot's index at [rsp], the caller's return address above it; every argument
# register (and al, the vector count of a variadic call) still as the caller set it.
  .p2align 4
vd_sdl_bind_common:
  pushq %rdi
  pushq %rsi
  pushq %rdx
  pushq %rcx
  pushq %r8
  pushq %r9
  pushq %rax
  subq $136, %rsp
  movaps %xmm0, 0(%rsp)
  movaps %xmm1, 16(%rsp)
  movaps %xmm2, 32(%rsp)
  movaps %xmm3, 48(%rsp)
  movaps %xmm4, 64(%rsp)
  movaps %xmm5, 80(%rsp)
  movaps %xmm6, 96(%rsp)
  movaps %xmm7, 112(%rsp)
  movl 192(%rsp), %edi
  call vd_sdl_bind
  movq %rax, %r11
  movaps 0(%rsp), %xmm0
  movaps 16(%rsp), %xmm1
  movaps 32(%rsp), %xmm2
  movaps 48(%rsp), %xmm3
  movaps 64(%rsp), %xmm4
  movaps 80(%rsp), %xmm5
  movaps 96(%rsp), %xmm6
  movaps 112(%rsp), %xmm7
  addq $136, %rsp
  popq %rax
  popq %r9
  popq %r8
  popq %rcx
  popq %rdx
  popq %rsi
  popq %rdi
  addq $8, %rsp
  jmp *%r11

  .data
  .p2align 3
  .globl vd_sdl_slots
vd_sdl_slots:
${slots}
  .section .data.rel.ro,\"aw\"
  .p2align 3
  .globl vd_sdl_names
vd_sdl_names:
${table}
  .section .rodata
  .globl vd_sdl_count
  .p2align 2
vd_sdl_count: .long ${count}
  .globl vd_sdl_was_init_index
vd_sdl_was_init_index: .long ${was_init_index}
  .globl vd_sdl_soname
vd_sdl_soname: .asciz \"${soname}\"
${strings}
")
  if(was_init_index EQUAL -1)
    message(FATAL_ERROR "${sdl_library} exports no SDL_WasInit")
  endif()
  file(COPY_FILE ${out}.new ${out} ONLY_IF_DIFFERENT)
  file(REMOVE ${out}.new)

  set(VD_SDL_STUBS ${out} PARENT_SCOPE)
endfunction()
