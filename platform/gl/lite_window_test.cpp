#include "platform/gl/lite_window.h"

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/xvfb_server.h"

namespace quellam {
namespace {

std::string Renderer() {
  const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  return text ? text : "";
}

TEST(LiteWindow, HeadlessGivesSurfacelessEglContext) {
  testing::ScopedDisplayVariable no_display("");
  LiteWindow window;
  EXPECT_FALSE(window.IsValid());
  EXPECT_FALSE(window.MakeCurrent());
  window.Create(-1, -1, nullptr);
  ASSERT_EQ(window.kind(), LiteWindow::Kind::kEgl);
  ASSERT_TRUE(window.MakeCurrent());
  EXPECT_NE(Renderer(), "");
}

TEST(LiteWindow, UnderXvfbGivesGlxContextAndMovesTheWindow) {
  testing::XvfbServer server;
  if (server.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  testing::ScopedDisplayVariable display(server.name());
  LiteWindow window;
  ::testing::internal::CaptureStdout();
  window.Create(10, 20, "ignored");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "CreateWindow at (10,20)\n");
  ASSERT_EQ(window.kind(), LiteWindow::Kind::kGlx);
  ASSERT_TRUE(window.MakeCurrent());
  EXPECT_NE(Renderer(), "");
  // A second Create keeps the context it has.
  ::testing::internal::CaptureStdout();
  window.Create(30, 40, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace quellam
