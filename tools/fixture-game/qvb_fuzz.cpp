// libFuzzer harness for the qvb reader: every input is parsed from memory, its images are
// listed and decoded, and every field's data is touched, so that the sanitizers see any read
// outside the file or a leak. Not part of the normal build; from the source tree:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc -I. \
//     tools/fixture-game/qvb_fuzz.cpp src/ui/qvb.cpp -o qvb_fuzz
//   mkdir corpus && ./qvb_fuzz -runs=0 -seed_inputs=... corpus   (or seed it with files of
//   tools/qvb-fixture/qvb_writer.h)
//   ./qvb_fuzz -max_len=65536 corpus
#include <cstdint>
#include <cstdlib>

#include "ui/qvb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QvbFile file;
  if (qvb_open_bytes(&file, data, size) != 0) return 0;
  QvbImage images[16];
  const int found = qvb_find_images(&file, images, 16);
  for (int i = 0; i < found; ++i) {
    int bytes = 0;
    free(qvb_image_to_rgba(&images[i], &bytes));
  }
  volatile uint32_t sink = 0;
  for (int s = 0; s < file.object_count; ++s) {
    const QvbObject* o = qvb_object_by_index(&file, s);
    for (uint32_t k = 0; k < o->field_count; ++k)
      for (uint32_t b = 0; b < o->fields[k].data_length; ++b) sink = sink + o->fields[k].data[b];
    for (uint64_t b = 0; b < o->memory_size; b += 64) sink = sink + o->memory_data[b];
  }
  qvb_close(&file);
  return 0;
}
