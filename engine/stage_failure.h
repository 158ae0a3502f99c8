#pragma once

#include <string>

namespace quellam {

// A device stage that could not do its work (an allocation or a launch that
// failed, out of device memory most often) marks the current image's
// extraction as failed. The engine and the view kernels go on with what they
// have, so without this record a lost view would only show as fewer
// keypoints; the extraction driver clears it before an image and checks it
// after. Thread-safe; the first failure since the last clear is kept.
void note_stage_failure(const std::string& stage, const std::string& cause);
void clear_stage_failure();
// "<stage>: <cause>" of the first failure since the last clear; empty when
// every stage did its work.
std::string stage_failure();

}  // namespace quellam
