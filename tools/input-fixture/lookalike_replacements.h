// The look-alike Vordo.exe's bodies of the routines the host answers natively, assembled from
// tools/fixture-game/vordo_bodies.S into a flat binary at build time (the .text of linked
// 0x401000 onward): only the routines' own ranges are laid into the image, so nothing else of
// the look-alike moves. The storage device check at 0x4AEE50 (its record and spin count at
// 0x9E8000-0x9E8023) and its unregistered copy at 0x9E0000; the vertex builder's addVertex at
// 0x5840A0 and its copy at 0x9E0100; the ADPCM decoders at 0x616770 and 0x616880 with their
// tables (to 0x616B70) and their copies from 0x9E0200; the sound channel poll at 0x594500 and
// its copy at 0x9E0800. Without the binary (a build that
// has not made it yet) nothing is laid and the routines are absent.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/fixture-game/pe_writer.h"

namespace inputfixture {

inline constexpr uint32_t kDeviceCheckRoutine = 0x4AEE50, kDeviceCheckResume = 0x4AEE86;
inline constexpr uint32_t kDeviceCheckCopy = 0x9E0000;
inline constexpr uint32_t kDeviceCheckRecord = 0x9E8000;  // ESI, EDI, ESI, ECX saved, return address, calls
inline constexpr uint32_t kDeviceCheckSpins = 0x9E8020;
inline constexpr uint32_t kAddVertexRoutine = 0x5840A0, kAddVertexCopy = 0x9E0100;
inline constexpr uint32_t kAdpcmMonoRoutine = 0x616770, kAdpcmStereoRoutine = 0x616880;
inline constexpr uint32_t kAdpcmMonoCopy = 0x9E0200, kAdpcmStereoCopy = 0x9E0310;
inline constexpr uint32_t kChannelPollRoutine = 0x594500, kChannelPollCopy = 0x9E0800;

// The linked ranges of the bodies, the only bytes of the assembled .text that are laid.
struct BodyRange {
  uint32_t from, to;
};
inline constexpr uint32_t kBodiesTextLinked = 0x401000;
inline constexpr BodyRange kVordoBodyRanges[] = {
    {kDeviceCheckRoutine, kDeviceCheckRoutine + 0xB0}, {kDeviceCheckCopy, kDeviceCheckCopy + 0xB0},
    {kAddVertexRoutine, kAddVertexRoutine + 0x80},     {kAddVertexCopy, kAddVertexCopy + 0x80},
    {kAdpcmMonoRoutine, kAdpcmMonoRoutine + 0x400},    {kAdpcmMonoCopy, kAdpcmMonoCopy + 0x400},
    {kChannelPollRoutine, kChannelPollRoutine + 0x100}, {kChannelPollCopy, kChannelPollCopy + 0x100}};

inline void lay_replacement_bodies(fixture::PeWriter& w) {
#ifdef VD_BINARY_DIR
  const std::string path = std::string(VD_BINARY_DIR) + "/replacement-bodies/vordo_bodies.bin";
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return;
  std::vector<uint8_t> text;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.insert(text.end(), chunk, chunk + n);
  fclose(f);
  constexpr uint32_t kLinked = 0x400000;
  for (const BodyRange& r : kVordoBodyRanges)
    for (uint32_t a = r.from; a < r.to && a - kBodiesTextLinked < text.size(); ++a)
      w.put8(a - kLinked, text[a - kBodiesTextLinked]);
#else
  (void)w;
#endif
}

}  // namespace inputfixture
