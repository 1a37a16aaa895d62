// Training from a map of transcription starts: the windows at the mapped
// starts of one half of a genome, the genome's own letters for the
// negatives, and the -10 and -35 boxes found afresh from the windows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sequence/sequence.h"
#include "train/train.h"
#include "train/tss_map.h"

namespace quvel {

// The rules that turn mapped starts into training windows.
struct TssWindowRules {
  // Starts of one strand closer than this to the start kept before them (in
  // the direction of transcription) are left out: their windows would share
  // most letters and their promoters are not independent.
  int32_t min_gap = 15;
  // Each kept start's own surroundings, its window `context_flank` letters
  // in, compete with it in the ranking fit where they fit in its half.
  int32_t context_length = 1000;
  int32_t context_flank = 450;
};

// What the map gives for training. A start is kept when its window (the 60
// letters before it, the start and the 19 after, on its strand) lies wholly
// in the half and in its record, holds only A, C, G and T, and the start is
// not too close to the previous one (TssWindowRules::min_gap).
struct TssTrainingSet {
  AlignedSet aligned;                 // the windows, the start in column 61
  std::vector<std::string> contexts;  // the kept starts' surroundings that fit
  Sequence background;                // the half's runs of ACGT, records in order
  int64_t in_half = 0;                // distinct starts of the map in the half
  int64_t close = 0;                  // left out: closer than min_gap to a kept start
  int64_t near_end = 0;               // left out: window past a record's end or its half
  int64_t not_acgt = 0;               // left out: another letter in the window
};

// Column of the start in a training window.
inline constexpr int32_t kTssStartColumn = 61;

TssTrainingSet tss_training_set(const std::vector<GenomeRecord>& genome, const TssMap& map,
                                Half half, const TssWindowRules& rules);

// The letters from..to (1-based, inclusive) of a record on a strand: the
// minus strand reads the reverse complement, from `to` down to `from`.
std::string strand_letters(const std::string& record, int64_t from, int64_t to, bool minus);

// The boxes the alignment starts from, found in the windows alone: the
// six letters most over-represented where the -10 box's core may lie, and
// then where the -35 box may lie, against windows of the background drawn
// at random (the same offsets). The -10 seed keeps three open columns before
// its core, as the extended box has. `bits` is the log-likelihood ratio of
// presence of each chosen word, windows against background.
struct BoxSeeds {
  std::string box10, box35;
  double bits10 = 0, bits35 = 0;
  double share10 = 0, share35 = 0;  // windows that hold the word in its range
};
BoxSeeds find_box_seeds(const std::vector<std::string>& windows, const Sequence& background,
                        uint64_t seed);

// The options of training from a map, with the training windows' own
// settings on top of `base`: random letters of the genome's composition; the
// windows that compete with every start in the ranking fit half from
// stretches of the genome (unless the share was given), so that the model
// learns to rank starts above the genome's own windows; and the boxes
// counted from the windows that hold them (unless the quantile was given).
inline constexpr double kTssBoxQuantile = 0.9;
inline constexpr double kTssGenomicShare = 0.5;
TrainOptions tss_train_options(TrainOptions base, bool quantile_given, bool share_given);

}  // namespace quvel
