// What a prediction is worth: the rate at which the same search predicts
// promoters at least as good in random sequence of the record's composition.
//
// The null is measured, not modelled: seeded i.i.d. sequence of each GC
// class is run through the window scan, ranking and thinning of the scan,
// and the values it predicts give the rate. The rate of predictions of value
// v or more does not depend on the threshold as long as the threshold is at
// most v (thinning keeps a candidate or not by the better candidates alone),
// so the null is scanned at a threshold that may be lower than the user's,
// which changes nothing above the user's threshold.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "scan/scan.h"
#include "search/search.h"

namespace quvel::scan {

// The GC class of a record (sequence/sequence.h).
using quvel::gc_class;
using quvel::gc_class_of_counts;

// Letters of i.i.d. sequence: C and G each with probability gc/200, A and T
// each (100 - gc)/200. The same seed gives the same letters everywhere.
std::string random_letters(int gc, uint64_t seed, int64_t length);

// Expected counts above a value from a sample, with an exponential tail
// beyond the sample's kTailPoints largest values: above the kTailPoints-th
// largest value u, count(v) = kTailPoints * exp(-(v - u) / beta), beta the
// mean excess over u of the larger ones (the maximum-likelihood fit).
class TailCount {
 public:
  static constexpr int kTailPoints = 50;

  TailCount() = default;
  // `values` in any order; `floor` the least value the sample holds all of
  // (the scan's threshold).
  TailCount(std::vector<float> values, float floor);

  // The expected number of sample values >= v: the count itself up to the
  // tail, the fitted tail beyond, and below the floor the count at the floor
  // (a lower bound).
  double at_least(float v) const;
  std::size_t size() const { return values_.size(); }
  float floor() const { return floor_; }
  // The sample, descending: with the floor, all a TailCount is made from.
  const std::vector<float>& values() const { return values_; }

 private:
  std::vector<float> values_;  // descending
  float floor_ = 0.0f;
  double tail_from_ = 0.0;   // u
  double tail_scale_ = 0.0;  // beta
  bool has_tail_ = false;
};

// The null of one GC class under one setting of the search.
struct NullCurve {
  int gc = 50;
  int64_t letters = 0;    // sequence scanned, one strand
  TailCount predictions;  // values of the thinned predictions
  // Gene regions: the best window of each block of `block_windows`
  // consecutive windows (blocks with no window at the floor count as below).
  int64_t block_windows = 0;
  int64_t blocks = 0;
  TailCount block_best;

  // Predictions of value >= v per 10 kb of one strand.
  double fp_per_10kb(float v) const;
  // The probability that `windows` consecutive windows hold one of value
  // >= v; from the blocks, scaled to other lengths as independent blocks
  // (1 - (1 - p)^(windows / block_windows), computed so that a small p
  // does not round to 0).
  double p_region(float v, int64_t windows) const;
};

// How the null is sampled.
inline constexpr int64_t kNullChunkLetters = 524'288;
inline constexpr int kNullChunks = 8;
// The longest block of gene-region windows the null measures: its chunks
// then hold over a thousand blocks, enough for the tail fit. A longer
// region is rated from blocks of this length, as independent blocks.
inline constexpr int64_t kMaxBlockWindows = 4096;

// The letters of one chunk of the null of a class.
std::string null_chunk_letters(int gc, int chunk);
// The sequence of those letters, as append_letters takes them, formed in
// `sequence`, whose table is reused (written over) from chunk to chunk.
void form_null_chunk(Sequence& sequence, int gc, int chunk);

// The null of one class: kNullChunks chunks of kNullChunkLetters letters,
// each seeded from the class and its index, scanned at `threshold` or lower
// (lowered until the thinned predictions reach the tail's size and, with
// region_windows > 0, until nearly every block holds a window; blocks of
// region_windows, at most kMaxBlockWindows). Chunks run
// on `workers`; the result does not depend on their number.
//
// `rooms`, when given, are the tables the parts scan their chunks in, part p
// in rooms[p] (min(threads, kNullChunks) parts; a part without a room has
// one of its own): a caller may have them ready, their pages mapped.
NullCurve measure_null(const Model& model, const ModelTables& tables, const ScanSettings& settings,
                       int gc, int64_t region_windows, Workers& workers,
                       std::span<Sequence> rooms = {});

class NullCache;

// The nulls of one run, taken from `cache` or measured on first use (and
// then kept there), and kept for the run. Safe to call from several
// threads: a class is taken or measured once, by the first caller.
class Significance {
 public:
  // `tables`: the model's, built once for the run (model_tables). `cache`:
  // one made for the same model, settings and region_windows, or none.
  Significance(const Model& model, const ModelTables& tables, const ScanSettings& settings,
               int threads, int64_t region_windows = 0);
  Significance(const Model& model, const ModelTables& tables, const ScanSettings& settings,
               int threads, int64_t region_windows, const NullCache& cache);
  ~Significance();

  const NullCurve& curve(int gc);
  // The same, measured (if it is not yet) on the caller's workers, in the
  // caller's rooms (measure_null).
  const NullCurve& curve(int gc, Workers& workers, std::span<Sequence> rooms = {});

  // Sets fp_per_10kb of every prediction of a record.
  void annotate(std::string_view letters, std::vector<Prediction>& predictions);
  // The same for a record of GC class `gc`.
  void annotate(int gc, std::vector<Prediction>& predictions);

 private:
  struct Entry;
  std::shared_ptr<Entry> entry(int gc);
  // Measures the null of `gc` and keeps it in the cache.
  NullCurve measured(int gc, Workers& workers, std::span<Sequence> rooms) const;
  const Model& model_;
  const ModelTables tables_;
  const ScanSettings settings_;
  const int threads_;
  const int64_t region_windows_;
  const std::unique_ptr<const NullCache> cache_;
  std::mutex mutex_;
  std::map<int, std::shared_ptr<Entry>> entries_;
};

}  // namespace quvel::scan
