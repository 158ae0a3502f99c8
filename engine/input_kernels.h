#pragma once

// Device conversions of the engine's input image: each output pixel (x, y)
// takes the source pixel (s x, s y) of a source with pitchOri pixels a row,
// converted to one grey float; the output has pitchNew x heightNew pixels.
// Each launcher returns 1 for a supported format, 0 (nothing launched)
// otherwise. No error test follows the launches.

namespace quellam {

// 8-bit sources, values / 255.
int LaunchByteToFloat(unsigned format, int pitch_ori, int pitch_new, int height_new,
                      int step_factor, const void* src, float* dst);
// 16-bit sources, values / 65535.
int LaunchShortToFloat(unsigned format, int pitch_ori, int pitch_new, int height_new,
                       int step_factor, const void* src, float* dst);
// Float sources.
int LaunchFloatToGray(unsigned format, int pitch_ori, int pitch_new, int height_new,
                      int step_factor, const void* src, float* dst);
// Copies the first pitchNew values of each of heightNew rows of a grey float image.
int LaunchSkipColumns(int pitch_ori, int pitch_new, int height_new, const float* src, float* dst);

}  // namespace quellam
