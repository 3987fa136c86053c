// The game's IMA ADPCM block decoders (Vordo.exe 0x616770 mono and 0x616880 stereo, cdecl,
// the handler popping the return address) answered natively, always. Their verify mode puts
// back the decoder state the native call consumed, lets the game's body decode again and
// compares every sample and the final state.
#pragma once

#include <cstdint>

struct X86pCpu;

namespace vd::native {

inline constexpr uint32_t kAdpcmMono = 0x616770;
inline constexpr uint32_t kAdpcmStereo = 0x616880;

// The published IMA ADPCM tables.
extern const int32_t kStep[89];
extern const int32_t kIndex[8];

// One step: the new sample (also the new predictor); the step comes from the index before
// its update.
int32_t ima_adpcm_step(uint32_t nibble, int32_t* predictor, int32_t* index);
// Runs the game's body on a copy of the entry record after putting the entry state back, and
// stops the process at the first difference.
void audio_adpcm_verify_or_abort(const X86pCpu& entry, uint32_t linked, uint32_t output, uint32_t output_bytes,
                                 int channels, const int32_t* entry_predictors, const int32_t* entry_indices,
                                 uint32_t predictor_at, uint32_t index_at);
void override_00616770(X86pCpu* cpu);
void override_00616880(X86pCpu* cpu);
int audio_adpcm_register_overrides();
void audio_adpcm_reset_for_tests();

}  // namespace vd::native
