// The evaluation of training from a map of starts: two folds by halves
// (train on one half of every record, test on the other), the model trained
// on the half against the shipped model and the two-box peer trained on the
// same half, every model scanned on both strands of the held-out half.
//
// Every model's predictions are ranked and thinned as the programs do it,
// and their rate per 10 kb comes from each model's own scan of the same
// random sequence of the genome's GC class, so the three are compared at the
// same rate of predictions in random sequence.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/model.h"
#include "train/train.h"
#include "train/tss_map.h"
#include "train/tss_train.h"

namespace quvel {

// A gene's place: its first position (forward coordinates) and strand.
struct GeneStart {
  std::string record;
  int64_t first = 0;
  bool minus = false;
};

struct TssEvalOptions {
  int32_t threads = 1;
  int32_t bootstrap = 2000;
  uint64_t seed = 1;
  std::array<double, 3> levels{0.1, 1.0, 3.0};  // predictions per 10 kb of random sequence
  int32_t recall_distance = 5;                  // a start is found by a prediction this close
  int32_t precision_distance = 10;              // a prediction is right this close to a start
  int32_t gene_upstream = 300;                  // the gene's region: first - 300 .. first + 49
  int32_t gene_downstream = 50;
  double p_region_cut = 0.05;
  bool find_boxes = true;           // else the seeds of the training options
  int64_t precision_block = 10000;  // letters of a unit of the precision bootstrap
  // Progress lines, for steps that take seconds.
  std::function<void(const std::string&)> progress;
};

// A figure with its 95% bootstrap interval (percentile), as shares.
struct Share {
  double num = 0, den = 0;
  double low = 0, high = 0;
  double value() const { return den > 0 ? num / den : 0; }
};

// The models compared: 0 the model trained on the half, 1 the shipped
// model, 2 the peer; and the paired differences 0-1, 0-2 and 1-2.
inline constexpr int kModels = 3;
inline constexpr std::array<std::pair<int, int>, 3> kPairs{{{0, 1}, {0, 2}, {1, 2}}};

struct TssEvaluation {
  std::array<std::string, kModels> names{"trained", "shipped", "peer"};
  std::array<std::string, 2> boxes10, boxes35;  // the seeds found in each training half
  std::array<int64_t, 2> windows{};             // training windows of each half
  int64_t starts = 0;                           // mapped starts tested (both halves)
  int64_t genes = 0, genes_with_start = 0;      // genes tested, those whose region holds a start
  // [level][model], and the paired differences [level][pair] (num/den unused).
  std::array<std::array<Share, kModels>, 3> recall, precision;
  std::array<std::array<Share, 3>, 3> recall_diff, precision_diff;
  std::array<std::array<int64_t, kModels>, 3> predictions{};  // at each level, both halves
  std::array<Share, kModels> gene_hit, gene_hit_sure;         // all; p_region <= cut
  std::array<Share, 3> gene_hit_diff, gene_hit_sure_diff;
  bool with_genes = false;
};

TssEvaluation evaluate_tss(const std::vector<GenomeRecord>& genome, const TssMap& map,
                           const std::vector<GeneStart>& genes, const Model& shipped,
                           const TrainOptions& train, const TssEvalOptions& options);

std::string tss_evaluation_report(const TssEvaluation& e, const TssEvalOptions& options);

}  // namespace quvel
