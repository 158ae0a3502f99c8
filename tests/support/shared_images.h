#pragma once

namespace quellam::testing {

// The photographs of tests/data: unrelated scenes but for the graffiti pair,
// so each is a distinct image for retrieval.
inline constexpr const char* kSharedImages[] = {
    "graf1.png",     "graf3.png",    "box.png",         "box_in_scene.png",
    "home.jpg",      "building.jpg", "fruits.jpg",      "baboon.jpg",
    "butterfly.jpg", "messi5.jpg",   "starry_night.jpg"};

}  // namespace quellam::testing
