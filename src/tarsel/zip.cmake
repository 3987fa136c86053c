# The ZIP reader inflates entries and checks their CRC-32 through zlib.
target_link_libraries(vd_tarsel PUBLIC ZLIB::ZLIB)
