#include "scan/significance.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>

#include "scan/null_cache.h"
#include "scan/random_letters.h"
#include "search/geometry.h"
#include "search/pipeline.h"
#include "sequence/sequence.h"

namespace quvel::scan {

namespace {

// Thresholds tried after the user's when the null holds too few
// predictions: lowered by kFirstStep, then by half as much again each time, at
// most kLowerings times (the last ones take in nearly every window).
constexpr float kFirstStep = 5.0f;
constexpr int kLowerings = 12;
// With gene regions, the null is scanned low enough that this share of its
// blocks holds a window, so that p_region is measured wherever it is below 1
// in practice.
constexpr double kBlocksCovered = 0.95;
// At most about this many candidates of a chunk are ranked: the best ones.
// Ranking takes most of the time of a low scan, and below the value of the
// last of them (about one window in 20) the rate of predictions thinned at
// the usual distances no longer changes.
constexpr std::size_t kRankedPerChunk = 25'000;

uint64_t chunk_seed(int gc, int chunk) {
  return 0x51A7E5EEDull * 1000003ull + static_cast<uint64_t>(gc) * 4099ull +
         static_cast<uint64_t>(chunk);
}

// What one chunk of the null gives.
struct ChunkResult {
  std::vector<float> predicted;   // values of the thinned predictions
  std::vector<float> block_best;  // per complete block, when some window reaches the threshold
  int64_t blocks = 0;
  float ranked_from = 0.0f;  // the least value ranked: predictions are complete above it
};

// `sequence` is the caller's, reused from chunk to chunk: fresh tables
// for each would cost their pages' mapping every time.
ChunkResult scan_chunk(const Model& model, const ModelTables& tables, const ScanSettings& settings,
                       float threshold, int gc, int chunk, int64_t block_windows,
                       Sequence& sequence) {
  form_null_chunk(sequence, gc, chunk);
  // Only the windows are scored: no site list for describing promoters.
  std::vector<Candidate> candidates =
      score_windows(model, sequence, search_tables(model, tables, sequence, SiteListing::never),
                    threshold, one_thread());

  ChunkResult result;
  if (block_windows > 0) {
    const int64_t windows = std::max<int64_t>(0, sequence.lseq - (kWindow - 1));
    result.blocks = windows / block_windows;
    std::vector<float> best(static_cast<std::size_t>(result.blocks), -INFINITY);
    std::vector<bool> seen(best.size(), false);
    for (const Candidate& c : candidates) {
      const int64_t block = (c.idp - kStartOffset - 1) / block_windows;
      if (block >= result.blocks) continue;
      const auto b = static_cast<std::size_t>(block);
      if (!seen[b] || c.dfn > best[b]) best[b] = c.dfn;
      seen[b] = true;
    }
    for (std::size_t b = 0; b < best.size(); ++b) {
      if (seen[b]) result.block_best.push_back(best[b]);
    }
  }
  // The predictions of value v or more come from the candidates of value v
  // or more alone, so ranking only the best candidates loses none above the
  // least of them.
  result.ranked_from = threshold;
  if (candidates.size() > kRankedPerChunk) {
    std::vector<float> values(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) values[i] = candidates[i].dfn;
    std::nth_element(values.begin(), values.begin() + (kRankedPerChunk - 1), values.end(),
                     std::greater<float>());
    result.ranked_from = values[kRankedPerChunk - 1];
    std::erase_if(candidates, [&](const Candidate& c) { return !(c.dfn >= result.ranked_from); });
  }
  for (const Candidate& c : ranksup(std::move(candidates), settings.min_distance)) {
    result.predicted.push_back(c.dfn);
  }
  return result;
}

}  // namespace

namespace {

// Letters of random_letters into out[0 .. length - 1].
void write_random_letters(char* out, int gc, uint64_t seed, int64_t length) {
  using namespace random_detail;
  static const RandomLettersWriter writer = random_letters_writers().back();
  LetterPick pick;
  pick.gc = gc;
  writer(out, pick, seed, length);
}

}  // namespace

std::string random_letters(int gc, uint64_t seed, int64_t length) {
  std::string letters(static_cast<std::size_t>(length), 'A');
  write_random_letters(letters.data(), gc, seed, length);
  return letters;
}

void form_null_chunk(Sequence& sequence, int gc, int chunk) {
  // Every position is written below.
  size_for_positions(sequence, static_cast<std::size_t>(kNullChunkLetters));
  write_random_letters(sequence.se.data() + 1, gc, chunk_seed(gc, chunk), kNullChunkLetters);
  sequence.lseq = static_cast<int32_t>(kNullChunkLetters);
}

std::string null_chunk_letters(int gc, int chunk) {
  return random_letters(gc, chunk_seed(gc, chunk), kNullChunkLetters);
}

TailCount::TailCount(std::vector<float> values, float floor)
    : values_(std::move(values)), floor_(floor) {
  // Values read back from a cache come in order already.
  if (!std::is_sorted(values_.begin(), values_.end(), std::greater<float>())) {
    std::sort(values_.begin(), values_.end(), std::greater<float>());
  }
  if (values_.size() >= static_cast<std::size_t>(kTailPoints)) {
    tail_from_ = values_[kTailPoints - 1];
    double excess = 0.0;
    for (int i = 0; i + 1 < kTailPoints; ++i) excess += values_[i] - tail_from_;
    tail_scale_ = excess / (kTailPoints - 1);
    has_tail_ = tail_scale_ > 0.0;
  }
}

double TailCount::at_least(float v) const {
  if (v < floor_) return static_cast<double>(values_.size());
  if (has_tail_ && v > tail_from_) return kTailPoints * std::exp(-(v - tail_from_) / tail_scale_);
  const auto end =
      std::partition_point(values_.begin(), values_.end(), [v](float x) { return x >= v; });
  return static_cast<double>(end - values_.begin());
}

double NullCurve::fp_per_10kb(float v) const {
  return letters > 0 ? predictions.at_least(v) * 1e4 / static_cast<double>(letters) : 0.0;
}

double NullCurve::p_region(float v, int64_t windows) const {
  if (blocks == 0 || windows <= 0) return 0.0;
  const double p = std::min(1.0, block_best.at_least(v) / static_cast<double>(blocks));
  if (windows == block_windows || p >= 1.0) return p;
  return -std::expm1(std::log1p(-p) * static_cast<double>(windows) /
                     static_cast<double>(block_windows));
}

NullCurve measure_null(const Model& model, const ModelTables& tables, const ScanSettings& settings,
                       int gc, int64_t region_windows, Workers& workers,
                       std::span<Sequence> rooms) {
  region_windows = std::min(region_windows, kMaxBlockWindows);
  float threshold = settings.threshold;
  float step = kFirstStep;
  std::vector<ChunkResult> chunks(kNullChunks);
  for (int lowering = 0;; ++lowering) {
    // One part per thread, each drawing chunks as it comes free and scanning
    // them in one sequence, reused from chunk to chunk.
    std::atomic<int> next{0};
    workers.run(std::min(workers.threads(), kNullChunks), [&](int part) {
      Sequence own;
      const auto p = static_cast<std::size_t>(part);
      Sequence& sequence = p < rooms.size() ? rooms[p] : own;
      for (int c; (c = next.fetch_add(1)) < kNullChunks;) {
        chunks[static_cast<std::size_t>(c)] =
            scan_chunk(model, tables, settings, threshold, gc, c, region_windows, sequence);
      }
    });
    std::size_t predicted = 0;
    std::size_t covered = 0;
    int64_t blocks = 0;
    for (const ChunkResult& chunk : chunks) {
      predicted += chunk.predicted.size();
      covered += chunk.block_best.size();
      blocks += chunk.blocks;
    }
    const bool enough = predicted >= static_cast<std::size_t>(TailCount::kTailPoints) &&
                        (region_windows == 0 || static_cast<double>(covered) >=
                                                    kBlocksCovered * static_cast<double>(blocks));
    if (enough || lowering == kLowerings) break;
    threshold -= step;
    step *= 1.5f;
  }

  NullCurve curve;
  curve.gc = gc;
  curve.letters = kNullChunkLetters * kNullChunks;
  // Above the highest of the chunks' least ranked values every chunk is complete.
  float ranked_from = threshold;
  for (const ChunkResult& chunk : chunks) ranked_from = std::max(ranked_from, chunk.ranked_from);
  std::vector<float> predicted;
  std::vector<float> block_best;
  for (const ChunkResult& chunk : chunks) {
    for (const float v : chunk.predicted) {
      if (v >= ranked_from) predicted.push_back(v);
    }
    block_best.insert(block_best.end(), chunk.block_best.begin(), chunk.block_best.end());
    curve.blocks += chunk.blocks;
  }
  curve.predictions = TailCount(std::move(predicted), ranked_from);
  if (region_windows > 0) {
    curve.block_windows = region_windows;
    curve.block_best = TailCount(std::move(block_best), threshold);
  }
  return curve;
}

struct Significance::Entry {
  std::once_flag measured;
  NullCurve curve;
};

Significance::Significance(const Model& model, const ModelTables& tables,
                           const ScanSettings& settings, int threads, int64_t region_windows)
    : Significance(model, tables, settings, threads, region_windows, NullCache()) {}

Significance::Significance(const Model& model, const ModelTables& tables,
                           const ScanSettings& settings, int threads, int64_t region_windows,
                           const NullCache& cache)
    : model_(model),
      tables_(tables),
      settings_(settings),
      threads_(threads),
      region_windows_(region_windows),
      cache_(std::make_unique<const NullCache>(cache)) {}

Significance::~Significance() = default;

std::shared_ptr<Significance::Entry> Significance::entry(int gc) {
  std::lock_guard lock(mutex_);
  auto& slot = entries_[gc];
  if (!slot) slot = std::make_shared<Entry>();
  return slot;
}

NullCurve Significance::measured(int gc, Workers& workers, std::span<Sequence> rooms) const {
  NullCurve curve = measure_null(model_, tables_, settings_, gc, region_windows_, workers, rooms);
  cache_->store(curve);
  return curve;
}

const NullCurve& Significance::curve(int gc) {
  const std::shared_ptr<Entry> found = entry(gc);
  std::call_once(found->measured, [&] {
    std::optional<NullCurve> kept = cache_->load(gc);
    if (!kept) {
      Workers workers(threads_);  // only when there is a null to measure
      kept = measured(gc, workers, {});
    }
    found->curve = std::move(*kept);
  });
  return found->curve;
}

const NullCurve& Significance::curve(int gc, Workers& workers, std::span<Sequence> rooms) {
  const std::shared_ptr<Entry> found = entry(gc);
  std::call_once(found->measured, [&] {
    std::optional<NullCurve> kept = cache_->load(gc);
    found->curve = kept ? std::move(*kept) : measured(gc, workers, rooms);
  });
  return found->curve;
}

void Significance::annotate(std::string_view letters, std::vector<Prediction>& predictions) {
  annotate(gc_class(letters), predictions);
}

void Significance::annotate(int gc, std::vector<Prediction>& predictions) {
  const NullCurve& null = curve(gc);
  for (Prediction& p : predictions) p.fp_per_10kb = null.fp_per_10kb(p.value);
}

}  // namespace quvel::scan
