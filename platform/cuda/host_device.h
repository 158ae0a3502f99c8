#pragma once

// Marks code that runs both on the host and in kernels. nvcc knows the
// qualifiers; in the host build kernels are plain C++ and need none.
#if defined(__CUDACC__)
#define QUELLAM_HOST_DEVICE __host__ __device__
#else
#define QUELLAM_HOST_DEVICE
#endif
