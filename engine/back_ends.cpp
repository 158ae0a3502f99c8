#include "engine/back_ends.h"

namespace quellam {

namespace {

BackEnds BuiltInBackEnds() { return BackEnds{}; }

}  // namespace

BackEnds& EngineBackEnds() {
  static BackEnds back_ends = BuiltInBackEnds();
  return back_ends;
}

void RestoreBackEnds() { EngineBackEnds() = BuiltInBackEnds(); }

}  // namespace quellam
