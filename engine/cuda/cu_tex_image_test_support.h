#pragma once

// Host round trips of device images in the kernel tests.

#include <gtest/gtest.h>

#include <vector>

#include "engine/cuda/cu_tex_image.h"

namespace quellam::testing {

// Sizes the image to w x h x c and fills it with the values (w h c of them).
inline void upload(CuTexImage& image, const std::vector<float>& values, int w, int h, int c = 1) {
  image.InitTexture(w, h, c);
  ASSERT_EQ(image.value_count(), values.size());
  image.UploadFromHost(values.data());
}

inline std::vector<float> download(const CuTexImage& image) {
  std::vector<float> values(image.value_count());
  image.DownloadToHost(values.data());
  return values;
}

}  // namespace quellam::testing
