#include <GL/glew.h>

#include "engine/gl_tex_input.h"

#include <IL/il.h>
#include <cuda_runtime.h>

#include <cstddef>
#include <iostream>
#include <memory>
#include <new>
#include <type_traits>

#include "engine/gl/shader_man.h"
#include "engine/global_param.h"
#include "engine/grey_pixel.h"
#include "engine/input_kernels.h"

namespace quellam {

namespace {

using G = GlobalParam;

bool CudaSelected() { return G::use_cuda || G::use_opencl; }

// Output (x, y) of a width x height result takes source pixel (s x, s y) of a
// source with `pitch` pixels a row.
// With Out = float every type becomes a float in 0..1 (the CUDA back end's
// input); with Out = T integers stay integers of their own type (the OpenGL
// back end's upload).
template <class T, class Out>
void ConvertToGrey(const T* src, int pitch, unsigned format, int s, int width, int height,
                   Out* dst) {
  const std::size_t channels = InputChannelCount(format);
  const ChannelOrder order = InputChannelOrder(format);
  for (int y = 0; y < height; ++y) {
    const T* row = src + static_cast<std::size_t>(y) * s * pitch * channels;
    Out* out = dst + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      const T* p = row + static_cast<std::size_t>(x) * s * channels;
      if constexpr (std::is_same_v<T, float>) {
        out[x] = FloatGrey(p, order);
      } else if constexpr (std::is_same_v<Out, float>) {
        out[x] = IntegerGrey(p, order, sizeof(T) == 1 ? 255.0f : 65535.0f);
      } else {
        out[x] = IntegerGreyLevel(p, order);
      }
    }
  }
}

// The input's grey levels in its own type, uploaded as one luminance channel;
// false when the buffer cannot be allocated.
template <class T>
bool UploadGreyLevels(const void* pixels, int pitch, unsigned format, int s, int w, int h,
                      unsigned type) {
  std::unique_ptr<T[]> grey(new (std::nothrow) T[static_cast<std::size_t>(w) * h]);
  if (!grey) {
    std::cerr << "Unable to allocate the input image (" << w << "x" << h << ")\n";
    return false;
  }
  ConvertToGrey(static_cast<const T*>(pixels), pitch, format, s, w, h, grey.get());
  glTexImage2D(GlobalParam::texture_target, 0, kGlLuminance32f, w, h, 0, GL_LUMINANCE, type,
               grey.get());
  return true;
}

}  // namespace

GLTexInput::~GLTexInput() { ReleaseOwnedBuffer(); }

int GLTexInput::ChannelCount(unsigned format) { return InputChannelCount(format); }

bool GLTexInput::IsSupported(unsigned format, unsigned type) {
  return ChannelCount(format) > 0 &&
         (type == kGlUnsignedByte || type == kGlUnsignedShort || type == kGlFloat);
}

void GLTexInput::ReleaseOwnedBuffer() {
  if (owned_buffer != nullptr) {
    if (owned_on_device) {
      cudaFree(owned_buffer);
    } else {
      delete[] owned_buffer;
    }
  }
  owned_buffer = nullptr;
  data = nullptr;
}

bool GLTexInput::ForgetBorrowedPixels() {
  if (data == nullptr || data == owned_buffer) return false;
  data = nullptr;
  return true;
}

void GLTexInput::SetSizes(int w, int h) {
  image_width_ = texture_width_ = draw_width_ = w;
  image_height_ = texture_height_ = draw_height_ = h;
}

bool GLTexInput::ChooseLevel(int width, int height, bool supported, int& w, int& h) {
  SetSizes(0, 0);
  const int max_dimension = G::max_working_dimension;
  if (max_dimension < 1) return false;
  const int fo = G::first_octave;
  if (supported && (width > max_dimension || height > max_dimension || G::prepare_input_on_cpu) &&
      fo > 0) {
    downsample_level = fo;
  } else {
    downsample_level = 0;
  }
  w = downsample_level < 31 ? width >> downsample_level : 0;
  h = downsample_level < 31 ? height >> downsample_level : 0;
  if (w > max_dimension || h > max_dimension) {
    if (!supported) {
      std::cerr << "Input images is too big to fit into a texture\n";
      return false;
    }
    if (G::verbose) std::cout << "Automatic down-sampling is used\n";
    while (w > max_dimension || h > max_dimension) {
      ++downsample_level;
      w >>= 1;
      h >>= 1;
    }
  }
  if (G::verbose) {
    std::cout << "Image size :\t" << width << "x" << height << "\n";
    if (downsample_level > 0) std::cout << "Down sample to \t" << w << "x" << h << "\n";
  }
  // The CUDA back end crops the width to a multiple of 4.
  const int kept_width = CudaSelected() ? (w & ~3) : w;
  if (kept_width <= 0 || h <= 0) {
    std::cerr << "Input image too small: " << width << "x" << height << " leaves no pixels\n";
    return false;
  }
  SetSizes(w, h);
  return true;
}

