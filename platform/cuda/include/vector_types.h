#pragma once

// The host build's <vector_types.h>, so headers that need only the vector types
// include the same name in both builds.

#include "platform/cuda/vector_types.h"
