#include "platform/gl/lite_window.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace quellam {

namespace {

// A window without a server-side error handler would end the process on the
// first X error (a GLX request the server refuses); record the error instead.
bool g_x_error = false;
int RecordXError(::Display*, XErrorEvent*) {
  g_x_error = true;
  return 0;
}

// Keeps Mesa's driver (an object named *_dri.so) loaded for the rest of the
// process once a context was made on it. Closing a GLX display, or Mesa's own
// clean-up at exit, would unload it: a later context would load it again, and
// a leak checker running after that finds the blocks the driver still holds
// and its thread-local storage without their module (unnamed reports, or a
// crash on the stale entries).
void KeepDriverLoaded() {
  std::vector<std::string> drivers;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        constexpr char kSuffix[] = "_dri.so";
        const size_t length = info->dlpi_name ? std::strlen(info->dlpi_name) : 0;
        if (length >= sizeof(kSuffix) &&
            std::strcmp(info->dlpi_name + length - (sizeof(kSuffix) - 1), kSuffix) == 0)
          static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name);
        return 0;
      },
      &drivers);
  // Opened again with RTLD_NODELETE, a loaded object stays; the handle is
  // never closed.
  for (const std::string& driver : drivers)
    dlopen(driver.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

LiteWindow::~LiteWindow() { Destroy(); }

void LiteWindow::Create(int x, int y, const char* /*displayName*/) {
  if (IsValid()) return;
  if (CreateGlx(x, y)) return;
  CreateEgl();
}

bool LiteWindow::CreateGlx(int x, int y) {
  ::Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  int glx_error = 0, glx_event = 0;
  if (!glXQueryExtension(display, &glx_error, &glx_event)) {
    XCloseDisplay(display);
    return false;
  }
  // RGBA with 16 colour and 16 depth bits, drawn to a window.
  int attributes[] = {GLX_RGBA, GLX_BUFFER_SIZE, 16, GLX_DEPTH_SIZE, 16, None};
  XVisualInfo* visual = glXChooseVisual(display, DefaultScreen(display), attributes);
  if (!visual) {
    XCloseDisplay(display);
    return false;
  }
  ::Window root = RootWindow(display, visual->screen);
  XSetWindowAttributes window_attributes = {};
  window_attributes.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
  window_attributes.border_pixel = 0;
  ::Window window = XCreateWindow(display, root, 0, 0, 100, 100, 0, visual->depth, InputOutput,
                                  visual->visual, CWColormap | CWBorderPixel, &window_attributes);
  XClassHint class_hint = {const_cast<char*>("SIFT_ENGINE"), const_cast<char*>("SIFT_ENGINE_LITE")};
  XSetClassHint(display, window, &class_hint);
  XStoreName(display, window, "SIFT_ENGINE");
  if (x != -1) {
    XMoveWindow(display, window, x, y);
    std::printf("CreateWindow at (%d,%d)\n", x, y);
  }
  auto previous_handler = XSetErrorHandler(RecordXError);
  g_x_error = false;
  GLXContext context = glXCreateContext(display, visual, nullptr, True);
  XSync(display, False);
  XSetErrorHandler(previous_handler);
  XFree(visual);
  if (!context || g_x_error) {
    if (context) glXDestroyContext(display, context);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return false;
  }
  KeepDriverLoaded();
  x_display_ = display;
  window_ = window;
  glx_context_ = context;
  kind_ = Kind::kGlx;
  return true;
}

bool LiteWindow::CreateEgl() {
  auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!get_platform_display) return false;
  EGLDisplay display =
      get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY) return false;
  EGLint major = 0, minor = 0;
  if (!eglInitialize(display, &major, &minor)) return false;
  EGLint config_attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE,
                                EGL_PBUFFER_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  if (!eglBindAPI(EGL_OPENGL_API) ||
      !eglChooseConfig(display, config_attributes, &config, 1, &configs) || configs < 1)
    return false;
  // No version asked for: Mesa then gives its highest compatibility profile.
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
  if (context == EGL_NO_CONTEXT) return false;
  KeepDriverLoaded();
  egl_display_ = display;
  egl_context_ = context;
  kind_ = Kind::kEgl;
  return true;
}

void LiteWindow::ReleaseCurrent() {
  if (eglGetCurrentContext() != EGL_NO_CONTEXT)
    eglMakeCurrent(eglGetCurrentDisplay(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  if (glXGetCurrentContext()) glXMakeCurrent(glXGetCurrentDisplay(), None, nullptr);
}

bool LiteWindow::MakeCurrent() {
  // A thread has one current context across both APIs: release the other
  // API's context first, as the drivers refuse to switch over it.
  switch (kind_) {
    case Kind::kGlx: {
      ReleaseCurrent();
      auto* display = static_cast<::Display*>(x_display_);
      auto previous_handler = XSetErrorHandler(RecordXError);
      g_x_error = false;
      const bool current = glXMakeCurrent(display, window_, static_cast<GLXContext>(glx_context_));
      XSync(display, False);
      XSetErrorHandler(previous_handler);
      return current && !g_x_error;
    }
    case Kind::kEgl:
      ReleaseCurrent();
      return eglMakeCurrent(egl_display_, EGL_NO_SURFACE, EGL_NO_SURFACE, egl_context_);
    case Kind::kNone:
      break;
  }
  return false;
}

void LiteWindow::Destroy() {
  if (kind_ == Kind::kGlx) {
    auto* display = static_cast<::Display*>(x_display_);
    if (glXGetCurrentContext() == glx_context_) glXMakeCurrent(display, None, nullptr);
    glXDestroyContext(display, static_cast<GLXContext>(glx_context_));
    XDestroyWindow(display, window_);
    XCloseDisplay(display);
  } else if (kind_ == Kind::kEgl) {
    if (eglGetCurrentContext() == egl_context_)
      eglMakeCurrent(egl_display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    // The surfaceless display is one per process and shared by every context
    // on it; terminating it would take other windows' contexts down too.
    eglDestroyContext(egl_display_, egl_context_);
  }
  x_display_ = nullptr;
  window_ = 0;
  glx_context_ = nullptr;
  egl_display_ = nullptr;
  egl_context_ = nullptr;
  kind_ = Kind::kNone;
}

}  // namespace quellam
