/*
 * Exercises GlobalUtil against the engine's context and, in one test, against a private Xvfb
 * server. GLTest tests start with CheckGLSupport already run on that context, so they can read the
 * flags it set. Tests that change GlobalParam call RestoreDefaults, so later tests in the same
 * process see the defaults again.
 */
#include "engine/gl/global_util.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include "engine/gl/gl_test_support.h"
#include "engine/gl/shader_man.h"
#include "platform/gl/lite_window.h"
#include "tests/support/xvfb_server.h"

namespace quellam {
namespace {

using testing::GLTest;

TEST(GLSupportCheck, CudaModeOnlyRecordsThatOpenGLIsUnused) {
  GlobalParam::RestoreDefaults();
  GlobalUtil::CheckGLSupport(1);
  // No driver query happens, so texture_size_limit keeps its default of 4096.
  EXPECT_EQ(GlobalParam::graphics_state, 1);
  EXPECT_EQ(GlobalParam::texture_size_limit, 4096);
  GlobalParam::RestoreDefaults();
}

TEST_F(GLTest, CheckSetsLimitsAndFlagsFromTheDriver) {
  GLint limit = 0;
  glGetIntegerv(GL_MAX_RECTANGLE_TEXTURE_SIZE_ARB, &limit);
  EXPECT_EQ(GlobalParam::texture_size_limit, limit);
  // The check both selects and enables the rectangle target.
  EXPECT_EQ(GlobalParam::texture_target, unsigned(GL_TEXTURE_RECTANGLE_ARB));
  // llvmpipe: not NVIDIA, so CUDA is not selectable and shaders stay unrolled.
  EXPECT_EQ(GlobalParam::nvidia_gpu, 0);
  EXPECT_EQ(GlobalParam::shader_loops, 0);
  EXPECT_EQ(GlobalParam::two_channel_textures, 1);
  EXPECT_EQ(GlobalParam::float_buffers, 0);
  EXPECT_TRUE(glIsEnabled(GL_TEXTURE_RECTANGLE_ARB));
}

TEST_F(GLTest, CheckBoundsTheWorkingDimensionByTheTextureLimit) {
  const int limit = GlobalParam::texture_size_limit;
  ASSERT_GT(limit, 3200);
  struct Case {
    int before, after;
  };
  // Each case starts from defaults with use_cuda set, showing that every run clears it on a
  // non-matching vendor.
  for (const Case c : {Case{3200, 3200}, Case{0, limit}, Case{limit + 1, limit}}) {
    GlobalParam::RestoreDefaults();
    GlobalParam::max_working_dimension = c.before;
    GlobalParam::use_cuda = 1;
    GlobalUtil::CheckGLSupport(0);
    EXPECT_EQ(GlobalParam::max_working_dimension, c.after) << c.before;
    EXPECT_EQ(GlobalParam::use_cuda, 0);
  }
}

TEST_F(GLTest, CheckRunsOnce) {
  GlobalParam::texture_size_limit = 123;
  // State is already 2, so the call returns before touching texture_size_limit.
  GlobalUtil::CheckGLSupport(0);
  EXPECT_EQ(GlobalParam::texture_size_limit, 123);
  GlobalParam::graphics_state = 0;
  // State 0 also counts as done, so the check does not run again to restore 2.
  GlobalUtil::CheckGLSupport(0);
  EXPECT_EQ(GlobalParam::graphics_state, 0);
}

TEST_F(GLTest, WithoutACurrentContextEveryRequirementFails) {
  LiteWindow::ReleaseCurrent();
  GlobalParam::RestoreDefaults();
  ::testing::internal::CaptureStderr();
  // With no current context glewInit fails, so all three requirement messages appear and no limit
  // is read.
  GlobalUtil::CheckGLSupport(0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Shader not supported by your hardware!\n"
            "Framebuffer object not supported!\n"
            "GL_ARB_texture_rectangle not supported!\n");
  EXPECT_EQ(GlobalParam::graphics_state, 0);
  EXPECT_EQ(GlobalParam::texture_size_limit, 4096);
  // Makes the engine's window context current again for the tests that follow.
  EXPECT_EQ(GlobalUtil::CreateGLContext(), 1);
}

TEST_F(GLTest, FramebufferStatusNamesTheFault) {
  FramebufferBinding binding;
  ::testing::internal::CaptureStderr();
  // A freshly bound framebuffer with nothing attached reports a missing attachment.
  EXPECT_FALSE(GlobalUtil::CheckFramebufferStatus());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Framebuffer incomplete,missing attachment\n");
  GLTexImage texture;
  texture.InitTexture(8, 4);
  texture.AttachToFramebuffer(0);
  EXPECT_TRUE(GlobalUtil::CheckFramebufferStatus());
  GLTexImage::DetachFromFramebuffer(0);
}

TEST_F(GLTest, FitViewPortSetsViewportAndProjection) {
  GlobalUtil::FitViewPort(37, 21);
  GLint port[4];
  glGetIntegerv(GL_VIEWPORT, port);
  EXPECT_EQ(port[2], 37);
  EXPECT_EQ(port[3], 21);
  GLfloat projection[16];
  glGetFloatv(GL_PROJECTION_MATRIX, projection);
  // glOrtho over 37 x 21 puts 2 / width and 2 / height on the diagonal.
  EXPECT_FLOAT_EQ(projection[0], 2.0f / 37);
  EXPECT_FLOAT_EQ(projection[5], 2.0f / 21);
}

TEST(GLSelectDisplay, UnknownDisplayIsReportedAndCleared) {
  GlobalParam::RestoreDefaults();
  // A display name for which no server is expected to run.
  GlobalParam::display_name = ":4711";
  ::testing::internal::CaptureStdout();
  GlobalUtil::SelectDisplay();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ERROR: invalid dispaly specified\n");
  EXPECT_EQ(GlobalParam::display_name, nullptr);
  GlobalParam::RestoreDefaults();
}

TEST(GLContext, NoWindowIsReported) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(GlobalUtil::ActivateWindowContext(nullptr), 0);
  // A null window is refused silently.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Makes a window of its own; the engine's context is made current again
// afterwards for the tests that follow in the same process.
TEST(GLContext, UnderXvfbTheCheckPassesOnGlx) {
  {
    testing::XvfbServer server;
    if (server.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    testing::ScopedDisplayVariable display(server.name());
    GlobalParam::RestoreDefaults();
    GlobalParam::window_x = 10;
    GlobalParam::window_y = 20;
    LiteWindow window;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(GlobalUtil::ActivateWindowContext(&window), 1);
    // The window prints its position on creation, taken from window_x and window_y.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "CreateWindow at (10,20)\n");
    EXPECT_EQ(window.kind(), LiteWindow::Kind::kGlx);
    GlobalUtil::CheckGLSupport(0);
    EXPECT_EQ(GlobalParam::graphics_state, 2);
    // On the new context every requirement is met, so graphics_state stays 2.
    EXPECT_GE(GlobalParam::texture_size_limit, 4096);
  }
  // The server is gone: the engine's own context must not live on it.
  GlobalParam::RestoreDefaults();
  EXPECT_EQ(GlobalUtil::CreateGLContext(), 1);
}

}  // namespace
}  // namespace quellam