bool GLTexInput::LoadHostPixels(int width, int height, const void* pixels, unsigned format,
                                unsigned type) {
  ReleaseOwnedBuffer();
  luminance_state = 1;
  owned_on_device = false;
  texture_pixels_ = false;
  const bool supported = IsSupported(format, type);
  int w = 0;
  int h = 0;
  if (!ChooseLevel(width, height, supported, w, h)) return false;
  if (!CudaSelected()) return UploadTexture(width, w, h, pixels, format, type, supported);
  if (!supported) {
    std::cerr << "Input format not supported under current settings.\n";
    return false;
  }
  const int c = w & ~3;
  if (format == kGlLuminance && type == kGlFloat && downsample_level == 0 && c == w) {
    data = static_cast<const float*>(pixels);
  } else {
    // A width that is not a multiple of 4 is cropped in a copy; the caller's
    // pixels are never changed.
    owned_buffer = new (std::nothrow) float[static_cast<std::size_t>(c) * h];
    if (owned_buffer == nullptr) {
      std::cerr << "Unable to allocate the input image (" << c << "x" << h << ")\n";
      return false;
    }
    const int s = 1 << downsample_level;
    if (type == kGlUnsignedByte) {
      ConvertToGrey(static_cast<const unsigned char*>(pixels), width, format, s, c, h,
                    owned_buffer);
    } else if (type == kGlUnsignedShort) {
      ConvertToGrey(static_cast<const unsigned short*>(pixels), width, format, s, c, h,
                    owned_buffer);
    } else {
      ConvertToGrey(static_cast<const float*>(pixels), width, format, s, c, h, owned_buffer);
    }
    data = owned_buffer;
    // A plain copy of grey floats is still the caller's image.
    luminance_state = format == kGlLuminance && type == kGlFloat && downsample_level == 0 ? 1 : 2;
  }
  SetSizes(c, h);
  return true;
}

bool GLTexInput::UploadTexture(int width, int w, int h, const void* pixels, unsigned format,
                               unsigned type, bool supported) {
  // OpenGL takes palette indices but, without the palette, maps them all to
  // black: the run would go on with an empty image.
  if (format == GL_COLOR_INDEX) {
    std::cerr << "Input format not supported under current settings.\n";
    return false;
  }
  // GLEW leaves the buffer entry points null until a context has been set up.
  if (glBindBuffer == nullptr) {
    std::cerr << "No OpenGL context for the input texture\n";
    return false;
  }
  if (!texture_) glGenTextures(1, &texture_);
  BindTex();
  // Clamped to the edge; nearest filtering, so that a texel is read as it is.
  SetTextureParamNearest();
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  // Only this upload's error may decide whether OpenGL took the pixels.
  for (int i = 0; i < 32 && glGetError() != GL_NO_ERROR; ++i) {
  }
  bool grey = true;
  if (supported && (downsample_level > 0 || (format != kGlLuminance && prepare_input_on_cpu))) {
    const int s = 1 << downsample_level;
    bool uploaded;
    if (type == kGlUnsignedByte) {
      uploaded = UploadGreyLevels<unsigned char>(pixels, width, format, s, w, h, type);
    } else if (type == kGlUnsignedShort) {
      uploaded = UploadGreyLevels<unsigned short>(pixels, width, format, s, w, h, type);
    } else {
      uploaded = UploadGreyLevels<float>(pixels, width, format, s, w, h, type);
    }
    if (!uploaded) {
      UnbindTex();
      return false;
    }
  } else if (format == kGlLuminance || format == kGlLuminanceAlpha) {
    glTexImage2D(texture_target, 0, kGlLuminance32f, w, h, 0, format, type, pixels);
  } else {
    glTexImage2D(texture_target, 0, internal_format, w, h, 0, format, type, pixels);
    grey = false;
  }
  // A layout that OpenGL refuses leaves the texture without this input's
  // pixels: the run must not go on with whatever it held before.
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    std::cerr << "OpenGL refused the input pixels (format 0x" << std::hex << format << ", type 0x"
              << type << std::dec << ", error 0x" << std::hex << error << std::dec << ")\n";
    UnbindTex();
    return false;
  }
  texture_pixels_ = true;
  if (!grey) {
    if (ShaderMan::HaveShaderMan()) {
      RedrawToFit();
    } else {
      luminance_state = 0;
    }
    UnbindTex();
    return true;
  }
  FitViewPort(1, 1);
  UnbindTex();
  return true;
}

