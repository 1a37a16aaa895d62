// The probability that a prediction lies on a mapped transcription start:
// fitted on the predictions of a model in the genome of a map (a monotone
// step function of the value, per place where an annotation tells the
// places), and its reliability on predictions it was not fitted on.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/model.h"
#include "model/tss_calibration.h"
#include "scan/annotation.h"
#include "train/tss_map.h"

namespace quvel {

// A prediction this close to a mapped start on its strand lies on it.
inline constexpr int64_t kOnStartReach = 10;

// One prediction of the model in the genome, and whether it lies on a start.
struct LabelledPrediction {
  std::size_t record = 0;  // index in the genome
  int64_t position = 0;    // forward coordinates, 1-based
  bool plus = true;
  float value = 0.0f;
  bool on_start = false;
  std::string place = kAnyPlace;  // its place among the annotation's genes, if given
};

// The predictions of both strands of every record (linear records, the
// scan's search at `settings`), labelled against the map; places from
// `annotation` when it is not null. The same for any number of threads.
std::vector<LabelledPrediction> labelled_predictions(const Model& model,
                                                     const std::vector<GenomeRecord>& genome,
                                                     const TssMap& map,
                                                     const scan::Annotation* annotation,
                                                     const SearchSettings& settings, int threads);

// The monotone (non-decreasing) least-squares fit of the 0/1 outcomes on
// the values by pooling adjacent violators, equal values pooled first; then
// any step of fewer than `min_step` samples is pooled with the neighbour of
// nearer mean, which keeps the fit monotone. One step per pool.
std::vector<TssStep> isotonic_steps(std::vector<std::pair<float, bool>> samples,
                                    int64_t min_step = 1);

// The curve "any" over the predictions of `half`, and one per place where
// they have places.
TssCalibration fit_tss_calibration(const std::vector<LabelledPrediction>& predictions,
                                   const std::vector<GenomeRecord>& genome, Half half,
                                   int64_t min_step);

// The p_tss a calibration gives a prediction: its place's curve where the
// calibration has it, else "any".
double p_tss_of(const TssCalibration& calibration, const LabelledPrediction& prediction);

// Reliability: the predictions sorted by p_tss, cut into `bins` groups of as
// near equal size as may be (in that order, ties by value then position), each
// with its mean p_tss and its share on a mapped start.
struct ReliabilityRow {
  int64_t predictions = 0;
  double mean_p = 0.0;
  double on_start = 0.0;
};
std::vector<ReliabilityRow> reliability_table(const TssCalibration& calibration,
                                              const std::vector<LabelledPrediction>& predictions,
                                              int bins = 10);

std::string reliability_text(const std::vector<ReliabilityRow>& rows);
// A plot of the rows (mean p_tss against the share on a start, with the
// diagonal and its 0.05 band), each table a series named by its title.
std::string reliability_svg(
    const std::vector<std::pair<std::string, std::vector<ReliabilityRow>>>& tables);

}  // namespace quvel
