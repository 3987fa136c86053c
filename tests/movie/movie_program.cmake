# The movie program test runs vdnative on the program_movie installation: the test
# executable needs both built first. Its target is made after the area files are read, so
# the dependency is added at the end of the configuration.
function(vd_movie_program_depends)
  if(TARGET movie_movie_program_test AND TARGET startup_programs)
    add_dependencies(movie_movie_program_test startup_programs vdnative)
  endif()
endfunction()
cmake_language(DEFER CALL vd_movie_program_depends)
