#include "engine/gl_tex_input.h"

namespace quellam {

GLTexInput::~GLTexInput() = default;

}  // namespace quellam
