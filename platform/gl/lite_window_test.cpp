/*
 * Tests both ways LiteWindow gets a context. With the display variable emptied it must fall back
 * to surfaceless EGL; under a private Xvfb server it must make a GLX context on a hidden window.
 * OnlyWindow opens its own connection to read that window as another client sees it. Renderer
 * shows a context is current by getting a non-empty renderer string from GL.
 */
#include "platform/gl/lite_window.h"

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/xvfb_server.h"

// Last: Xlib's macros (None, Bool, ...) clash with names in the test headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quellam {
namespace {

struct WindowFacts {
  std::string name, class_name;
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
  // Defaults to true so that a window that could not be queried fails the not-mapped check.
  bool mapped = true;
};

// The one top-level window on the display, as another client sees it.
WindowFacts OnlyWindow(const std::string& display_name) {
  WindowFacts facts;
  ::Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return facts;
  ::Window root = DefaultRootWindow(display), parent, *children = nullptr;
  unsigned count = 0;
  // Facts are filled only when exactly one top-level window exists; otherwise the defaults are
  // returned, and the name and geometry checks fail.
  if (XQueryTree(display, root, &root, &parent, &children, &count) && count == 1) {
    char* name = nullptr;
    if (XFetchName(display, children[0], &name) && name) facts.name = name;
    if (name) XFree(name);
    XClassHint hint = {};
    if (XGetClassHint(display, children[0], &hint)) {
      facts.class_name = hint.res_class;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    XWindowAttributes attributes;
    XGetWindowAttributes(display, children[0], &attributes);
    facts.x = attributes.x;
    facts.y = attributes.y;
    facts.width = attributes.width;
    facts.height = attributes.height;
    facts.mapped = attributes.map_state != IsUnmapped;
  }
  if (children) XFree(children);
  XCloseDisplay(display);
  return facts;
}

std::string Renderer() {
  const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  return text ? text : "";
}

TEST(LiteWindow, HeadlessGivesSurfacelessEglContext) {
  // With the variable empty no X display opens, so Create goes down the EGL path.
  testing::ScopedDisplayVariable no_display("");
  LiteWindow window;
  EXPECT_FALSE(window.IsValid());
  // Before Create the kind is kNone, so MakeCurrent returns false.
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
  const WindowFacts facts = OnlyWindow(server.name());
  EXPECT_EQ(facts.name, "SIFT_ENGINE");
  EXPECT_EQ(facts.class_name, "SIFT_ENGINE_LITE");
  EXPECT_EQ(facts.x, 10);
  EXPECT_EQ(facts.y, 20);
  EXPECT_EQ(facts.width, 100u);
  EXPECT_EQ(facts.height, 100u);
  // The window was created but never mapped.
  EXPECT_FALSE(facts.mapped);
  // A second Create keeps the context it has.
  ::testing::internal::CaptureStdout();
  // Create returns at once when a context exists: nothing is printed and the window is not moved.
  window.Create(30, 40, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace quellam
