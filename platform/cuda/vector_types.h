/*
 * Builds the char-to-double vector families from one macro, each with 1- to 4-component structs
 * and make_ functions, then dim3 for launch extents, with static_asserts pinning a few layouts.
 * Only the 2- and 4-component structs take the alignments passed for their type; 1- and
 * 3-component ones keep their element's own alignment, so float3 is 12 bytes. dim3 converts to and
 * from uint3, which the uint expansion declares, so it has to come after the macro expansions.
 */
#pragma once

// CUDA's vector types for the host build, with the sizes and alignments nvcc
// gives them so that buffers have one layout in both builds.

#include <cstddef>

// a2 and a4 are the alignments of the 2- and 4-component structs. For float, float2 gets
// alignas(8) and float4 gets alignas(16), each equal to its size. For long long and double both
// are 16, so longlong4 is 32 bytes with 16-byte alignment.
#define QUELLAM_VECTOR_TYPES(T, name, a2, a4)                                  \
  struct name##1 {                                                             \
    T x;                                                                       \
  };                                                                           \
  struct alignas(a2) name##2 {                                                 \
    T x, y;                                                                    \
  };                                                                           \
  struct name##3 {                                                             \
    T x, y, z;                                                                 \
  };                                                                           \
  struct alignas(a4) name##4 {                                                 \
    T x, y, z, w;                                                              \
  };                                                                           \
  inline constexpr name##1 make_##name##1(T x) { return {x}; }                 \
  inline constexpr name##2 make_##name##2(T x, T y) { return {x, y}; }         \
  inline constexpr name##3 make_##name##3(T x, T y, T z) { return {x, y, z}; } \
  inline constexpr name##4 make_##name##4(T x, T y, T z, T w) { return {x, y, z, w}; }

// The char family is spelled signed char so its element is signed whatever the platform's plain
// char is.
QUELLAM_VECTOR_TYPES(signed char, char, 2, 4)
QUELLAM_VECTOR_TYPES(unsigned char, uchar, 2, 4)
QUELLAM_VECTOR_TYPES(short, short, 4, 8)
QUELLAM_VECTOR_TYPES(unsigned short, ushort, 4, 8)
QUELLAM_VECTOR_TYPES(int, int, 8, 16)
QUELLAM_VECTOR_TYPES(unsigned int, uint, 8, 16)
QUELLAM_VECTOR_TYPES(float, float, 8, 16)
QUELLAM_VECTOR_TYPES(long long, longlong, 16, 16)
QUELLAM_VECTOR_TYPES(double, double, 16, 16)

#undef QUELLAM_VECTOR_TYPES

// Launch extents: unset components are 1.
struct dim3 {
  // Through the defaults, dim3(5) is (5, 1, 1) and dim3() is (1, 1, 1).
  unsigned int x = 1, y = 1, z = 1;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
      : x(vx), y(vy), z(vz) {}
  // The conversions both ways are implicit, so a uint3 can be passed where a dim3 is expected and
  // a dim3 where a uint3 is.
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return {x, y, z}; }
};

// These fail the host build if the explicit alignments stop matching the sizes the buffers share
// with the device build.
static_assert(sizeof(float4) == 16 && alignof(float4) == 16);
static_assert(sizeof(float2) == 8 && alignof(float2) == 8);
static_assert(sizeof(int4) == 16 && sizeof(uchar4) == 4 && sizeof(float3) == 12);
