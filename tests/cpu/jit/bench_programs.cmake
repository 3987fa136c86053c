# Compiled-program benchmark: bench_programs (not part of all, not a test). Each C program in
# tools/bench-programs is built twice from one source with the same compiler version and
# flags (-O2 -march=i586, x87 math): natively with gcc -m32, and as a bare PE32 Vordo.exe by
# mingw-w64. The driver runs the two alternately, several rounds, and prints per program the
# ratio of vdnative's work time to native work time, their geometric mean and vdnative's
# start-up time. Needs the fixture installation and a gcc that builds -m32 programs.
if(NOT COMMAND vd_startup_case OR NOT VD_MINGW_GCC)
  return()
endif()
find_package(Python3 COMPONENTS Interpreter QUIET)
if(NOT Python3_FOUND)
  message(WARNING "python3 is missing: the bench_programs target is not made")
  return()
endif()

set(vd_bp_src ${CMAKE_SOURCE_DIR}/tools/bench-programs)
set(vd_bp_work ${CMAKE_BINARY_DIR}/bench-programs)
set(vd_bp_names interp lists filter inflate particles lu raster crc matmul sort strings daxpy horner
                mandel recurse wide)
# The same code generation for both builds: a Pentium without CMOV, x87 floating point,
# no library calls made up for loops, square roots inline.
set(vd_bp_cflags -O2 -march=i586 -mfpmath=387 -fno-math-errno -fno-tree-loop-distribute-patterns
                 -fno-stack-protector -fno-asynchronous-unwind-tables -fno-pic -Wall)

foreach(dll KERNEL32 MSVCR71)
  set(lib ${vd_bp_work}/lib${dll}.a)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${vd_bp_work}
    COMMAND ${VD_MINGW_DLLTOOL} -k -d ${vd_bp_src}/imports/${dll}.def -l ${lib}
    DEPENDS ${vd_bp_src}/imports/${dll}.def
    COMMENT "benchmark program import library ${dll}" VERBATIM)
  list(APPEND vd_bp_libs ${lib})
endforeach()

set(vd_bp_outputs "")
foreach(name IN LISTS vd_bp_names)
  set(native ${vd_bp_work}/${name}.native)
  set(pe ${vd_bp_work}/${name}.exe)
  add_custom_command(OUTPUT ${native}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${vd_bp_work}
    COMMAND gcc -m32 ${vd_bp_cflags} -no-pie -static -DBENCH_NATIVE -o ${native} ${vd_bp_src}/${name}.c
    DEPENDS ${vd_bp_src}/${name}.c ${vd_bp_src}/bench.h
    COMMENT "benchmark program ${name} (native 32-bit)" VERBATIM)
  add_custom_command(OUTPUT ${pe}
    COMMAND ${VD_MINGW_GCC} ${vd_bp_cflags} -c ${vd_bp_src}/${name}.c -o ${vd_bp_work}/${name}.o
    COMMAND ${VD_MINGW_GCC} ${vd_fx_exe_ldflags} -o ${pe} ${vd_bp_work}/${name}.o ${vd_bp_libs} -lgcc
    DEPENDS ${vd_bp_src}/${name}.c ${vd_bp_src}/bench.h ${vd_bp_libs}
    COMMENT "benchmark program ${name} (PE32)" VERBATIM)
  list(APPEND vd_bp_outputs ${native} ${pe})
endforeach()

# One copy of the installation; the driver puts each program in as its Vordo.exe.
vd_startup_case(bench_programs Vordo.exe ${CMAKE_COMMAND} -E copy ${vd_bp_work}/interp.exe
                ${vd_sc_dir}/bench_programs/Vordo.exe)
add_custom_command(OUTPUT ${vd_sc_dir}/bench_programs/.made APPEND DEPENDS ${vd_bp_work}/interp.exe)

set(VD_BENCH_PROGRAM_ROUNDS 5 CACHE STRING "Rounds of bench_programs (each runs every program both ways)")
add_custom_target(bench_programs
  COMMAND ${Python3_EXECUTABLE} ${vd_bp_src}/run_bench.py --vdnative $<TARGET_FILE:vdnative>
          --installation ${vd_sc_dir}/bench_programs --programs ${vd_bp_work}
          --rounds ${VD_BENCH_PROGRAM_ROUNDS} ${vd_bp_names}
  DEPENDS ${vd_bp_outputs} ${vd_sc_dir}/bench_programs/.made
  USES_TERMINAL
  COMMENT "Compiled programs natively and under vdnative")
add_dependencies(bench_programs vdnative fixture_game)
