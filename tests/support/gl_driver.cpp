#include "tests/support/gl_driver.h"

#include <GL/glx.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <string>
#include <vector>

namespace quellam::testing {

namespace {

// Paths of the loaded objects that sit in a DRI driver folder.
std::vector<std::string> LoadedDriverPaths() {
  std::vector<std::string> paths;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        const char* name = info->dlpi_name;
        const size_t length = name ? std::strlen(name) : 0;
        constexpr const char kSuffix[] = "_dri.so";
        constexpr size_t kSuffixLength = sizeof(kSuffix) - 1;
        if (length > kSuffixLength && std::strcmp(name + length - kSuffixLength, kSuffix) == 0)
          static_cast<std::vector<std::string>*>(data)->push_back(name);
        return 0;
      },
      &paths);
  return paths;
}

void PinDriver(const std::string& display_name) {
  ::Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return;
  // Making a context is what loads the driver.
  int attributes[] = {GLX_RGBA, None};
  XVisualInfo* visual = glXChooseVisual(display, DefaultScreen(display), attributes);
  GLXContext context = visual ? glXCreateContext(display, visual, nullptr, True) : nullptr;
  // A loaded object opened again with RTLD_NODELETE stays loaded; the handle
  // is never closed.
  for (const std::string& path : LoadedDriverPaths())
    dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  if (context) glXDestroyContext(display, context);
  if (visual) XFree(visual);
  XCloseDisplay(display);
}

}  // namespace

void KeepGlDriverLoaded(const std::string& display_name) {
  static bool pinned = false;
  if (pinned) return;
  pinned = true;
  PinDriver(display_name);
}

}  // namespace quellam::testing
