// The evaluation of the training procedure: cross-validation over folds of
// the aligned promoters, each held-out promoter scanned pasted into genomic
// stretches and at its own locus of the genome, against a two-box log-odds
// scanner (the peer) trained on the same folds.
//
// Every figure comes from the same scan the programs run (window values,
// then ranking and thinning), and every choice is seeded: the same inputs
// and options give the same report for any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "search/search.h"
#include "sequence/sequence.h"
#include "train/train.h"

namespace quvel {

// ------------------------------------------------------- native loci

// Where an aligned promoter occurs in the genome: the 1-based position of
// the leftmost letter of the match, its strand, and how many letters differ.
struct NativeLocus {
  int32_t promoter = 0;  // index into the aligned promoters
  int64_t left = 0;      // on the forward strand
  bool minus = false;    // the promoter reads on the reverse strand
  int32_t mismatches = 0;
  int32_t matches = 0;  // loci with that fewest number of mismatches
};

// The best locus of each promoter with at most max_mismatches differences
// (fewest differences first, then the lowest position, the forward strand
// before the reverse); promoters with none are left out. The genome is
// searched as a circle.
std::vector<NativeLocus> locate_promoters(const std::vector<std::string>& promoters,
                                          const Sequence& genome, int32_t max_mismatches);

// `length` letters of the genome on the locus's strand, read as a circle,
// with the promoter's first letter at index `flank` (0-based).
std::string native_context(const Sequence& genome, const NativeLocus& locus,
                           int32_t promoter_length, int32_t flank, int32_t length);

// ------------------------------------------------------------- peer

// A classic two-box scanner. The -10 and -35 hexamers are log-odds matrices
// in bits against the background composition, the spacer between them 15 to
// 19 letters, and the -10 box's offset from the start weighted by its
// frequency in the training promoters (log2 of its share against a uniform
// share, so the value of a window stays in bits). A window's value is its
// best placement.
struct PeerModel {
  static constexpr int32_t kColumns = 6;
  static constexpr int32_t kSpacerMin = 15, kSpacerMax = 19;
  // Offsets of the -10 hexamer's first letter from the start (+1 = 0).
  static constexpr int32_t kFrom10 = -20, kTo10 = -8;
  std::vector<std::array<double, 5>> box10, box35;  // [column][code], bits
  std::vector<double> offset_bits;                  // [offset - kFrom10]
};

// Aligns the promoters (start at start_column) by hard assignment from the
// consensus TATAAT / TTGACA until no box moves, then counts the matrices
// with a pseudocount spread by q.
PeerModel train_peer(const std::vector<std::string>& promoters, int32_t start_column,
                     const Frequencies& q, double pseudocount);

// The peer's value of every start idp at which the program's scan has a
// window (kStartOffset + 1 .. lseq - kWindow + 1 + kStartOffset), in order.
std::vector<Candidate> peer_windows(const PeerModel& peer, const Sequence& s);

// The -10 and -35 placements of one aligned promoter under the peer.
struct PeerPlacement {
  int32_t offset10 = 0;  // from the start, as kFrom10..kTo10
  int32_t spacer = 0;
  double value = 0;
};
PeerPlacement place_peer(const PeerModel& peer, const std::string& promoter, int32_t start_column);

// ------------------------------------------------------- assessment

struct AssessOptions {
  int32_t folds = 10;
  int32_t embeddings = 5;  // genomic stretches per held-out promoter
  int32_t flank = 450;     // letters before the promoter's first column
  int32_t context_length = 1000;
  int32_t random_records = 200;  // uniform random background, in records
  int32_t record_length = 10000;
  int32_t min_orf = 900;       // coding background: long ORFs, both strands
  int32_t tolerance = 10;      // a hit lies within this of the start
  int32_t max_mismatches = 2;  // native loci
  int32_t bootstrap = 2000;    // resamples of the promoters
  int32_t repeats = 1;         // cross-validations, each with its own folds and contexts
  int32_t threads = 1;         // folds run side by side
  // Told after each fold has been scored: the folds done and the folds of
  // the run (folds x repeats). Called on one thread at a time.
  std::function<void(int32_t done, int32_t total)> progress;
};

// The rates at which the curves are read, per 10 kb of random sequence,
// and the per-window false-positive rates.
inline const std::vector<double> kRatesPer10kb = {0.1, 0.2, 0.5, 1, 2, 5, 10};
inline const std::vector<double> kWindowRates = {0.2, 0.1, 0.05, 0.01, 0.001, 1e-4};

// One held-out context scored by one scorer: the value of the window of its
// own start, and the best value among the ranked, thinned predictions within
// the tolerance of the start (-inf when there is none).
struct ContextScore {
  int32_t promoter = 0;
  float own = 0;
  float hit = 0;
};

// What one scorer (the model or the peer) gave in one fold.
struct FoldScores {
  std::vector<ContextScore> embedded, native;
  std::vector<float> random_ranked;  // values after ranking and thinning, best first
  std::vector<float> coding_ranked;
  std::vector<float> window_cuts;  // per kWindowRates: the value a window must exceed
};

struct Assessment {
  int32_t promoters = 0;
  int32_t start_column = 0;
  std::vector<int32_t> fold_of;     // per promoter, in the first repeat
  std::vector<NativeLocus> native;  // loci found
  int64_t random_length = 0, random_windows = 0, coding_length = 0;
  int32_t orfs = 0;
  std::vector<FoldScores> model, peer;  // per fold, repeat after repeat
  // The information in the boxes of all the training promoters, from the
  // peer's alignment: plug-in relative entropy against the background, in
  // bits, and the same less the small-sample bias (3 / (2 n ln 2) a column).
  struct Information {
    std::string what;
    int32_t columns = 0;
    double plug_in = 0, corrected = 0;
  };
  std::vector<Information> information;
  std::vector<double> peer_train_values;  // each training promoter's own peer value
  AssessOptions options;
};

Assessment assess(const TrainInputs& in, const TrainOptions& opt, const AssessOptions& ao);

// ------------------------------------------------------- figures

// Each fold at its own threshold: the lowest value a prediction must exceed
// so that the fold's scorer makes at most `per_10kb` predictions per 10 kb
// of the random background (-inf with no limit).
float rate_cut(const FoldScores& f, int64_t random_length, double per_10kb);

// Per promoter, the share of its contexts found: `native` picks the
// contexts; `hit` says whether a context is found in its fold.
template <class Hit>
std::vector<double> found_by_promoter(const Assessment& a, const std::vector<FoldScores>& scorer,
                                      bool native, Hit&& hit) {
  std::vector<double> found(static_cast<size_t>(a.promoters), 0.0), seen(found.size(), 0.0);
  for (size_t f = 0; f < scorer.size(); ++f)
    for (const ContextScore& c : native ? scorer[f].native : scorer[f].embedded) {
      seen[static_cast<size_t>(c.promoter)] += 1;
      if (hit(f, c)) found[static_cast<size_t>(c.promoter)] += 1;
    }
  for (size_t p = 0; p < found.size(); ++p) found[p] = seen[p] > 0 ? found[p] / seen[p] : -1.0;
  return found;
}

// k (the sum of the per-promoter shares, over promoters with contexts) and
// a 95% percentile interval from resampling the promoters; with `minus`
// the paired difference of two such lists.
struct Interval {
  double k = 0, low = 0, high = 0;
  int32_t of = 0;
};
Interval bootstrap_sum(const std::vector<double>& found, const std::vector<double>* minus,
                       int32_t resamples, uint64_t seed);

// The text of docs/model-eval.txt and the two plots.
std::string assessment_report(const Assessment& a);
std::string assessment_roc_svg(const Assessment& a);
std::string information_svg(const Assessment& a);
// Per promoter, the share of its contexts each scorer found (NA: none).
std::string per_promoter_table(const Assessment& a);

}  // namespace quvel
