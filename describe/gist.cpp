#include "describe/gist.h"

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <opencv2/imgproc.hpp>

namespace quellam {

ColorImage::ColorImage(int32_t w, int32_t h)
    : width(w),
      height(h),
      c1(static_cast<size_t>(w) * h),
      c2(static_cast<size_t>(w) * h),
      c3(static_cast<size_t>(w) * h) {}

namespace {

constexpr double kPi = 3.14159265358979323846;

// FFTW's planner, plan destruction and its allocator are not thread-safe;
// executing a plan is. A namespace-scope std::mutex is constant-initialised,
// so it is usable before any other static object is built.
std::mutex fft_mutex;

using Complex = std::complex<float>;

fftwf_complex* as_fftw(Complex* p) { return reinterpret_cast<fftwf_complex*>(p); }

// |z| without hypot's overflow care, which these magnitudes never need and
// which costs more than the transforms' element loops.
float magnitude(Complex z) { return std::sqrt(z.real() * z.real() + z.imag() * z.imag()); }

// In-place forward and backward 2-D transforms of one size over `count`
// buffers from the library's aligned allocator. Estimated plans: measuring
// would cost more than the few transforms of one descriptor.
class FftWorkspace {
 public:
  FftWorkspace(int32_t width, int32_t height, int count)
      : size_(static_cast<size_t>(width) * height) {
    std::lock_guard lock(fft_mutex);
    for (int i = 0; i < count; ++i) {
      void* p = fftwf_malloc(sizeof(Complex) * size_);
      if (p == nullptr) {
        release();
        throw std::bad_alloc();
      }
      buffers_.push_back(static_cast<Complex*>(p));
    }
    fftwf_complex* b = as_fftw(buffers_[0]);
    forward_ = fftwf_plan_dft_2d(height, width, b, b, FFTW_FORWARD, FFTW_ESTIMATE);
    backward_ = fftwf_plan_dft_2d(height, width, b, b, FFTW_BACKWARD, FFTW_ESTIMATE);
  }
  ~FftWorkspace() {
    std::lock_guard lock(fft_mutex);
    release();
  }
  FftWorkspace(const FftWorkspace&) = delete;
  FftWorkspace& operator=(const FftWorkspace&) = delete;

  size_t size() const { return size_; }
  Complex* buffer(int i) { return buffers_[i]; }
  // Unnormalised transforms of buffer i in place.
  void forward(int i) { fftwf_execute_dft(forward_, as_fftw(buffers_[i]), as_fftw(buffers_[i])); }
  void backward(int i) { fftwf_execute_dft(backward_, as_fftw(buffers_[i]), as_fftw(buffers_[i])); }

 private:
  // Caller holds fft_mutex.
  void release() {
    if (forward_ != nullptr) fftwf_destroy_plan(forward_);
    if (backward_ != nullptr) fftwf_destroy_plan(backward_);
    for (Complex* b : buffers_) fftwf_free(b);
    buffers_.clear();
  }

  size_t size_;
  std::vector<Complex*> buffers_;
  fftwf_plan forward_ = nullptr;
  fftwf_plan backward_ = nullptr;
};

// One frequency-domain filter, zero frequency at index (0, 0).
struct GistPlane {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  std::vector<float> data;
};

// Filters in scale order, orientations in order within a scale.
struct GaborBank {
  std::vector<GistPlane> items;
};

// Swaps the quadrants: the value at (x, y) moves to
// ((x + w/2) mod w, (y + h/2) mod h).
void shift_quadrants(float* plane, int32_t w, int32_t h) {
  const std::vector<float> copy(plane, plane + static_cast<size_t>(w) * h);
  const int32_t sx = w / 2;
  const int32_t sy = h / 2;
  for (int32_t y = 0; y < h; ++y) {
    const int32_t ty = (y + sy) % h;
    for (int32_t x = 0; x < w; ++x) plane[ty * w + (x + sx) % w] = copy[y * w + x];
  }
}

GaborBank build_gabor_bank(int32_t nscales, const int32_t* orientations, int32_t w, int32_t h) {
  const size_t n = static_cast<size_t>(w) * h;
  std::vector<float> fr(n);
  std::vector<float> t(n);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const float fx = static_cast<float>(x) - static_cast<float>(w) * 0.5f;
      const float fy = static_cast<float>(y) - static_cast<float>(h) * 0.5f;
      fr[y * w + x] = std::sqrt(fx * fx + fy * fy);
      t[y * w + x] = std::atan2(fy, fx);
    }
  }
  shift_quadrants(fr.data(), w, h);
  shift_quadrants(t.data(), w, h);

