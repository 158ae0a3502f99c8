/*
 * Drives the OpenGL side of the shared GlobalParam state. CreateGLContext makes a hidden window's
 * context current. CheckGLSupport then queries that context once to set graphics_state, vendor
 * flags, memory and texture limits and the texture target. The remaining helpers apply the
 * viewport, projection and texture-parameter state that rendering passes rely on. CheckGLSupport
 * needs a current context and so must follow a successful CreateGLContext; without one every
 * requirement fails.
 */
#include "engine/gl/global_util.h"

#include <GL/glew.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "engine/stage_timer.h"
#include "platform/gl/lite_window.h"
#include "platform/gl/x_display.h"

namespace quellam {

int GlobalUtil::CreateGLContext() {
  // A function-local static: created on the first call and reused afterwards, so later calls only
  // make its context current again.
  static LiteWindow window;
  return ActivateWindowContext(&window);
}

int GlobalUtil::ActivateWindowContext(LiteWindow* window) {
  // A null window returns 0 without printing anything.
  if (!window) return 0;
  // Position and display come from window_x, window_y and display_name only at creation time. A
  // window that is already valid is not recreated.
  if (!window->IsValid()) window->Create(window_x, window_y, display_name);
  if (window->IsValid() && window->MakeCurrent()) return 1;
  std::cerr << "Unable to create OpenGL Context!\n"
            << "For nVidia cards, you can try change to CUDA mode in this case\n";
  return 0;
}

void GlobalUtil::CheckGLSupport(int cudaMode) {
  // State 2 means the check already ran, and 0 that it found a requirement missing; either way the
  // driver is not queried again. Any other value lets the check run.
  if (graphics_state == 2 || graphics_state == 0) return;
  // In CUDA mode without viewer mode nothing is queried, so texture_size_limit and the other
  // limits keep their current values.
  if (cudaMode && !viewer_mode) {
    graphics_state = 1;
    return;
  }
  // Under EGL GLEW loads the entry points and then finds no GLX display to
  // read GLX extensions from; the GL side is complete. Any other failure
  // (no current context) leaves nothing verified, whatever an earlier
  // initialisation left in GLEW's flags.
  const GLenum glew = glewInit();
  const bool loaded = glew == GLEW_OK || glew == GLEW_ERROR_NO_GLX_DISPLAY;
  // Set before the requirements are tested, so a later failure lowers it to 0 and repeated calls
  // still return early.
  graphics_state = 2;

  // When GLEW did not load, the vendor stays null and no vendor, memory or loop setting changes.
  const auto* vendor = loaded ? reinterpret_cast<const char*>(glGetString(GL_VENDOR)) : nullptr;
  if (vendor) {
    nvidia_gpu = std::strstr(vendor, "NVIDIA") != nullptr;
    if (nvidia_gpu) {
      shader_loops = 1;
      if (glewIsSupported("GL_NVX_gpu_memory_info")) {
        memory_information = 1;
        GLint kilobytes = 0;
        glGetIntegerv(0x9049, &kilobytes);  // GL_GPU_MEMORY_INFO_CURRENT_AVAILABLE_VIDMEM_NVX
        // Kilobytes are converted to megabytes by integer division, e.g. 8388608 KB gives 8192 MB.
        gpu_memory_mb = kilobytes / 1024;
        if (verbose) std::cout << "[GPU VENDOR]:\t" << vendor << " " << gpu_memory_mb << "MB\n";
      } else if (verbose) {
        std::cout << "[GPU VENDOR]:\t" << vendor << "\n";
      }
    } else if (std::strstr(vendor, "ATI") && glewIsSupported("GL_ATI_meminfo")) {
      memory_information = 1;
      GLint kilobytes[4] = {};
      glGetIntegerv(0x87FC, kilobytes);  // GL_TEXTURE_FREE_MEMORY_ATI
      // Only the first of the four returned values is used.
      gpu_memory_mb = kilobytes[0] / 1024;
      if (verbose) std::cout << "[GPU VENDOR]:\t" << vendor << " " << gpu_memory_mb << "MB\n";
    } else if (verbose) {
      std::cout << "[GPU VENDOR]:\t" << vendor << "\n";
    }
  }
  // The CUDA back end stays selectable only on NVIDIA.
  if (!nvidia_gpu) use_cuda = 0;

  // Each failed requirement prints its own line and sets state 0. With nothing loaded, all three
  // lines appear in this order.
  if (!loaded || !GLEW_ARB_fragment_shader || !GLEW_ARB_shader_objects ||
      !GLEW_ARB_shading_language_100) {
    std::cerr << "Shader not supported by your hardware!\n";
    graphics_state = 0;
  }
  if (!loaded || !GLEW_EXT_framebuffer_object) {
    std::cerr << "Framebuffer object not supported!\n";
    graphics_state = 0;
  }
  if (loaded && GLEW_ARB_texture_rectangle) {
    texture_target = GL_TEXTURE_RECTANGLE_ARB;
    GLint limit = 0;
    glGetIntegerv(GL_MAX_RECTANGLE_TEXTURE_SIZE_ARB, &limit);
    texture_size_limit = limit;
    if (verbose) std::cout << "TEXTURE:\t" << texture_size_limit << "\n";
    // 0 means no working dimension was chosen, so it takes the limit. For example, 3200 stays 3200
    // under a larger limit, and a value above the limit is lowered to it.
    if (max_working_dimension == 0 || max_working_dimension > texture_size_limit)
      max_working_dimension = texture_size_limit;
    glEnable(texture_target);
  } else {
    std::cerr << "GL_ARB_texture_rectangle not supported!\n";
    graphics_state = 0;
  }
  // Both flags become 0 when GLEW did not load, whatever their earlier values.
  float_buffers = loaded && GLEW_NV_float_buffer ? 1 : 0;
  two_channel_textures = loaded && GLEW_ARB_texture_rg ? 1 : 0;
  // The fixed-function state below needs a current context, so it is set only when GLEW loaded.
  if (!loaded) return;
  glShadeModel(GL_FLAT);
  glPolygonMode(GL_FRONT, GL_FILL);
  // Applies to whichever texture is currently bound to texture_target.
  SetTextureParamNearest();
}

void GlobalUtil::SelectDisplay() {
  if (!display_name) return;
  // display_name is cleared whether or not the display exists, so window creation then uses the
  // default display. Only a missing display is reported.
  const bool exists = XDisplayExists(display_name);
  display_name = nullptr;
  if (!exists) std::cout << "ERROR: invalid dispaly specified\n";
}

// Tests the currently bound framebuffer. Any status not listed below also returns false but prints
// nothing.
bool GlobalUtil::CheckFramebufferStatus() {
  const GLenum status = glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT);
  const char* message = nullptr;
  switch (status) {
    case GL_FRAMEBUFFER_COMPLETE_EXT:
      return true;
    case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT_EXT:
      message = "Framebuffer incomplete,incomplete attachment\n";
      break;
    case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT_EXT:
      message = "Framebuffer incomplete,missing attachment\n";
      break;
    case GL_FRAMEBUFFER_INCOMPLETE_DIMENSIONS_EXT:
      message = "Framebuffer incomplete,attached images must have same dimensions\n";
      break;
    case GL_FRAMEBUFFER_INCOMPLETE_FORMATS_EXT:
      message = "Framebuffer incomplete,attached images must have same format\n";
      break;
    case GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER_EXT:
      message = "Framebuffer incomplete,missing draw buffer\n";
      break;
    case GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER_EXT:
      message = "Framebuffer incomplete,missing read buffer\n";
      break;
    case GL_FRAMEBUFFER_UNSUPPORTED_EXT:
      message = "Unsupported framebuffer format\n";
      break;
    default:
      break;
  }
  if (message) std::cerr << message;
  return false;
}

