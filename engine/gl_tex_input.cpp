#include "engine/gl_tex_input.h"

#include <IL/il.h>
#include <cuda_runtime.h>

#include <cstddef>
#include <iostream>
#include <new>
#include <type_traits>

#include "engine/global_param.h"
#include "engine/grey_pixel.h"
#include "engine/input_kernels.h"

namespace quellam {

namespace {

using G = GlobalParam;

bool CudaSelected() { return G::use_cuda || G::use_opencl; }

ChannelOrder OrderOf(unsigned format) {
  if (format == kGlRgb || format == kGlRgba) return ChannelOrder::kRgb;
  if (format == kGlBgr || format == kGlBgra) return ChannelOrder::kBgr;
  return ChannelOrder::kLuminance;
}

// Output (x, y) of a width x height result takes source pixel (s x, s y) of a
// source with `pitch` pixels a row.
template <class T>
void ConvertToGrey(const T* src, int pitch, unsigned format, int s, int width, int height,
                   float* dst) {
  const std::size_t channels = GLTexInput::ChannelCount(format);
  const ChannelOrder order = OrderOf(format);
  for (int y = 0; y < height; ++y) {
    const T* row = src + static_cast<std::size_t>(y) * s * pitch * channels;
    float* out = dst + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      const T* p = row + static_cast<std::size_t>(x) * s * channels;
      if constexpr (std::is_same_v<T, float>) {
        out[x] = FloatGrey(p, order);
      } else {
        out[x] = IntegerGrey(p, order, sizeof(T) == 1 ? 255.0f : 65535.0f);
      }
    }
  }
}

}  // namespace

GLTexInput::~GLTexInput() { ReleaseOwnedBuffer(); }

int GLTexInput::ChannelCount(unsigned format) {
  switch (format) {
    case kGlLuminance:
      return 1;
    case kGlLuminanceAlpha:
      return 2;
    case kGlRgb:
    case kGlBgr:
      return 3;
    case kGlRgba:
    case kGlBgra:
      return 4;
    default:
      return 0;
  }
}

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

bool GLTexInput::ChooseLevel(int width, int height, bool supported, int& w, int& h) {
  image_width = image_height = texture_width = texture_height = draw_width = draw_height = 0;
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
  image_width = texture_width = draw_width = w;
  image_height = texture_height = draw_height = h;
  return true;
}

bool GLTexInput::LoadHostPixels(int width, int height, const void* pixels, unsigned format,
                                unsigned type) {
  ReleaseOwnedBuffer();
  luminance_state = 1;
  owned_on_device = false;
  const bool supported = IsSupported(format, type);
  int w = 0;
  int h = 0;
  if (!ChooseLevel(width, height, supported, w, h)) return false;
  if (!supported) {
    std::cerr << "Input format not supported under current settings.\n";
    return false;
  }
  // The OpenGL back end uploads the grey pixels as they are.
  const int c = CudaSelected() ? (w & ~3) : w;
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
  image_width = texture_width = draw_width = c;
  return true;
}

bool GLTexInput::LoadDevicePixels(int width, int height, const void* device_data, unsigned format,
                                  unsigned type) {
  ReleaseOwnedBuffer();
  luminance_state = 1;
  owned_on_device = true;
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
  image_width = texture_width = draw_width = c;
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
    // Palette images and pixels wider than 8 bits become 8 bits a channel, so
    // that the pixels match the type they are read as.
    ILint format = ilGetInteger(IL_IMAGE_FORMAT);
    if (format == IL_COLOUR_INDEX || ilGetInteger(IL_IMAGE_TYPE) != IL_UNSIGNED_BYTE) {
      if (format == IL_COLOUR_INDEX) format = IL_RGB;
      ilConvertImage(format, IL_UNSIGNED_BYTE);
    }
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
