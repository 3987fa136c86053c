// The picture and the sound of a generated movie, shared by the generator and the tests
// that read them back: each frame shows its own number as eight black or white bars across
// the top quarter (bit 7 at the left), a diagonal gradient that moves by four pixels a frame
// below them, and the sound is a 440 Hz sine at half scale.
#pragma once

#include <cstdint>

namespace vd::moviefixture {

inline constexpr int kFrameBits = 8;
inline constexpr double kToneHz = 440.0;
inline constexpr double kToneAmplitude = 0.5;

// Luma (0..255) of pixel (x, y) of frame n in a w x h picture.
inline uint8_t pattern_luma(int x, int y, int w, int h, int n) {
  if (y < h / 4) {
    int bar = x * kFrameBits / w;
    return ((n >> (kFrameBits - 1 - bar)) & 1) ? 235 : 16;
  }
  return uint8_t(40 + ((x + y + 4 * n) & 127));
}

// The frame number read back from BGRA pixels (rows `pitch` bytes apart): each bar's centre
// on the row at an eighth of the height, green channel against the middle grey.
inline int pattern_frame_number(const uint8_t* bgra, int w, int h, int pitch) {
  int row = h / 8;
  int n = 0;
  for (int bar = 0; bar < kFrameBits; ++bar) {
    int x = (2 * bar + 1) * w / (2 * kFrameBits);
    uint8_t g = bgra[size_t(row) * size_t(pitch) + size_t(x) * 4 + 1];
    n = (n << 1) | (g > 128 ? 1 : 0);
  }
  return n;
}

}  // namespace vd::moviefixture
