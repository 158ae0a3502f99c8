#pragma once

// Shared pieces of the OpenGL back-end tests: a fixture with the engine's
// context current and the capability check done, and host round trips of
// float textures through pixel buffers.

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <vector>

#include "engine/gl/gl_tex_image.h"
#include "engine/gl/global_util.h"
#include "engine/gl/shader_man.h"
#include "engine/global_param.h"
#include "engine/sift_param.h"

namespace quellam::testing {

class GLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalParam::RestoreDefaults();
    ASSERT_EQ(GlobalUtil::CreateGLContext(), 1);
    GlobalUtil::CheckGLSupport(0);
    ASSERT_EQ(GlobalParam::graphics_state, 2);
  }
  void TearDown() override {
    ShaderMan::DestroyShaders();
    FramebufferBinding::ReleaseShared();
    GlobalParam::RestoreDefaults();
  }
};

// With a shader bag of the given kind loaded at the default parameters.
class GLBagTest : public GLTest {
 protected:
  void LoadBag(bool packed) {
    GlobalParam::packed_pyramid = packed;
    param_.ParamSetup(0);
    ShaderMan::InitShaderMan(param_);
    ASSERT_TRUE(ShaderMan::HaveShaderMan());
  }
  SiftParam param_;
};

// Fills the texture (w x h texels of `channels` floats: 4 for GL_RGBA, 1 for
// GL_LUMINANCE) from host values.
inline void Upload(GLTexImage& texture, int w, int h, const std::vector<float>& values,
                   GLenum format) {
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
  glBufferData(GL_PIXEL_UNPACK_BUFFER, values.size() * sizeof(float), values.data(),
               GL_STATIC_DRAW);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  texture.CopyFromPBO(buffer, w, h, format);
  glDeleteBuffers(1, &buffer);
}

// Reads w x h texels back: 4 floats each for GL_RGBA, the red channel for
// GL_LUMINANCE. Empty when the copy failed.
inline std::vector<float> Download(GLTexImage& texture, int w, int h, GLenum format) {
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  std::vector<float> values;
  if (texture.CopyToPBO(buffer, w, h, format)) {
    values.resize(size_t(w) * h * (format == GL_RGBA ? 4 : 1));
    glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
    glGetBufferSubData(GL_PIXEL_PACK_BUFFER, 0, values.size() * sizeof(float), values.data());
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  }
  glDeleteBuffers(1, &buffer);
  return values;
}

// Channel c of every texel of an RGBA read-back.
inline std::vector<float> Channel(const std::vector<float>& rgba, int c) {
  std::vector<float> out(rgba.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) out[i] = rgba[4 * i + c];
  return out;
}

}  // namespace quellam::testing