  GaborBank bank;
  for (int32_t s = 0; s < nscales; ++s) {
    const int32_t o = orientations[s];
    const float a = 0.35f;
    const float f =
        static_cast<float>(0.3 / static_cast<double>(std::pow(1.85f, static_cast<float>(s))));
    // In floating point: 16 * o^2 / 32^2 in integers is 0 for 4 orientations,
    // which would make those filters identical.
    const float b = 16.0f * static_cast<float>(o * o) / (32.0f * 32.0f);
    for (int32_t j = 0; j < o; ++j) {
      const float phi = static_cast<float>(kPi / o * j);
      GistPlane filter{w, h, w, std::vector<float>(n)};
      for (size_t i = 0; i < n; ++i) {
        float th = t[i] + phi;
        if (th < -kPi) {
          th = static_cast<float>(th + 2.0 * kPi);
        } else if (th > kPi) {
          th = static_cast<float>(th - 2.0 * kPi);
        }
        const float radial = -10.0f * a * (fr[i] / h / f - 1.0f) * (fr[i] / w / f - 1.0f);
        const double angular = 2.0 * b * kPi * static_cast<double>(th) * th;
        filter.data[i] = static_cast<float>(std::exp(static_cast<double>(radial) - angular));
      }
      bank.items.push_back(std::move(filter));
    }
  }
  return bank;
}

// The bank depends only on the image size and the orientations, and the
// system describes 128 x 128 images only: keep the last one built.
std::shared_ptr<const GaborBank> shared_gabor_bank(int32_t nscales, const int32_t* orientations,
                                                   int32_t w, int32_t h) {
  static std::mutex mutex;
  static std::vector<int32_t> last_key;
  static std::shared_ptr<const GaborBank> last_bank;
  std::vector<int32_t> key = {w, h};
  key.insert(key.end(), orientations, orientations + nscales);
  std::lock_guard lock(mutex);
  if (!last_bank || key != last_key) {
    last_bank = std::make_shared<const GaborBank>(build_gabor_bank(nscales, orientations, w, h));
    last_key = std::move(key);
  }
  return last_bank;
}

constexpr int32_t kPad = 5;

// 5 pixels of symmetric padding on each side: padded row -1 is row 0, row -2
// is row 1, and likewise at the other borders. Sides are at least 8 here.
ColorImage color_image_pad(const ColorImage& image) {
  ColorImage padded(image.width + 2 * kPad, image.height + 2 * kPad);
  const auto mirror = [](int32_t i, int32_t size) {
    return i < 0 ? -i - 1 : i >= size ? 2 * size - i - 1 : i;
  };
  for (int p = 0; p < 3; ++p) {
    const float* in = image.plane(p);
    float* out = padded.plane(p);
    for (int32_t y = 0; y < padded.height; ++y) {
      const float* row = in + mirror(y - kPad, image.height) * image.width;
      for (int32_t x = 0; x < padded.width; ++x) {
        out[y * padded.width + x] = row[mirror(x - kPad, image.width)];
      }
    }
  }
  return padded;
}

void color_image_unpad(ColorImage& image, const ColorImage& padded) {
  for (int p = 0; p < 3; ++p) {
    const float* in = padded.plane(p);
    float* out = image.plane(p);
    for (int32_t y = 0; y < image.height; ++y) {
      for (int32_t x = 0; x < image.width; ++x) {
        out[y * image.width + x] = in[(y + kPad) * padded.width + x + kPad];
      }
    }
  }
}

// Log compression, whitening and local contrast normalisation, in place.
void color_prefilter(ColorImage& image) {
  for (int p = 0; p < 3; ++p) {
    float* v = image.plane(p);
    for (size_t i = 0; i < image.c1.size(); ++i) v[i] = std::log(v[i] + 1.0f);
  }

  ColorImage padded = color_image_pad(image);
  const int32_t w = padded.width;
  const int32_t h = padded.height;
  const size_t n = static_cast<size_t>(w) * h;
  const float nf = static_cast<float>(n);

  const std::vector<float> gf = gist_low_pass_filter(w, h);

  FftWorkspace fft(w, h, 1);
  Complex* buf = fft.buffer(0);
  // Leaves the unnormalised low-pass of `in` in buf.
  const auto low_pass = [&](const float* in) {
    for (size_t i = 0; i < n; ++i) buf[i] = Complex(in[i], 0.0f);
    fft.forward(0);
    for (size_t i = 0; i < n; ++i) buf[i] *= gf[i];
    fft.backward(0);
  };

  for (int p = 0; p < 3; ++p) {
    float* v = padded.plane(p);
    low_pass(v);
    for (size_t i = 0; i < n; ++i) v[i] -= buf[i].real() / nf;
  }

  std::vector<float> m(n);
  for (size_t i = 0; i < n; ++i) {
    const float mean = (padded.c1[i] + padded.c2[i] + padded.c3[i]) * 0.33333334f;
    m[i] = mean * mean;
  }
  low_pass(m.data());
  for (size_t i = 0; i < n; ++i) {
    const float d = 1.0f / (std::sqrt(magnitude(buf[i]) / nf) + 0.2f);
    padded.c1[i] *= d;
    padded.c2[i] *= d;
    padded.c3[i] *= d;
  }

  color_image_unpad(image, padded);
}

