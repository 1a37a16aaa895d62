// quvel-train calibrate, the command of its own beside train and eval.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quvel {

// The fit's defaults: predictions down to this value (thinning keeps the
// same predictions above any threshold, so the curve serves every scan at
// a threshold at or above it), steps of at least this many predictions.
inline constexpr float kDefaultFitThreshold = -20.0f;
inline constexpr int64_t kDefaultMinStep = 50;

// The arguments after "calibrate"; returns the exit status (2 wrong use,
// 1 a failure), having printed what it did or why it failed.
int calibrate_main(const std::vector<std::string>& args);

}  // namespace quvel
