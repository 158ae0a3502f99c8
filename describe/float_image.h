#pragma once

namespace quellam {

// A grey image owned by value: width x height floats, row-major.
class FloatImage {
 public:
  FloatImage() = default;
  FloatImage(int w, int h);
  FloatImage(int w, int h, float value);
  FloatImage(const FloatImage& other);
  FloatImage(FloatImage&& other) noexcept;
  FloatImage& operator=(const FloatImage& other);
  FloatImage& operator=(FloatImage&& other) noexcept;
  ~FloatImage();

  // Replaces the contents by a copy of the w x h values.
  void create(int w, int h, const float* values);

  float& operator()(int x, int y) { return data[y * width + x]; }
  float operator()(int x, int y) const { return data[y * width + x]; }
  int size() const { return width * height; }

  int width = 0;
  int height = 0;
  float* data = nullptr;

 private:
  void release();
};

}  // namespace quellam