// out[y_block + n * x_block] = mean of the plane over that block.
void block_average(float* out, const float* plane, int32_t w, int32_t h, int32_t n) {
  for (int32_t xb = 0; xb < n; ++xb) {
    const int32_t x0 = xb * w / n;
    const int32_t x1 = (xb + 1) * w / n;
    for (int32_t yb = 0; yb < n; ++yb) {
      const int32_t y0 = yb * h / n;
      const int32_t y1 = (yb + 1) * h / n;
      float sum = 0.0f;
      for (int32_t y = y0; y < y1; ++y) {
        for (int32_t x = x0; x < x1; ++x) sum += plane[y * w + x];
      }
      out[yb + n * xb] = sum / static_cast<float>((x1 - x0) * (y1 - y0));
    }
  }
}

// Each plane is transformed forward once; every filter then costs one
// backward transform per plane.
std::vector<float> color_gabor_energies(const ColorImage& image, int32_t nblocks,
                                        const GaborBank& bank) {
  const int32_t w = image.width;
  const int32_t h = image.height;
  const size_t n = static_cast<size_t>(w) * h;
  const float nf = static_cast<float>(n);
  const int32_t nfilters = static_cast<int32_t>(bank.items.size());
  const int32_t per_filter = nblocks * nblocks;
  std::vector<float> out(static_cast<size_t>(per_filter) * nfilters * 3);

  constexpr int kWork = 3;
  FftWorkspace fft(w, h, 4);
  for (int p = 0; p < 3; ++p) {
    Complex* spectrum = fft.buffer(p);
    const float* v = image.plane(p);
    for (size_t i = 0; i < n; ++i) spectrum[i] = Complex(v[i], 0.0f);
    fft.forward(p);
  }

  std::vector<float> energy(n);
  Complex* work = fft.buffer(kWork);
  for (int32_t f = 0; f < nfilters; ++f) {
    const float* g = bank.items[f].data.data();
    for (int p = 0; p < 3; ++p) {
      const Complex* spectrum = fft.buffer(p);
      for (size_t i = 0; i < n; ++i) work[i] = spectrum[i] * g[i];
      fft.backward(kWork);
      for (size_t i = 0; i < n; ++i) energy[i] = magnitude(work[i]) / nf;
      block_average(out.data() + p * per_filter * nfilters + f * per_filter, energy.data(), w, h,
                    nblocks);
    }
  }
  return out;
}

}  // namespace

std::vector<float> gist_low_pass_filter(int32_t w, int32_t h) {
  const double fc = 4.0;
  // Computed in double, kept as a float32 constant: a double one moves about
  // half of the descriptor values in their last bits.
  const float s1 = static_cast<float>(fc / std::sqrt(std::log(2.0)));
  std::vector<float> gf(static_cast<size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const double fx = x - w * 0.5;
      const double fy = y - h * 0.5;
      gf[y * w + x] = static_cast<float>(std::exp(-(fx * fx + fy * fy) / (s1 * s1)));
    }
  }
  shift_quadrants(gf.data(), w, h);
  return gf;
}

std::vector<float> color_gist_scaletab(const ColorImage& image, int32_t nblocks, int32_t nscales,
                                       const int32_t* orientations) {
  if (image.width < 8 || image.height < 8) {
    std::fputs("Error: color_gist_scaletab() - Image not big enough !\n", stderr);
    return {};
  }
  if (nblocks < 1 || nscales < 1) return {};
  for (int32_t s = 0; s < nscales; ++s) {
    if (orientations[s] < 1) return {};
  }

  ColorImage copy = image;
  const std::shared_ptr<const GaborBank> bank =
      shared_gabor_bank(nscales, orientations, image.width, image.height);
  color_prefilter(copy);
  std::vector<float> values = color_gabor_energies(copy, nblocks, *bank);
  for (float v : values) {
    if (!std::isfinite(v)) {
      std::fputs("Error: color_gist_scaletab() - descriptor not valid (nan or inf)\n", stderr);
      return {};
    }
  }
  return values;
}

std::optional<GistDescriptor> gist_from_image(cv::Mat image, cv::Mat work) {
  if (image.empty() || image.type() != CV_8UC3) return std::nullopt;
  cv::resize(image, work, cv::Size(kGistImageSide, kGistImageSide), 0, 0, cv::INTER_LINEAR);

  ColorImage color(kGistImageSide, kGistImageSide);
  for (int32_t y = 0; y < kGistImageSide; ++y) {
    const uint8_t* row = work.ptr<uint8_t>(y);
    for (int32_t x = 0; x < kGistImageSide; ++x) {
      const int32_t i = y * kGistImageSide + x;
      color.c1[i] = row[3 * x + 2];
      color.c2[i] = row[3 * x + 1];
      color.c3[i] = row[3 * x];
    }
  }

  const std::vector<float> values =
      color_gist_scaletab(color, kGistBlocks, kGistScales, kGistOrientations);
  if (values.size() != static_cast<size_t>(kGistValues)) return std::nullopt;
  GistDescriptor descriptor;
  std::copy(values.begin(), values.end(), descriptor.begin());
  return descriptor;
}

}  // namespace quellam
