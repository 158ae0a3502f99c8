#pragma once

namespace quellam {

// FLANN's L2 distance is the squared Euclidean distance. Descriptors of unit
// length scaled by 512 (the byte form of the feature files) give about 0..4
// after dividing by 512^2; the pool stores the divided values.
inline constexpr double kDescriptorDistanceScale = 262144.0;

}  // namespace quellam
