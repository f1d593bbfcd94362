// Whether a Face Swap output shows the reference's face rather than the camera's: for the engine's
// tests, the studio's end-to-end test and the headless journey (through mirelvanta-face-swap-check).
//
// The faces are aligned on their 68 landmarks: the reference face is warped onto the camera face
// triangle by triangle, each feature onto the camera's. Inside the
// inner face (brows, eyes, nose, mouth) the measure compares the pictures' detail: lightness minus
// its blur, so that the colour matching and the Poisson blend (which keep the camera's colours and
// shading) do not count, only the features. Distance = 1 - normalised correlation of that detail.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "engine/engine.hpp"

namespace mirelvanta::engine::swap_check {

struct SwapMeasure {
  double to_reference = 0;  // output's face detail against the aligned reference's, 0 (same) to 2
  double to_camera = 0;     // output's face detail against the camera's
  // The camera's face against the aligned reference's: how far apart the two people's faces are (near
  // 0 when the reference is the camera's own picture, when no swap could be seen).
  double faces_apart = 0;
  // Mean absolute difference of lightness (0-255) outside the face and a margin around it.
  double outside = 0;
  cv::Rect face;  // the camera face's landmark bounds, in the output's coordinates
};

// A face swap shows when the reference is another face than the camera's (faces apart at least
// kOtherFace) and the output's face is clearly nearer the reference's than the camera's (its
// distance to the reference below kSwapRatio of its distance to the camera). The figures of swapped
// frames and of frames without a swap that justify both are in docs/local-service.md ("Tests and
// benchmark").
inline constexpr double kOtherFace = 0.375;
inline constexpr double kSwapRatio = 0.8;
bool swap_shown(const SwapMeasure& measure);

// `camera` is the frame given to the engine, `output` what came out (same size), `reference` the
// reference picture; any of BGR or grey. Fails when a face is missing from the camera frame or the
// reference, or when the sizes differ.
std::expected<SwapMeasure, std::string> measure_swap(const std::shared_ptr<const Models>& models, const cv::Mat& camera,
                                                     const cv::Mat& output, const cv::Mat& reference);

}  // namespace mirelvanta::engine::swap_check
