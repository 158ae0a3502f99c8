/*
 * Keeps one static shader bag, built for packed or unpacked pyramids, and routes every program
 * switch through it: each Use call makes a bag program current and sets its uniforms through the
 * bag only if that worked. InitShaderMan must run before the Use and filter calls, which do
 * nothing while no bag exists, and DestroyShaders ends that state. FilterImage draws a separable
 * filter as two passes inside a FramebufferBinding, which scopes a framebuffer object and, under
 * the shared setting, reuses one name across scopes until ReleaseShared.
 */
#include "engine/gl/shader_man.h"

#include <GL/glew.h>

#include "engine/gl/gl_tex_image.h"
#include "engine/gl/shader_bag.h"
#include "engine/global_param.h"
#include "engine/stage_timer.h"

namespace quellam {

void ShaderMan::InitShaderMan(SiftParam& param) {
  // A second call keeps the existing bag, so a changed param reaches the dynamic programs only
  // after DestroyShaders.
  if (bag_) return;
  if (GlobalParam::packed_pyramid)
    bag_ = new ShaderBagPKSL;
  else
    bag_ = new ShaderBagGLSL;
  StageTimer timer;
  timer.Start("Load Programs", GlobalParam::stage_begin_lines);
  bag_->LoadFixedPrograms();
  // Unlike the fixed programs loaded just before, these take param.
  bag_->LoadDynamicPrograms(param);
  if (GlobalParam::viewer_mode) bag_->LoadDisplayPrograms();
  timer.Stop(GlobalParam::timing_details);
}

void ShaderMan::DestroyShaders() {
  delete bag_;
  // Reset so HaveShaderMan reports false and a later InitShaderMan builds a new bag.
  bag_ = nullptr;
}

void ShaderMan::UnloadProgram() {
  if (bag_) bag_->UnloadProgram();
}

void ShaderMan::SelectInputFilter(int firstOctave, SiftParam& param) {
  if (bag_) bag_->SelectInputFilter(firstOctave, param);
}

namespace {

// Makes the bag's program current; false when the bag or the program is
// missing, so that the caller's parameters are not set on another program.
bool Use(ProgramGLSL* program) { return program && program->UseProgram(); }

}  // namespace

void ShaderMan::UseShaderRGB2Gray() {
  if (bag_) Use(bag_->gray);
}

void ShaderMan::UseShaderZero() {
  if (bag_) Use(bag_->zero);
}

void ShaderMan::UseShaderTruncate(int w, int h) {
  if (bag_ && Use(bag_->truncate)) bag_->SetTruncateParam(w, h);
}

void ShaderMan::UseShaderDownsample() {
  if (bag_) Use(bag_->copy_or_pack);
}

void ShaderMan::UseShaderGradient(int /*texP*/) {
  if (bag_ && Use(bag_->gradient)) bag_->SetPackedPairTexParam();
}

void ShaderMan::UseShaderKeypoint(int /*texU*/, int /*texD*/) {
  if (bag_ && Use(bag_->keypoint)) bag_->SetDogTexParam();
}

void ShaderMan::UseShaderGenListInit(int w, int h, int noBounds) {
  if (!bag_) return;
  // A nonzero noBounds selects the flag program without a bounding box, which takes no size
  // uniform.
  if (noBounds)
    Use(bag_->genlist_flag);
  else if (Use(bag_->genlist_flag_bounds))
    bag_->SetGenListBoundsParam(w, h);
}

void ShaderMan::UseShaderGenListHisto() {
  if (bag_) Use(bag_->genlist_histo);
}

void ShaderMan::UseShaderGenListStart(float width, int /*tex*/) {
  if (bag_ && Use(bag_->genlist_start)) bag_->SetGenListStepParam(width);
}

void ShaderMan::UseShaderGenListStep(int /*tex*/, int /*tex0*/) {
  if (bag_ && Use(bag_->genlist_step)) bag_->SetGenListTexParam();
}

void ShaderMan::UseShaderGenListEnd(int /*ktex*/) {
  if (bag_ && Use(bag_->genlist_end)) bag_->SetGenListKeyTexParam();
}

void ShaderMan::UseShaderDisplayList(float width, float displayWidth, float scale) {
  // The box program is used only when the display list holds exactly kDisplayBoxProgram + 1
  // programs.
  if (bag_ && bag_->display.size() == kDisplayBoxProgram + 1 &&
      Use(bag_->display[kDisplayBoxProgram]))
    bag_->SetSizesParam(width, displayWidth, scale);
}

void ShaderMan::UseShaderDisplayCopy() {
  if (bag_ && !bag_->display.empty()) Use(bag_->display[0]);
}

void ShaderMan::UseShaderSimpleOrientation(int gtex, float sigma, float step) {
  if (bag_ && Use(bag_->orientation)) bag_->SetSimpleOrientationParam(gtex, sigma, step);
}

void ShaderMan::UseShaderOrientation(int gtex, int width, int height, float sigma, int auxtex,
                                     float step, int keypointsGiven) {
  if (!bag_ || !Use(bag_->orientation)) return;
  // The scale passed on is 0 when keypoints are given, -sigma when zero_orientations is set, and
  // sigma otherwise; e.g. sigma 1.6 becomes -1.6 under zero_orientations.
  const float s = keypointsGiven ? 0.0f : (GlobalParam::zero_orientations ? -sigma : sigma);
  bag_->SetOrientationParam(gtex, width, height, s, auxtex != 0, step);
}

void ShaderMan::UseShaderDescriptor(int gtex, int /*otex*/, int dwidth, int fwidth, int width,
                                    int height, float sigma) {
  if (bag_ && Use(bag_->descriptor))
    bag_->SetDescriptorParam(gtex, float(dwidth), float(fwidth), float(width), float(height),
                             sigma);
}

namespace {

// One texel-for-texel quad over the draw size. A packed texture's own quad
// unpacks (it covers the image size at half the coordinates), which would
// make every filter tap read the wrong texel.
void DrawTexels(GLTexImage* texture) {
  GLTexImage::DrawRect(0, float(texture->GetDrawWidth()), 0, float(texture->GetDrawHeight()));
}

}  // namespace

void ShaderMan::FilterImage(FilterProgram* filter, GLTexImage* dst, GLTexImage* src,
                            GLTexImage* tmp) {
  // The cast assumes every filter handed here is a FilterGLSL; half_width sets both margins.
  auto* gaussian = static_cast<FilterGLSL*>(filter);
  const int half = gaussian->half_width;
  // The horizontal pass reads replicated edge pixels beyond the image.
  src->ExtendMargin(half, 0);
  // Binds the pass framebuffer now; its destructor unbinds it when FilterImage returns.
  FramebufferBinding binding;
  GLTexImage* intermediate = tmp ? tmp : dst;
  // First pass: src filtered horizontally into the intermediate, drawn at dst's draw size.
  intermediate->AttachToFramebuffer(0);
  src->BindTex();
  dst->FitDrawViewport();
  if (filter->horizontal) filter->horizontal->UseProgram();
  DrawTexels(dst);
  // Without tmp the first pass writes into dst, which the in-place callers also read from;
  // glFinish waits for that draw before the margin pass reads it.
  if (!tmp) glFinish();
  // The margin pass binds and releases its own framebuffer.
  intermediate->ExtendMargin(0, half);
  binding.Rebind();
  // Second pass: the intermediate filtered vertically back into dst.
  dst->AttachToFramebuffer(0);
  intermediate->BindTex();
  dst->FitDrawViewport();
  if (filter->vertical) filter->vertical->UseProgram();
  DrawTexels(dst);
  intermediate->UnbindTex();
  GLTexImage::DetachFromFramebuffer(0);
  UnloadProgram();
}

void ShaderMan::FilterInputImage(GLTexImage* dst, GLTexImage* tmp) {
  // Both filters run in place, dst being source and target, with tmp as intermediate when given.
  if (bag_ && bag_->selected_input_filter) FilterImage(bag_->selected_input_filter, dst, dst, tmp);
}

void ShaderMan::FilterOctaveStart(GLTexImage* dst, GLTexImage* tmp) {
  if (bag_ && bag_->octave_start_filter) FilterImage(bag_->octave_start_filter, dst, dst, tmp);
}

FramebufferBinding::FramebufferBinding(bool bind) {
  // The shared name is reused only after a first binding recorded it; with the setting off every
  // scope makes its own.
  if (GlobalParam::shared_framebuffer && shared_name_) {
    name_ = shared_name_;
  } else {
    glGenFramebuffersEXT(1, &name_);
    if (GlobalParam::shared_framebuffer) shared_name_ = name_;
  }
  if (bind) glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, name_);
}

FramebufferBinding::~FramebufferBinding() {
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
  // A non-shared name is deleted at scope end; the shared one lives until ReleaseShared.
  if (name_ != shared_name_) glDeleteFramebuffersEXT(1, &name_);
}

void FramebufferBinding::Rebind() { glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, name_); }

void FramebufferBinding::DetachAttachment(unsigned attachment) {
  // Texture name 0 removes whatever texture held the attachment point.
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, attachment, GL_TEXTURE_2D, 0, 0);
}

void FramebufferBinding::ReleaseShared() {
  if (!GlobalParam::shared_framebuffer || !shared_name_) return;
  glDeleteFramebuffersEXT(1, &shared_name_);
  shared_name_ = 0;
}

}  // namespace quellam
