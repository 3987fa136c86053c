// The console's screenshot state and its PNG writer (see screenshot.h).
#include "net/screenshot.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/capture.h"

namespace vd::native {

namespace {

// Takes a screenshot over several polls and stores it as an uncompressed PNG.
// control_screenshot_poll first requests a capture from the renderer, then on later calls asks for
// the result, encodes it with control_png_from_bgra and releases the capture. The state owns the
// finished PNG, and its pending flag tells whether a capture is outstanding;
// control_screenshot_abandon drops such a capture.
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Signature 8, IHDR 12 + 13, IDAT 12 (its data is the zlib stream), IEND 12.
constexpr uint64_t kPngOverhead = 57;
// Longest PNG chunk.
constexpr uint64_t kPngChunkLimit = 0x7FFFFFFF;

// PNG integers are big-endian; the returned pointer lets calls be chained.
uint8_t* put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
  return p + 4;
}

// A chunk of `length` data bytes whose data already stands after its type: writes the length
// before the type and the CRC of type and data after it; returns the end.
uint8_t* close_chunk(uint8_t* chunk, uint32_t length) {
  put32(chunk, length);
  // The CRC covers the 4 type bytes and the data but not the length field, hence the start at
  // chunk + 4.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), chunk + 4, uInt(length + 4));
  return put32(chunk + 8 + length, uint32_t(crc));
}

}  // namespace

// Returns a malloc'd buffer that the caller must release with free, or null with *size at 0 for
// empty input, an image too large or failed allocation.
uint8_t* control_png_from_bgra(const uint8_t* bgra, uint32_t width, uint32_t height, uint64_t* size) {
  if (size) *size = 0;
  if (!bgra || width == 0 || height == 0) return nullptr;
  const uint64_t row = 3 * uint64_t(width) + 1;
  const uint64_t raw_size = row * height;
  const uint64_t blocks = (raw_size + kPngStoredBlock - 1) / kPngStoredBlock;
  // Each stored block adds 5 header bytes; the 6 are the 2-byte zlib header and the 4-byte
  // Adler-32. A 2x2 image has rows of 7, 14 raw bytes and one block, so the stream is 25 bytes and
  // the file 82.
  const uint64_t stream = raw_size + 5 * blocks + 6;
  // The whole stream goes into a single IDAT, so it must fit one chunk.
  if (stream > kPngChunkLimit) return nullptr;

  uint8_t* raw = static_cast<uint8_t*>(std::malloc(size_t(raw_size)));
  uint8_t* png = static_cast<uint8_t*>(std::malloc(size_t(stream + kPngOverhead)));
  // free accepts null, so this covers either allocation failing.
  if (!raw || !png) {
    std::free(raw);
    std::free(png);
    return nullptr;
  }

  // Rows: filter None, then red, green, blue of each pixel.
  uint8_t* r = raw;
  const uint8_t* s = bgra;
  for (uint32_t y = 0; y < height; ++y) {
    *r++ = 0;
    for (uint32_t x = 0; x < width; ++x, s += 4, r += 3) {
      r[0] = s[2];
      r[1] = s[1];
      r[2] = s[0];
    }
  }

  uint8_t* p = png;
  std::memcpy(p, kPngSignature, sizeof kPngSignature);
  p += sizeof kPngSignature;

  uint8_t* ihdr = p;
  std::memcpy(ihdr + 4, "IHDR", 4);
  uint8_t* d = put32(ihdr + 8, width);
  d = put32(d, height);
  d[0] = 8;  // bit depth
  d[1] = 2;  // truecolour RGB
  d[2] = d[3] = d[4] = 0;  // deflate, adaptive filtering, no interlace
  p = close_chunk(ihdr, 13);

  uint8_t* idat = p;
  std::memcpy(idat + 4, "IDAT", 4);
  d = idat + 8;
  *d++ = 0x78;
  *d++ = 0x01;
  for (uint64_t at = 0; at < raw_size;) {
    const uint32_t n = uint32_t(raw_size - at < kPngStoredBlock ? raw_size - at : kPngStoredBlock);
    // Only the last block carries the final flag. Length and complement are 16-bit little-endian,
    // so kPngStoredBlock must not exceed 65535; for n = 14 the header is 01 0E 00 F1 FF.
    d[0] = at + n == raw_size ? 1 : 0;
    d[1] = uint8_t(n);
    d[2] = uint8_t(n >> 8);
    d[3] = uint8_t(~n);
    d[4] = uint8_t(~n >> 8);
    std::memcpy(d + 5, raw + at, n);
    d += 5 + n;
    at += n;
  }
  // The checksum runs over the raw rows, without the block headers, and is stored big-endian
  // unlike the block lengths.
  uLong adler = adler32(0L, Z_NULL, 0);
  for (uint64_t at = 0; at < raw_size;) {  // zlib takes at most a uInt at once
    const uInt n = uInt(raw_size - at < 0x40000000 ? raw_size - at : 0x40000000);
    adler = adler32(adler, raw + at, n);
    at += n;
  }
  put32(d, uint32_t(adler));
  // The CRC is placed by the computed stream length, so that formula must match the bytes written
  // above exactly.
  p = close_chunk(idat, uint32_t(stream));

  std::memcpy(p + 4, "IEND", 4);
  p = close_chunk(p, 0);
  std::free(raw);
  if (size) *size = uint64_t(p - png);
  return png;
}

// Returns 1 when a new PNG is stored, 0 while the capture is under way and -1 on failure. It does
// not wait, so the caller repeats the call until the result is not 0.
int control_screenshot_poll(ControlScreenshot* state, char* reason, int size) {
  auto say = [&](const char* format, auto... args) {
    if (reason && size > 0) std::snprintf(reason, size_t(size), format, args...);
  };
  if (!state) {
    say("%s", "the screenshot state owner is missing");
    return -1;
  }
  if (!state->pending) {
    if (!gpu_capture_request(reason, size)) return -1;
    state->pending = 1;
    return 0;
  }
  const uint8_t* pixels = nullptr;
  uint32_t width = 0, height = 0;
  const int got = gpu_capture_result(&pixels, &width, &height, reason, size);
  if (got == 0) return 0;
  // Cleared before the result is judged, so after success or failure the next poll requests a
  // fresh capture.
  state->pending = 0;
  if (got < 0 || !pixels) {
    if (got > 0) say("%s", "the renderer reported a capture without pixels");
    gpu_capture_discard();
    return -1;
  }
  // Pointers handed out for the previous PNG end here; a capture that failed above leaves that PNG
  // in place.
  std::free(state->png);
  state->png = control_png_from_bgra(pixels, width, height, &state->png_length);
  // The pixels belong to the capture, so it is discarded only after they are encoded.
  gpu_capture_discard();
  if (!state->png) {
    state->png_length = 0;
    say("PNG encode of the bounded %ux%u capture failed", unsigned(width), unsigned(height));
    return -1;
  }
  state->width = width;
  state->height = height;
  return 1;
}

// Does nothing unless a capture is outstanding; a PNG already stored is kept.
void control_screenshot_abandon(ControlScreenshot* state) {
  if (!state || !state->pending) return;
  gpu_capture_discard();
  state->pending = 0;
}

// The state keeps ownership, so the caller must not free the pointer.
const uint8_t* control_screenshot_png(const ControlScreenshot* state, uint64_t* length) {
  if (length) *length = state ? state->png_length : 0;
  return state ? state->png : nullptr;
}

}  // namespace vd::native
