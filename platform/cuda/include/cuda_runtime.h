#pragma once

// The host build's <cuda_runtime.h>: the runtime API subset and the device-side
// built-ins of the device stand-in. The CUDA build gets the toolkit's header.

#include "platform/cuda/device_builtins.h"
#include "platform/cuda/stand_in_runtime.h"
