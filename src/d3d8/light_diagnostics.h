// The two lighting diagnostics that look at each fixed-function draw as the light fill hands
// it over: the light dump (VD_LIGHT_DUMP) prints the whole lighting of chosen lit draws, the
// light survey (VD_LIGHT_SURVEY) classifies every draw of the game's play and says which lit
// draws cannot come out brighter than black. Both wait for the scene gate and a frame that
// has already submitted VD_LIGHT_DUMP_MIN draws, so menus stay out; neither changes a draw.
// The hooks and the report lines are declared with the light fill in d3d8/draw.h.
#pragma once

#include <cstdint>

#include "gpu/draw_record.h"

namespace vd::d3d8 {

// A lit draw whose brightness bound is below this cannot come out brighter than black.
inline constexpr double kSurveyBlackBound = 0.02;
// Distinct signatures of bounded-black draws the survey describes.
inline constexpr int kSurveySignatureMax = 8;

// The brightest luma the draw's lighting can reach with every light facing every vertex
// (N.L = 1); with ignore_distance set, point lights add at full strength wherever they are.
double survey_bound(const vd::gpu::GpuDraw* draw, int ignore_distance);

// Forgets every switch reading and count (tests only).
void d3d8_light_diagnostics_reset_for_tests();

}  // namespace vd::d3d8
