#pragma once

// The OpenGL side of the engine's process-wide state: the hidden window and
// its context, the one-time capability check that decides whether the OpenGL
// back end can run, and the small GL state operations every pass uses.

#include "engine/global_param.h"

namespace quellam {

class LiteWindow;

class GlobalUtil : public GlobalParam {
 public:
  // 1 when the hidden window's context exists and is current.
  static int CreateGLContext();
  // Creates the window's context when it has none and makes it current.
  static int ActivateWindowContext(LiteWindow* window);
  // One-time check of the OpenGL implementation; with cudaMode nonzero it only
  // records that OpenGL is not used.
  static void CheckGLSupport(int cudaMode);
  // Tries the display named by "-display"; the window is always made on the
  // default display.
  static void SelectDisplay();
  static bool CheckFramebufferStatus();
  static void FitViewPort(int width, int height);
  static void SetTextureParamNearest();
  // The same with wrap GL_CLAMP_TO_BORDER unless clampToEdge.
  static void SetTextureParamNearest(bool clampToEdge);
  static void SetTextureParamLinear();
  static void SetupTextureState();
  static void SelectTextureUnit0();
  static void InitHighResolutionTimer();
  // Milliseconds since the first call, which returns 0.
  static int GetMilliseconds();
  static double CurrentSeconds();
};

}  // namespace quellam
