# The input area's stand-ins for subsystems not built yet live in pending/, one file per
# subsystem, so the work that builds one deletes just its file.
file(GLOB vd_input_pending CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/input/pending/*.cpp)
target_sources(vd_input PRIVATE ${vd_input_pending})
# The runtime calls DirectInput's publishers, installs and reports by name, and DirectInput
# calls back into the runtime: the two libraries resolve each other.
target_link_libraries(vd_native PUBLIC vd_input)
