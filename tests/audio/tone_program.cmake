# The tone program test runs vdnative on the program_tone installation: the test executable
# needs both built first. Its target is made after the area files are read, so the
# dependency is added at the end of the configuration.
function(vd_audio_tone_program_depends)
  if(TARGET audio_tone_program_test AND TARGET startup_programs)
    add_dependencies(audio_tone_program_test startup_programs vdnative)
  endif()
endfunction()
cmake_language(DEFER CALL vd_audio_tone_program_depends)
