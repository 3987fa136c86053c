# The movie generator vd_make_sfd and the movies the tests and the fixture program play,
# made at build time in ${CMAKE_BINARY_DIR}/movies:
#   movie.sfd      320x240, 2 s at 30 fps, 22050 Hz mono ADX: the one the player must play
#   stereo.sfd     64x48, 1 s, 22050 Hz stereo ADX
#   mpeg2.sfd      MPEG-2 video, mp2.sfd MP2 audio, nosig.sfd without the signature: refused
#   jump.sfd       64x48, 2 s, whose timestamps jump 1000 s ahead at 1 s
#   jumpend.sfd    64x48, 2 s, whose last frames are stamped 0.9 s late (after the sound's end)
#   moviejump.sfd  movie.sfd with the jump of jump.sfd (for the movie program)
add_executable(vd_make_sfd ${CMAKE_SOURCE_DIR}/tools/movie-fixture/make_sfd.cpp)
target_link_libraries(vd_make_sfd PRIVATE PkgConfig::FFMPEG)

set(VD_MOVIE_DIR ${CMAKE_BINARY_DIR}/movies)
set(vd_movie_rows
  "movie|--size,320x240,--seconds,2"
  "stereo|--size,64x48,--seconds,1,--channels,2"
  "mpeg2|--size,64x48,--seconds,1,--mpeg2"
  "mp2|--size,64x48,--seconds,1,--mp2"
  "nosig|--size,64x48,--seconds,1,--no-signature"
  "jump|--size,64x48,--seconds,2,--jump,1:1000"
  "jumpend|--size,64x48,--seconds,2,--jump,1.9:0.9"
  "moviejump|--size,320x240,--seconds,2,--jump,1:1000")
set(vd_movie_outputs "")
foreach(row IN LISTS vd_movie_rows)
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 name)
  list(GET f 1 args)
  string(REPLACE "," ";" f "${args}")
  set(out ${VD_MOVIE_DIR}/${name}.sfd)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VD_MOVIE_DIR}
    COMMAND vd_make_sfd ${out} ${f}
    DEPENDS vd_make_sfd
    COMMENT "generated movie ${name}.sfd" VERBATIM)
  list(APPEND vd_movie_outputs ${out})
endforeach()
add_custom_target(movie_fixtures ALL DEPENDS ${vd_movie_outputs})

# The movie tests read them: build them first (the test targets are made later).
function(vd_movie_fixture_test_deps)
  foreach(t movie_fmv_player_test movie_overrides_test movie_fixture_test)
    if(TARGET ${t})
      add_dependencies(${t} movie_fixtures)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL vd_movie_fixture_test_deps)
