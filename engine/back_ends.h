#pragma once

// How the front object reaches the back ends it does not build itself: the
// CUDA device check and the pyramid of each back end. Tests replace these to
// drive the front with a pyramid of their own.

namespace quellam {

class GLTexInput;
class SiftParam;
class SiftPyramid;

struct BackEnds {
  // 1 when the CUDA device with this index is usable.
  int (*check_cuda_device)(int device) = nullptr;
  SiftPyramid* (*create_cuda_pyramid)(SiftParam& param) = nullptr;
  // Null while no OpenGL back end is built; `packed` selects PyramidPacked.
  SiftPyramid* (*create_gl_pyramid)(SiftParam& param, bool packed) = nullptr;
  // The OpenGL context and capability check; null while no OpenGL back end is
  // built, which counts as an OpenGL back end that cannot run.
  int (*create_gl_context)() = nullptr;
  void (*check_gl_support)() = nullptr;
  // OpenGL state before a run and the viewport of the input; called only with
  // the OpenGL back end selected.
  void (*setup_texture_state)() = nullptr;
  void (*fit_input_viewport)(GLTexInput& input) = nullptr;
  // Checks the display named by "-display"; null: the name is kept unchecked.
  void (*select_display)() = nullptr;
};

// The back ends in force; starts with those built into this program.
BackEnds& EngineBackEnds();
// Puts the built-in back ends back (after a test replaced them).
void RestoreBackEnds();

}  // namespace quellam
