#pragma once

// The engine's input image. It takes pixels from host memory, from CUDA device
// memory or from an image file (DevIL), decides how far the input is
// down-sampled, converts it to one grey value per pixel and leaves the result
// where the back end reads it: for the OpenGL back end in its own rectangle
// texture, for the CUDA back end in a float buffer (host or device) whose
// width is a multiple of 4.

#include "engine/gl/gl_tex_image.h"

namespace quellam {

class GLTexInput : public GLTexImage {
 public:
  GLTexInput() = default;
  ~GLTexInput() override;

  // Supported layouts: format GL_LUMINANCE, GL_LUMINANCE_ALPHA (first channel
  // read), GL_RGB, GL_RGBA, GL_BGR or GL_BGRA with type GL_UNSIGNED_BYTE,
  // GL_UNSIGNED_SHORT or GL_FLOAT; interleaved, tightly packed rows, row 0
  // first. The OpenGL back end hands any other layout to OpenGL as it is.
  // Each load replaces the previous input.
  bool LoadHostPixels(int width, int height, const void* data, unsigned format, unsigned type);
  // Pixels in CUDA device memory. A float grey image whose width is a multiple
  // of 4 and that needs no down-sampling is read in place: the caller keeps it
  // valid until the run that loaded it has returned. The OpenGL back end only
  // records the sizes.
  bool LoadDevicePixels(int width, int height, const void* device_data, unsigned format,
                        unsigned type);
  // Reads an image file with DevIL (8 bits per channel) and loads its pixels
  // from host memory; width and height receive the file's size.
  bool LoadImageFile(const char* path, int& width, int& height);

  // Drops a caller's buffer that was read in place (valid only during the
  // call that handed it over); true when there was one.
  bool ForgetBorrowedPixels();
  // True when the texture holds the pixels of the last load (OpenGL back end).
  bool HasTexturePixels() const { return texture_pixels_; }

  static bool IsSupported(unsigned format, unsigned type);
  static int ChannelCount(unsigned format);  // 0 for an unknown format

  // The input is held at 1 / 2^downsample_level of the size passed in.
  int downsample_level = 0;
  // 0 = colour texture; 1 = grey (unchanged or converted in the texture);
  // 2 = grey converted into the owned buffer.
  int luminance_state = 0;
  bool owned_on_device = false;
  float* owned_buffer = nullptr;
  // Where the CUDA back end reads the grey input: image width x image height
  // floats, the owned buffer or the caller's buffer. Null when no input is
  // held, and with the OpenGL back end, whose input is the texture.
  const float* data = nullptr;

 private:
  // Releases the owned buffer with the release that matches where it lies.
  void ReleaseOwnedBuffer();
  // Down-sampling decision and sizes; false when the input cannot be taken.
  bool ChooseLevel(int width, int height, bool supported, int& w, int& h);
  void SetSizes(int w, int h);
  // The OpenGL back end's upload of a w x h input from a width-wide source.
  bool UploadTexture(int width, int w, int h, const void* pixels, unsigned format, unsigned type,
                     bool supported);

  bool texture_pixels_ = false;
};

}  // namespace quellam
