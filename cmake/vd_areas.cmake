# Area libraries and their tests.
#
# vd_area(PATH DEPS...) makes the static library vd_<PATH with "/" as "_"> from
# src/PATH/*.cpp, *.c and *.S and src/PATH/pending/*.cpp (the area's stand-ins for
# subsystems not built yet); an INTERFACE library while the directory has no sources. A
# nested area (cpu/jit, win32/kernel32) is an area of its own. Headers are included as
# "PATH/header.h" from src/. DEPS are the areas (as vd_ targets) and packages the area links:
# an area may include the headers of the areas it links and of what they link, nothing
# above it (the include check test holds the tree to that). vd_all links every area, for the
# executable and the tests.

add_library(vd_all INTERFACE)
set(VD_AREAS "" CACHE INTERNAL "")
set(VD_PACKAGES "" CACHE INTERNAL "")

function(vd_area_target out path)
  string(REPLACE "/" "_" flat ${path})
  set(${out} vd_${flat} PARENT_SCOPE)
endfunction()

function(vd_area path)
  vd_area_target(target ${path})
  file(GLOB srcs CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/${path}/*.cpp
    ${CMAKE_SOURCE_DIR}/src/${path}/*.c
    ${CMAKE_SOURCE_DIR}/src/${path}/*.S
    ${CMAKE_SOURCE_DIR}/src/${path}/pending/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/src/app/main\\.cpp$")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    if(VD_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
    target_link_libraries(${target} PUBLIC ${ARGN})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARGN})
  endif()
  target_link_libraries(vd_all INTERFACE ${target})
  set(VD_AREAS ${VD_AREAS} ${path} CACHE INTERNAL "")
  # What the include check allows: the areas named among DEPS (their own links are
  # followed by the check).
  set(deps "")
  set(packages ${VD_PACKAGES})
  foreach(d IN LISTS ARGN)
    if(d MATCHES "^vd_")
      list(APPEND deps ${d})
    else()
      list(APPEND packages ${d})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES packages)
  set(VD_PACKAGES "${packages}" CACHE INTERNAL "")
  set(VD_AREA_DEPS_${target} "${deps}" CACHE INTERNAL "")
endfunction()

# The static libraries of every area, in declaration order.
function(vd_area_archives out)
  set(libs "")
  foreach(a IN LISTS VD_AREAS)
    vd_area_target(t ${a})
    get_target_property(kind ${t} TYPE)
    if(kind STREQUAL "STATIC_LIBRARY")
      list(APPEND libs ${t})
    endif()
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# Overrides and table publishers register themselves from static initialisers in objects
# nothing else references: the executable takes every object of every area.
# The files of every area archive, for raw linker groups; `target` is built after them.
function(vd_area_archive_files out target)
  vd_area_archives(archives)
  set(files "")
  foreach(t IN LISTS archives)
    list(APPEND files $<TARGET_FILE:${t}>)
    add_dependencies(${target} ${t})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(vd_link_all target)
  vd_area_archive_files(libs ${target})
  target_link_libraries(${target} PRIVATE "-Wl,--whole-archive" ${libs} "-Wl,--no-whole-archive" vd_all)
endfunction()

# A lower area reaches the layers above it only through entry points it declares and they
# define (services headers, table publishers), so a program that links the guest process or
# anything above it takes the area archives as one group that the linker searches again
# until nothing more resolves: an object is taken only when something references it, as from
# one archive. No archive may follow the group: a member taken there (even for an inline
# function a library after it needs) could not resolve its references into the group.
function(vd_link_runtime target)
  vd_area_archive_files(libs ${target})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE "-Wl,--start-group" ${libs} "-Wl,--end-group" ${VD_PACKAGES})
endfunction()

# The areas at or above the guest process, whose tests link the runtime group.
set(VD_RUNTIME_AREA_REGEX "^(guest|win32/.*|app|gpu|d3d8|input|audio|movie|game|touch|ui|install|net)$")

# Every tests/<area path>/*_test.cpp becomes its own GoogleTest executable, named
# <area path with "_">_<stem> (the stem's leading copy of the area's last name dropped:
# tests/cpu/jit/jit_diff_test.cpp is cpu_jit_diff_test).
function(vd_area_tests)
  include(GoogleTest)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(dir ${t} DIRECTORY)
    file(RELATIVE_PATH area ${CMAKE_SOURCE_DIR}/tests ${dir})
    get_filename_component(stem ${t} NAME_WE)
    get_filename_component(last ${area} NAME)
    string(REPLACE "/" "_" flat ${area})
    if(stem MATCHES "^${last}_(.+)$" AND NOT area STREQUAL last)
      set(target ${flat}_${CMAKE_MATCH_1})
    else()
      set(target ${flat}_${stem})
    endif()
    add_executable(${target} ${t})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR})
    # A test links its own area (and what that area links); one at or above the guest
    # process takes the runtime group instead; a test directory without an area of the
    # same name links everything.
    vd_area_target(area_target ${area})
    if(TARGET ${area_target} AND area MATCHES "${VD_RUNTIME_AREA_REGEX}")
      target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
      vd_link_runtime(${target})
    elseif(TARGET ${area_target})
      target_link_libraries(${target} PRIVATE ${area_target} GTest::gtest GTest::gtest_main GTest::gmock)
    else()
      vd_link_all(${target})
      target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
    endif()
    # Tests decode their reference pictures with SDL_image themselves (the runtime opens it
    # on first use).
    target_link_libraries(${target} PRIVATE PkgConfig::SDL2_IMAGE)
    target_compile_definitions(${target} PRIVATE
      VD_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VD_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR} PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()

# Writes the include check's table: one line per area, "PATH: AREA..." with every area it
# links, directly or through the areas it links.
function(vd_write_area_table file)
  set(text "")
  foreach(a IN LISTS VD_AREAS)
    vd_area_target(t ${a})
    set(seen "")
    set(todo ${VD_AREA_DEPS_${t}})
    while(todo)
      list(POP_FRONT todo d)
      if(NOT d IN_LIST seen)
        list(APPEND seen ${d})
        list(APPEND todo ${VD_AREA_DEPS_${d}})
      endif()
    endwhile()
    set(paths "")
    foreach(d IN LISTS seen)
      foreach(b IN LISTS VD_AREAS)
        vd_area_target(bt ${b})
        if(bt STREQUAL d)
          list(APPEND paths ${b})
        endif()
      endforeach()
    endforeach()
    list(SORT paths)
    list(JOIN paths " " joined)
    string(APPEND text "${a}: ${joined}\n")
  endforeach()
  file(WRITE ${file} "${text}")
endfunction()
