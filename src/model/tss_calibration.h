// The optional calibration of a model directory: per kind of prediction, the
// share of predictions that lie on a mapped transcription start in the
// genome it was fitted on, as a step function of the value that never falls
// as the value rises. quvel never reads it; quvel-scan writes p_tss from it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quvel {

inline constexpr char kTssCalibrationFileName[] = "p_tss.tsv";
// The curve of every prediction, whatever its place.
inline constexpr char kAnyPlace[] = "any";

// From `value_from` up to the next step's, p_tss is `p`.
struct TssStep {
  float value_from = 0.0f;
  double p = 0.0;
};

struct TssCalibration {
  // "any", and, where an annotation was given at fitting, one per place;
  // each curve's steps by ascending value_from, their p never falling.
  std::map<std::string, std::vector<TssStep>> curves;
  std::vector<std::string> notes;  // what it was fitted on, one line each (no '#')

  bool has(const std::string& curve) const { return curves.count(curve) > 0; }
  // The p of the step `value` falls in; below the first step, the first's.
  double p(const std::string& curve, float value) const;
};

// The file's text: the notes as '#' lines, then "curve\tvalue_from\tp_tss"
// and one line per step (value_from in the shortest form that reads back as
// the same float, p in 6 significant digits).
std::string format_tss_calibration(const TssCalibration& calibration);

// The calibration of `model_dir`, none when it has no such file; a file that
// cannot be read or does not hold curves as written above (a curve without
// steps, a p outside 0..1 or falling, steps not ascending) is a
// std::runtime_error naming the file and line.
std::optional<TssCalibration> read_tss_calibration(const std::string& model_dir);

// Writes the file into `model_dir` under a temporary name and renames it
// into place; std::runtime_error on failure.
void write_tss_calibration(const TssCalibration& calibration, const std::string& model_dir);

}  // namespace quvel
