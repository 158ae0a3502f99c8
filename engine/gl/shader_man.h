#pragma once

// The current shader bag of the OpenGL back end, and the scope object that
// binds a framebuffer for one drawing pass.

namespace quellam {

class FilterProgram;
class GLTexImage;
class ShaderBag;
class SiftParam;

class ShaderMan {
 public:
  // Creates and loads the bag the packed-pyramid setting asks for; nothing
  // when one exists.
  static void InitShaderMan(SiftParam& param);
  static void DestroyShaders();
  static bool HaveShaderMan() { return bag_ != nullptr; }
  static ShaderBag* CurrentBag() { return bag_; }

  static void UnloadProgram();
  static void SelectInputFilter(int firstOctave, SiftParam& param);
  static void UseShaderRGB2Gray();
  static void UseShaderZero();
  static void UseShaderTruncate(int w, int h);
  static void UseShaderDownsample();
  static void UseShaderGradient(int texP);
  static void UseShaderKeypoint(int texU, int texD);
  static void UseShaderGenListInit(int w, int h, int noBounds);
  static void UseShaderGenListHisto();
  static void UseShaderGenListStart(float width, int tex);
  static void UseShaderGenListStep(int tex, int tex0);
  static void UseShaderGenListEnd(int ktex);
  static void UseShaderDisplayList(float width, float displayWidth, float scale);
  static void UseShaderDisplayCopy();
  static void UseShaderSimpleOrientation(int gtex, float sigma, float step);
  static void UseShaderOrientation(int gtex, int width, int height, float sigma, int auxtex,
                                   float step, int keypointsGiven);
  static void UseShaderDescriptor(int gtex, int otex, int dwidth, int fwidth, int width, int height,
                                  float sigma);

  // Separable filter in two passes over dst, reading src; without tmp the
  // intermediate is dst itself.
  static void FilterImage(FilterProgram* filter, GLTexImage* dst, GLTexImage* src, GLTexImage* tmp);
  static void FilterInputImage(GLTexImage* dst, GLTexImage* tmp);
  static void FilterOctaveStart(GLTexImage* dst, GLTexImage* tmp);

 private:
  static inline ShaderBag* bag_ = nullptr;
};

class FramebufferBinding {
 public:
  // Takes the shared framebuffer (made on first use) or, with the shared
  // setting off, a new one; binds it when bind is true.
  explicit FramebufferBinding(bool bind = true);
  ~FramebufferBinding();
  FramebufferBinding(const FramebufferBinding&) = delete;
  FramebufferBinding& operator=(const FramebufferBinding&) = delete;

  void Rebind();
  unsigned name() const { return name_; }
  static void DetachAttachment(unsigned attachment);
  // Deletes the shared framebuffer at the end of a run, so the next run makes
  // a fresh one.
  static void ReleaseShared();
  static unsigned SharedName() { return shared_name_; }

 private:
  unsigned name_ = 0;
  static inline unsigned shared_name_ = 0;
};

}  // namespace quellam