bool GLTexInput::LoadDevicePixels(int width, int height, const void* device_data, unsigned format,
                                  unsigned type) {
  ReleaseOwnedBuffer();
  luminance_state = 1;
  owned_on_device = true;
  texture_pixels_ = false;
  const bool supported = IsSupported(format, type);
  int w = 0;
  int h = 0;
  if (!ChooseLevel(width, height, supported, w, h)) return false;
  // Device input is a CUDA path: the OpenGL back end only records the sizes.
  if (!CudaSelected()) return true;
  if (!supported) {
    std::cerr << "Input format not supported under current settings.\n";
    return false;
  }
  const int c = w & ~3;
  const int r = w & 3;
  const bool grey_float = format == kGlLuminance && type == kGlFloat && downsample_level == 0;
  if (grey_float && r == 0) {
    data = static_cast<const float*>(device_data);
  } else {
    const std::size_t bytes = static_cast<std::size_t>(c) * h * sizeof(float);
    if (cudaMalloc(&owned_buffer, bytes) != cudaSuccess) {
      cudaGetLastError();
      owned_buffer = nullptr;
      std::cerr << "Unable to allocate the input image on the device (" << c << "x" << h << ")\n";
      return false;
    }
    if (grey_float) {
      LaunchSkipColumns(width, c, h, static_cast<const float*>(device_data), owned_buffer);
    } else {
      const int s = 1 << downsample_level;
      if (type == kGlUnsignedByte) {
        LaunchByteToFloat(format, width, c, h, s, device_data, owned_buffer);
      } else if (type == kGlUnsignedShort) {
        LaunchShortToFloat(format, width, c, h, s, device_data, owned_buffer);
      } else {
        LaunchFloatToGray(format, width, c, h, s, device_data, owned_buffer);
      }
      luminance_state = 2;
    }
    data = owned_buffer;
  }
  SetSizes(c, h);
  return true;
}

bool GLTexInput::LoadImageFile(const char* path, int& width, int& height) {
  static bool devil_ready = false;
  if (!devil_ready) {
    ilInit();
    ilOriginFunc(IL_ORIGIN_UPPER_LEFT);
    ilEnable(IL_ORIGIN_SET);
    devil_ready = true;
  }
  ILuint image = 0;
  ilGenImages(1, &image);
  ilBindImage(image);
  bool done = false;
  if (!ilLoadImage(path)) {
    std::cerr << "Unable to open image [code = " << ilGetError() << "]\n";
  } else {
    // Pixels wider than 8 bits become 8 bits a channel, so that they match the
    // type they are read as. Palette indices stay as they are: that layout is
    // not one the loaders take, so such a file is refused like such pixels.
    const ILint format = ilGetInteger(IL_IMAGE_FORMAT);
    if (ilGetInteger(IL_IMAGE_TYPE) != IL_UNSIGNED_BYTE) ilConvertImage(format, IL_UNSIGNED_BYTE);
    width = ilGetInteger(IL_IMAGE_WIDTH);
    height = ilGetInteger(IL_IMAGE_HEIGHT);
    done =
        LoadHostPixels(width, height, ilGetData(), static_cast<unsigned>(format), kGlUnsignedByte);
    if (done && G::verbose) std::cout << "Image loaded :\t" << path << "\n";
  }
  ilDeleteImages(1, &image);
  return done;
}

}  // namespace quellam
