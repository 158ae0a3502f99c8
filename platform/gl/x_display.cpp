/*
 * Probes an X display by opening a connection and closing it at once.
 */
#include "platform/gl/x_display.h"

#include <X11/Xlib.h>

namespace quellam {

bool XDisplayExists(const char* name) {
  ::Display* display = XOpenDisplay(name);
  if (!display) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace quellam
