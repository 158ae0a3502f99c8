#pragma once

// The hidden window that holds the engine's OpenGL context. With an X display
// it is a GLX context on a 100 x 100 window that is never mapped; without one
// (or when the display offers no GLX visual) it is an EGL context on Mesa's
// surfaceless platform. Either way the context is a compatibility profile, as
// the engine's shaders use the fixed-function texture coordinates.

namespace quellam {

class LiteWindow {
 public:
  enum class Kind { kNone, kGlx, kEgl };

  LiteWindow() = default;
  LiteWindow(const LiteWindow&) = delete;
  LiteWindow& operator=(const LiteWindow&) = delete;
  virtual ~LiteWindow();

  // Makes the window and its context; nothing when a context exists. x = -1
  // keeps the default position. displayName is not used: the window is always
  // made on the default display.
  void Create(int x, int y, const char* displayName);
  bool IsValid() const { return kind_ != Kind::kNone; }
  // Makes the context current on the calling thread.
  bool MakeCurrent();
  Kind kind() const { return kind_; }
  // Leaves the calling thread without a current context, GLX or EGL.
  static void ReleaseCurrent();

 private:
  bool CreateGlx(int x, int y);
  bool CreateEgl();
  void Destroy();

  Kind kind_ = Kind::kNone;
  // GLX: the X display, the window and the rendering context.
  void* x_display_ = nullptr;
  unsigned long window_ = 0;
  void* glx_context_ = nullptr;
  // EGL: the display and the context.
  void* egl_display_ = nullptr;
  void* egl_context_ = nullptr;
};

}  // namespace quellam
