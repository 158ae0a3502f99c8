#pragma once

#include <string>

namespace cv {
class Mat;
}

namespace quellam {

// Match windows. OpenCV's window toolkit aborts the process when no display
// can be opened, so every window goes through here: with a display the image
// is shown and the call waits for a key; without one the first call says once
// that windows are skipped and every call returns at once.
class Display {
 public:
  // The process-wide display, probed on first use.
  static Display& instance();

  bool available() const { return available_; }
  // Shows `image` in the window `name` and waits for a key. Returns whether a
  // window was shown.
  bool show(const std::string& name, const cv::Mat& image);

  // For tests: a display that never opens windows and has said nothing yet.
  static Display headless();

 private:
  explicit Display(bool available) : available_(available) {}
  bool available_;
  bool told_ = false;
};

}  // namespace quellam