void GlobalUtil::FitViewPort(int width, int height) {
  GLint port[4] = {};
  glGetIntegerv(GL_VIEWPORT, port);
  // Returns early when the viewport already has this size, leaving both matrices untouched. The
  // early return relies on the projection still matching that size.
  if (port[2] == width && port[3] == height) return;
  glViewport(0, 0, width, height);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  // Maps x 0..width and y 0..height onto the viewport, so one unit is one pixel; the first
  // diagonal element becomes 2 / width.
  glOrtho(0, width, 0, height, 0, 1);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
}

namespace {

// Parameters go to whichever texture is bound to target on the active unit; nothing is bound here.
void SetTextureParam(unsigned target, GLint wrap, GLint filter) {
  glTexParameteri(target, GL_TEXTURE_WRAP_S, wrap);
  glTexParameteri(target, GL_TEXTURE_WRAP_T, wrap);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, filter);
  // Linear passes only enlarge, so only the magnification filter should
  // count; llvmpipe takes the minification filter for enlarged rectangle
  // textures, so both are set.
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, filter);
  // GL_REPLACE makes fixed-function drawing output the texel colour unchanged.
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
}

}  // namespace

void GlobalUtil::SetTextureParamNearest() {
  SetTextureParam(texture_target, GL_CLAMP_TO_EDGE, GL_NEAREST);
}

void GlobalUtil::SetTextureParamLinear() {
  SetTextureParam(texture_target, GL_CLAMP_TO_EDGE, GL_LINEAR);
}

void GlobalUtil::SetTextureParamNearest(bool clampToEdge) {
  // When clampToEdge is false, samples outside the texture read the border colour instead of the
  // edge texel.
  SetTextureParam(texture_target, clampToEdge ? GL_CLAMP_TO_EDGE : GL_CLAMP_TO_BORDER, GL_NEAREST);
}

void GlobalUtil::SetupTextureState() {
  // In CUDA mode the GL texture state is left alone.
  if (use_cuda) return;
  glEnable(texture_target);
  glActiveTexture(GL_TEXTURE0);
}

void GlobalUtil::SelectTextureUnit0() { glActiveTexture(GL_TEXTURE0); }

void GlobalUtil::InitHighResolutionTimer() {
  // The steady clock already counts in well under a millisecond.
}

int GlobalUtil::GetMilliseconds() { return EngineMilliseconds(); }

// Example: 1500 ms gives 1.5 s. The resolution stays whole milliseconds.
double GlobalUtil::CurrentSeconds() { return GetMilliseconds() * 0.001; }

}  // namespace quellam
