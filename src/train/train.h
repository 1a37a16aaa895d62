// The trainer: builds the three model files from aligned promoters, a
// background genome and a list of aligned binding sites, and measures the
// model it builds by cross-validation.
//
// Everything here is deterministic: the only randomness comes from Rng,
// seeded from the options, and every sum runs in a fixed order, so the same
// inputs and options give the same files byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "search/pipeline.h"
#include "sequence/sequence.h"

namespace quvel {

// ------------------------------------------------------------ randomness

// xoshiro256** with its state expanded from one seed by splitmix64.
class Rng {
 public:
  explicit Rng(uint64_t seed);
  uint64_t next();
  uint64_t below(uint64_t n);  // uniform in 0..n-1, n > 0
  double unit();               // uniform in [0, 1)

 private:
  std::array<uint64_t, 4> s_{};
};

// ---------------------------------------------------------------- inputs

// Aligned promoters (class "+") and non-promoters (class "-"), all of one
// length, upper case ACGT, with the 1-based column of the transcription start.
struct AlignedSet {
  std::vector<std::string> promoters;
  std::vector<std::string> negatives;
  int32_t start_column = 0;
};

// A tab-separated table with a header line naming the columns `class`
// (+ or -) and `sequence`. Throws std::runtime_error on bad input.
AlignedSet read_aligned(const std::string& path, int32_t start_column);

// The column named `column` of a tab-separated table with a header line:
// aligned binding sites, all of one length, upper case ACGT.
std::vector<std::string> read_sites(const std::string& path, const std::string& column);

// A one-record sequence file (FASTA) read by readseq; only ACGT letters.
Sequence read_background(const std::string& path);

// ------------------------------------------------------- weight matrices

// Nucleotide frequencies q[1..4] of the positions 1..lseq (q[0] unused).
using Frequencies = std::array<double, 5>;
Frequencies base_frequencies(const Sequence& s);

// counts[j][r]: how often code r (1..4) stands in column j of an alignment.
using ColumnCounts = std::vector<std::array<double, 5>>;
ColumnCounts count_columns(const std::vector<std::string>& rows);

// Integer log-odds weights, scale units per bit, from counts with a
// pseudocount spread over the codes by the background frequencies:
// w[j][r] = round(scale * log2(((n + a q) / (N + a)) / q)), clamped to the
// range a four-column field holds.
std::vector<std::array<int32_t, 5>> log_odds(const ColumnCounts& counts, const Frequencies& q,
                                             double pseudocount, double scale);

// -------------------------------------------------------------- training

struct TrainOptions {
  uint64_t seed = 1;
  double fp_per_10kb = 0.85;  // calibration: predictions per 10 kb of random sequence
  int64_t calibration_length = 2000000;
  int32_t upstream_width = 6;         // lm(3)
  int32_t downstream_width = 6;       // lm(4)
  int32_t spacer_width = 6;           // lm(5)
  bool composition_elements = false;  // elements as region composition, not motifs
  int32_t element_iterations = 10;    // refinement rounds of the three element matrices
  double pseudocount = 1.0;
  double scale = 100.0;     // weight units per bit
  int32_t flank_draws = 5;  // genomic flanks drawn per promoter
  int32_t genomic_negatives = 20000;
  int32_t random_negatives = 20000;
  int64_t pool_random_length = 1000000;  // negative pool: random windows, every stride-th
  int32_t pool_random_stride = 5;
  int32_t pool_genomic_stride = 20;  // and genomic windows
  int32_t hard_rounds = 2;           // refits on the best-scoring negatives
  double hard_fraction = 0.02;
  int32_t max_sites = 8;  // distinct site words, each also reverse-complemented
  std::string site_name = "CRP";
  bool boxes_only = false;  // the baseline: -10 and -35 matrices alone
  // The discriminant and the three position tables fitted together on the
  // criterion the predictor is judged by (see fit_ranking), instead of
  // Fisher's LDA on log-ratio tables.
  bool rank_fit = true;
  int32_t rank_contexts = 10;            // genomic contexts per training promoter
  int32_t rank_context_length = 1000;    // letters of each context
  int32_t rank_flank = 450;              // letters before the promoter's first column
  int32_t rank_reach = 300;              // competitors lie this close to the start ...
  int32_t rank_tolerance = 10;           // ... and farther than this from it
  int64_t rank_random_length = 200000;   // uniform random windows that compete with every start
  double rank_random_per_context = 1e4;  // letters of random sequence they stand for
  double rank_ridge = 1.0;
  int32_t rank_box_rounds = 0;  // rounds that refine the -10 and -35 matrices
  int32_t rank_native = 0;      // copies of each promoter's own locus among the contexts
  // The random letters that the ranking fit and the negatives hold drawn
  // with the genome's base composition instead of uniformly: in a genome far
  // from half G+C, uniform letters look more like promoters than the
  // genome does. The calibration stays on uniform letters.
  bool random_like_genome = false;
  // The windows that compete with every start in the ranking fit taken
  // from stretches of the genome instead of random letters.
  bool rank_shared_genomic = false;
  // Threads that build the ranking fit's rows; the model is the same for any.
  int32_t threads = 1;
  double rank_genomic_share = 1.0;  // the share of those windows from the genome
  // When above 0, the box alignment counts its matrices only from the
  // promoters whose best placement scores above this quantile of the best
  // placements in windows of the genome: promoters of other kinds, or
  // starts that are not promoters, would otherwise pull the boxes towards
  // the letters the background lacks.
  double box_null_quantile = 0;
  // The -10 and -35 boxes the alignment starts from, one letter a column
  // (N leaves a column open): the extended -10 box TGn TATAAT and TTGACA.
  std::string seed10 = "TGNTATAAT";
  std::string seed35 = "TTGACA";
};

struct TrainInputs {
  AlignedSet aligned;
  std::vector<std::string> sites;
  const Sequence* background = nullptr;
  // Genomic surroundings of promoters, rank_context_length letters each with
  // a promoter's window rank_flank letters in: in the ranking fit they
  // compete with it besides its rank_contexts drawn contexts.
  std::vector<std::string> contexts;
};

// What training found, for the log.
struct TrainLog {
  std::vector<std::string> notes;
  std::array<double, 7> raw_weights{};  // discriminant direction before scaling
  double calibration_per_10kb = 0;      // predictions per 10 kb at 0.2, calibration sequence
};

Model train_model(const TrainInputs& in, const TrainOptions& opt, TrainLog* log);

// The CRP-style site words: the most informative 8-column window of the
// symmetrised alignment, the words observed there ranked by their log-odds
// score, each kept with its reverse complement.
std::vector<Site> site_list(const std::vector<std::string>& sites, const Frequencies& q,
                            const TrainOptions& opt);

// Uniform random letters.
std::string random_letters(Rng& rng, int64_t n);
// Random letters of the base composition q (q[1..4] for A, C, G, T).
std::string random_letters(Rng& rng, int64_t n, const Frequencies& q);

// Predictions per 10 kb at the model's own threshold (predict).
struct Scanned {
  int64_t predictions = 0;
  int64_t length = 0;
};
Scanned count_predictions(const Model& model, const Sequence& s);

// ---------------------------------------------------- ranking objective

// Windows described by `dense` real columns followed by `hot_groups` one-hot
// groups (each row names one column index per group, all indexes at or
// above `dense`). Rows are grouped: group g is rows group_begin[g] ..
// group_begin[g + 1] - 1, its first row the true start and the others the
// windows that compete with it. Rows shared_begin .. end compete with every
// group, each standing for shared_weight windows.
struct RankProblem {
  int32_t dense = 0;
  int32_t hot_groups = 0;
  int32_t columns = 0;
  std::vector<double> values;        // rows x dense
  std::vector<int32_t> hot;          // rows x hot_groups
  std::vector<int32_t> group_begin;  // groups + 1 entries, the last = shared_begin
  int32_t shared_begin = 0;
  double shared_weight = 1.0;
  int32_t rows() const {
    if (dense > 0) return static_cast<int32_t>(values.size() / static_cast<size_t>(dense));
    return hot_groups > 0 ? static_cast<int32_t>(hot.size() / static_cast<size_t>(hot_groups)) : 0;
  }
};

// sum over groups of -log(exp(s_true) / (sum over the group's rows of
// exp(s) + shared_weight * sum over shared rows of exp(s))) + ridge/2 |w|^2,
// where s = w . x. The gradient goes to *gradient when given.
// Solves a x = b for a symmetric positive definite a (Cholesky); throws
// std::runtime_error(failure) when a is not.
std::vector<double> solve_spd(std::vector<std::vector<double>> a, std::vector<double> b,
                              const char* failure);

double ranking_loss(const RankProblem& p, const std::vector<double>& w, double ridge,
                    std::vector<double>* gradient);

// The weights that minimise ranking_loss (Newton steps with backtracking;
// the loss is convex). Deterministic.
std::vector<double> fit_ranking(const RankProblem& p, double ridge, int32_t max_steps);

// ------------------------------------------------------------ evaluation
// (the cross-validation itself is in train/assess.h)

// Long open reading frames of both strands, each in its sense orientation.
std::vector<std::string> long_orfs(const Sequence& genome, int32_t min_length);

}  // namespace quvel
