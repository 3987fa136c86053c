# The renderer's stand-ins for parts not built yet live in pending/, one file per area
# they stand in for; each is deleted when its area arrives.
file(GLOB vd_gpu_pending CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/gpu/pending/*.cpp)
target_sources(vd_gpu PRIVATE ${vd_gpu_pending})
