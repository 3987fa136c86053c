# The engine glue's fixture test maps the look-alike installation: build it first (the
# test target is made after this file is included, hence the deferred call).
function(vd_engine_glue_fixture_test_deps)
  if(TARGET guest_engine_glue_fixture_test AND TARGET fixture_game)
    add_dependencies(guest_engine_glue_fixture_test fixture_game)
  endif()
endfunction()
cmake_language(DEFER CALL vd_engine_glue_fixture_test_deps)
