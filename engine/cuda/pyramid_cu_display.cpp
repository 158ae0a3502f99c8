// The CUDA pyramid's viewer side: level images and feature lists converted by
// the display kernels into OpenGL buffers and the display texture.

#include <GL/glew.h>
#include <cuda_runtime.h>

#include <vector>

#include "engine/cuda/cuda_kernels.h"
#include "engine/cuda/pyramid_cu.h"
#include "engine/gl/gl_tex_image.h"

namespace quellam {
namespace {

constexpr int kBoxVertices = 10;

// GLEW leaves the entry points null until a context is set up.
bool HaveGLContext() {
  return GlobalParam::graphics_state == 2 && glGenBuffers != nullptr && glBufferData != nullptr;
}

bool HasPixels(const CuTexImage* image) {
  return image != nullptr && image->data() != nullptr && image->width() > 0 && image->height() > 0;
}

}  // namespace

// A view of the buffer where CUDA can map it; otherwise (the device stand-in,
// or a context of another vendor's driver) the device scratch, whose content
// then reaches the buffer through the host. After one failed mapping the
// pyramid does not try again (the view reports each failure).
bool PyramidCU::FillDisplayBuffer(unsigned buffer, int w, int h, int channels,
                                  const std::function<void(CuTexImage*)>& fill) {
  if (display_maps_buffers_) {
    CuTexImage view(w, h, channels, buffer);
    if (view.data() != nullptr) {
      fill(&view);
      return cudaGetLastError() == cudaSuccess;
    }
    display_maps_buffers_ = false;
  }
  if (!display_scratch_) display_scratch_ = std::make_unique<CuTexImage>();
  CuTexImage& scratch = *display_scratch_;
  scratch.InitTexture(w, h, channels);
  if (scratch.data() == nullptr) return false;
  fill(&scratch);
  if (cudaGetLastError() != cudaSuccess) return false;
  std::vector<float> host(scratch.value_count());
  if (cudaMemcpy(host.data(), scratch.data(), scratch.byte_count(), cudaMemcpyDeviceToHost) !=
      cudaSuccess) {
    return false;
  }
  while (glGetError() != GL_NO_ERROR) {
  }
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
  glBufferData(GL_PIXEL_UNPACK_BUFFER, static_cast<GLsizeiptr>(scratch.byte_count()), host.data(),
               GL_STATIC_DRAW);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  return glGetError() == GL_NO_ERROR;
}

GLTexImage* PyramidCU::GetLevelTexture(int octave, int level, int kind) {
  if (display_texture_ == nullptr) display_texture_ = new GLTexImage;
  display_texture_->SetImageSize(0, 0);
  const int index = level - param.level_min;
  if (!HaveGLContext() || index < 0 || index >= param.levels_per_octave || kind < 0 ||
      kind > kLevelGradient) {
    return display_texture_;
  }
  CuTexImage* source = GetLevelImage(octave, index, kind);
  CuTexImage* dog = GetLevelImage(octave, index, kLevelDog);
  if (!HasPixels(source) || (kind == kLevelKeypoints && !HasPixels(dog))) return display_texture_;
  const int w = source->width(), h = source->height();
  const bool colour = kind == kLevelKeypoints;
  if (display_buffer_ == 0) glGenBuffers(1, &display_buffer_);
  const bool filled =
      FillDisplayBuffer(display_buffer_, w, h, colour ? 4 : 1, [&](CuTexImage* dst) {
        switch (kind) {
          case kLevelDog:
            CudaKernels::ConvertDogForDisplay(source, dst);
            break;
          case kLevelKeypoints:
            CudaKernels::ConvertKeypointsForDisplay(source, dog, dst);
            break;
          case kLevelGradient:
            CudaKernels::ConvertGradientForDisplay(source, dst);
            break;
          default:
            cudaMemcpy(dst->data(), source->data(), dst->byte_count(), cudaMemcpyDeviceToDevice);
        }
      });
  if (filled) display_texture_->CopyFromPBO(display_buffer_, w, h, colour ? GL_RGBA : GL_LUMINANCE);
  return display_texture_;
}

void PyramidCU::GenerateDisplayBuffers() {
  if (!HaveGLContext()) return;
  const std::size_t levels = static_cast<std::size_t>(param.dog_levels) * octave_count;
  GrowDisplayBuffers(levels, glGenBuffers);
  for (std::size_t level = 0; level < levels && level < level_feature_counts.size(); ++level) {
    const int count = level_feature_counts[level];
    CuTexImage* list = &feature_lists_[level];
    if (count <= 0 || list->width() != count) continue;
    FillDisplayBuffer(display_boxes[level], count * kBoxVertices, 1, 4,
                      [&](CuTexImage* dst) { CudaKernels::MakeKeypointBoxes(list, dst); });
    FillDisplayBuffer(display_points[level], count, 1, 4,
                      [&](CuTexImage* dst) { CudaKernels::MakeKeypointPoints(list, dst); });
  }
}

void PyramidCU::ReleaseDisplayBuffers() { DeleteDisplayBuffers(glDeleteBuffers); }

void PyramidCU::ReleaseDisplay() {
  if (display_buffer_ != 0 && glDeleteBuffers != nullptr) glDeleteBuffers(1, &display_buffer_);
  display_buffer_ = 0;
  delete display_texture_;
  display_texture_ = nullptr;
  display_scratch_.reset();
}

}  // namespace quellam
