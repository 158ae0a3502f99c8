#include "verify/match_display.h"

namespace quellam {

// The match windows are not built yet; validation calls this hook already.
void show_improved_matches(const CandidatePool&, const InlierList&, int32_t, bool) {}

}  // namespace quellam
