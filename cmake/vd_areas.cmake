# Area libraries and their tests.
#
# vd_area(NAME DEPS...) makes the static library vd_NAME from src/NAME/*.cpp, *.c and *.S
# (an INTERFACE library while the directory has no sources yet). Headers are included as
# "NAME/header.h" from src/. vd_all links every area, for the executable and the tests.

add_library(vd_all INTERFACE)
set(VD_AREAS "" CACHE INTERNAL "")

function(vd_area name)
  file(GLOB srcs CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp
    ${CMAKE_SOURCE_DIR}/src/${name}/*.c
    ${CMAKE_SOURCE_DIR}/src/${name}/*.S)
  if(srcs)
    add_library(vd_${name} STATIC ${srcs})
    target_include_directories(vd_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(vd_${name} PUBLIC ${ARGN})
  else()
    add_library(vd_${name} INTERFACE)
    target_include_directories(vd_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(vd_${name} INTERFACE ${ARGN})
  endif()
  target_link_libraries(vd_all INTERFACE vd_${name})
  set(VD_AREAS ${VD_AREAS} ${name} CACHE INTERNAL "")
endfunction()

# Areas refer to each other both ways (the runtime calls into the renderer and back), and
# overrides and table publishers register themselves from static initialisers in objects
# nothing else references: the executable takes every object of every area.
function(vd_link_all target)
  set(libs "")
  foreach(a IN LISTS VD_AREAS)
    get_target_property(kind vd_${a} TYPE)
    if(kind STREQUAL "STATIC_LIBRARY")
      list(APPEND libs $<TARGET_FILE:vd_${a}>)
      add_dependencies(${target} vd_${a})
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE "-Wl,--whole-archive" ${libs} "-Wl,--no-whole-archive" vd_all)
endfunction()

function(vd_area_tests)
  include(GoogleTest)
  file(GLOB test_dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
  foreach(dir IN LISTS test_dirs)
    if(NOT IS_DIRECTORY ${dir})
      continue()
    endif()
    get_filename_component(area ${dir} NAME)
    file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    foreach(t IN LISTS tests)
      get_filename_component(stem ${t} NAME_WE)
      set(target ${area}_${stem})
      add_executable(${target} ${t})
      target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
      # A test links its own area (and what that area links); a test directory without an
      # area of the same name links everything.
      if(TARGET vd_${area})
        target_link_libraries(${target} PRIVATE vd_${area})
      else()
        vd_link_all(${target})
      endif()
      target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
      target_compile_definitions(${target} PRIVATE
        VD_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VD_BINARY_DIR="${CMAKE_BINARY_DIR}")
      gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR} PROPERTIES TIMEOUT 300)
    endforeach()
  endforeach()
endfunction()
