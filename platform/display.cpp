/*
 * Decides once per process whether an X display opens and gates every OpenCV window on that
 * answer, so the window toolkit is only called when a display exists.
 */
#include "platform/display.h"

#include <X11/Xlib.h>

#include <iostream>
#include <opencv2/highgui.hpp>

namespace quellam {

namespace {

// The connection is opened only to test it; XOpenDisplay(nullptr) uses the DISPLAY variable.
bool can_open_x_display() {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}

}  // namespace

Display& Display::instance() {
  // A function-local static, so the probe runs once, on first use.
  static Display display(can_open_x_display());
  return display;
}

Display Display::headless() { return Display(false); }

bool Display::show(const std::string& name, const cv::Mat& image) {
  if (!available_) {
    if (!told_) {
      std::cout << "No display available, match windows are skipped ..." << std::endl;
      told_ = true;
    }
    return false;
  }
  cv::namedWindow(name, cv::WINDOW_AUTOSIZE);
  cv::imshow(name, image);
  // A delay of 0 blocks until a key is pressed.
  cv::waitKey(0);
  return true;
}

}  // namespace quellam
