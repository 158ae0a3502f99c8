#pragma once

// The engine's input image. It takes pixels from host memory, from CUDA device
// memory or from an image file (DevIL), decides how far the input is
// down-sampled, converts it to one grey float per pixel and leaves the result
// where the back end reads it. For the CUDA back end that is a float buffer
// (host or device) whose width is a multiple of 4.

namespace quellam {

class GLTexInput {
 public:
  GLTexInput() = default;
  GLTexInput(const GLTexInput&) = delete;
  GLTexInput& operator=(const GLTexInput&) = delete;
  virtual ~GLTexInput();

  // Supported layouts: format GL_LUMINANCE, GL_LUMINANCE_ALPHA (first channel
  // read), GL_RGB, GL_RGBA, GL_BGR or GL_BGRA with type GL_UNSIGNED_BYTE,
  // GL_UNSIGNED_SHORT or GL_FLOAT; interleaved, tightly packed rows, row 0
  // first. Each load replaces the previous input.
  bool LoadHostPixels(int width, int height, const void* data, unsigned format, unsigned type);
  // Pixels in CUDA device memory. A float grey image whose width is a multiple
  // of 4 and that needs no down-sampling is read in place: the caller keeps it
  // valid until the run that loaded it has returned.
  bool LoadDevicePixels(int width, int height, const void* device_data, unsigned format,
                        unsigned type);
  // Reads an image file with DevIL (8 bits per channel) and loads its pixels
  // from host memory; width and height receive the file's size.
  bool LoadImageFile(const char* path, int& width, int& height);

  // Drops a caller's buffer that was read in place (valid only during the
  // call that handed it over); true when there was one.
  bool ForgetBorrowedPixels();

  static bool IsSupported(unsigned format, unsigned type);
  static int ChannelCount(unsigned format);  // 0 for an unknown format

  // The texture record (shared with the OpenGL textures).
  unsigned texture_name = 0;
  int image_width = 0;
  int image_height = 0;
  int texture_width = 0;
  int texture_height = 0;
  int draw_width = 0;
  int draw_height = 0;

  // The input is held at 1 / 2^downsample_level of the size passed in.
  int downsample_level = 0;
  // 0 = colour texture; 1 = grey (unchanged or converted in the texture);
  // 2 = grey converted into the owned buffer.
  int luminance_state = 0;
  bool owned_on_device = false;
  float* owned_buffer = nullptr;
  // Where the CUDA back end reads the grey input: image_width x image_height
  // floats, the owned buffer or the caller's buffer. Null when no input is held.
  const float* data = nullptr;

 private:
  // Releases the owned buffer with the release that matches where it lies.
  void ReleaseOwnedBuffer();
  // Down-sampling decision and sizes; false when the input cannot be taken.
  bool ChooseLevel(int width, int height, bool supported, int& w, int& h);
};

}  // namespace quellam
