// Two folds by halves on a map of starts: train, scan the held-out half,
// count what the predictions find, and bootstrap the figures.
#include "train/tss_eval.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "scan/significance.h"
#include "search/pipeline.h"
#include "search/search.h"
#include "train/assess.h"

namespace quvel {

namespace {

constexpr float kNoValue = -std::numeric_limits<float>::infinity();
constexpr double kPeerPseudocount = 1.0;

using Scorer = std::function<std::vector<Candidate>(const Sequence&)>;

// Runs job(0) .. job(n - 1) on up to `threads` threads; each job writes only
// its own results, so the outcome does not depend on the threads.
void run_jobs(int32_t n, int32_t threads, const std::function<void(int32_t)>& job) {
  std::vector<std::exception_ptr> failures(static_cast<size_t>(n));
  int32_t next = 0;
  std::mutex lock;
  std::vector<std::thread> pool;
  for (int32_t t = 0; t < std::max(1, std::min(threads, n)); ++t) {
    pool.emplace_back([&] {
      for (;;) {
        int32_t j;
        {
          std::lock_guard<std::mutex> hold(lock);
          if (next >= n) return;
          j = next++;
        }
        try {
          job(j);
        } catch (...) {
          failures[static_cast<size_t>(j)] = std::current_exception();
        }
      }
    });
  }
  for (std::thread& t : pool) t.join();
  for (const std::exception_ptr& e : failures) {
    if (e) std::rethrow_exception(e);
  }
}

Sequence as_sequence(std::string_view letters) {
  Sequence s;
  append_letters(s, letters);
  return s;
}

// A model's values in random sequence of the genome's GC class: its thinned
// predictions, descending, and the best window of each block of
// region-sized runs of windows, descending.
struct Null {
  int64_t letters = 0;
  std::vector<float> predictions;
  std::vector<float> block_best;
  int64_t block_windows = 0;
  // The value a prediction must exceed to be at `per_10kb` or fewer.
  float cut(double per_10kb) const {
    const size_t allowed =
        static_cast<size_t>(std::floor(per_10kb * static_cast<double>(letters) / 1e4 + 1e-9));
    return allowed < predictions.size() ? predictions[allowed] : kNoValue;
  }
  // The share of blocks whose best window reaches v.
  double p_region(float v) const {
    const auto n =
        std::upper_bound(block_best.begin(), block_best.end(), v, std::greater<float>()) -
        block_best.begin();
    return block_best.empty() ? 1.0
                              : static_cast<double>(n) / static_cast<double>(block_best.size());
  }
};

Null measure_null(const Scorer& score, int gc, int64_t block_windows) {
  Null null;
  null.block_windows = block_windows;
  for (int c = 0; c < scan::kNullChunks; ++c) {
    const Sequence s = as_sequence(scan::null_chunk_letters(gc, c));
    std::vector<Candidate> all = score(s);
    null.letters += s.lseq;
    for (size_t b = 0; b + static_cast<size_t>(block_windows) <= all.size();
         b += static_cast<size_t>(block_windows)) {
      float best = kNoValue;
      for (size_t i = b; i < b + static_cast<size_t>(block_windows); ++i) {
        best = std::max(best, all[i].dfn);
      }
      null.block_best.push_back(best);
    }
    for (const Candidate& x : ranksup(std::move(all))) null.predictions.push_back(x.dfn);
  }
  std::sort(null.predictions.begin(), null.predictions.end(), std::greater<float>());
  std::sort(null.block_best.begin(), null.block_best.end(), std::greater<float>());
  return null;
}

// What one model found in one held-out half.
struct HalfScore {
  std::vector<float> start_best;  // per tested start: best nearby prediction's value
  struct Call {
    float value;
    bool right;
    int64_t block;
  };
  std::vector<Call> calls;       // thinned predictions in the half, at the loosest level
  std::vector<int8_t> gene_hit;  // per gene whose region holds a start
  std::vector<double> gene_p;    // and its best window's p_region
  Null null;
};

// A record's starts of one strand in strand coordinates (position 1 the
// strand's first letter), ascending.
std::vector<int64_t> strand_positions(const std::vector<int64_t>& forward, int64_t length,
                                      bool minus) {
  std::vector<int64_t> out;
  for (int64_t p : forward) out.push_back(minus ? length - p + 1 : p);
  std::sort(out.begin(), out.end());
  return out;
}

int64_t nearest_distance(const std::vector<int64_t>& sorted, int64_t x) {
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), x);
  int64_t best = std::numeric_limits<int64_t>::max();
  if (it != sorted.end()) best = *it - x;
  if (it != sorted.begin()) best = std::min(best, x - *(it - 1));
  return best;
}

HalfScore score_half(const Scorer& score, const std::vector<GenomeRecord>& genome,
                     const TssMap& map, const std::vector<std::vector<const GeneStart*>>& genes,
                     Half test, int gc, const TssEvalOptions& o) {
  HalfScore h;
  const int64_t region = o.gene_upstream + o.gene_downstream;
  h.null = measure_null(score, gc, region);
  const float floor = h.null.cut(*std::max_element(o.levels.begin(), o.levels.end()));
  int64_t block_base = 0;
  for (size_t r = 0; r < genome.size(); ++r) {
    const int64_t length = static_cast<int64_t>(genome[r].letters.size());
    for (const bool minus : {false, true}) {
      const std::vector<int64_t>& forward = minus ? map.records[r].minus : map.records[r].plus;
      const std::vector<int64_t> starts = strand_positions(forward, length, minus);
      auto forward_of = [&](int64_t p) { return minus ? length - p + 1 : p; };
      const Sequence s =
          as_sequence(minus ? reverse_complement(genome[r].letters) : genome[r].letters);
      const std::vector<Candidate> all = score(s);
      std::vector<Candidate> kept;
      for (const Candidate& c : all) {
        if (c.dfn > floor) kept.push_back(c);
      }
      std::vector<int64_t> calls;  // positions of the half's predictions, strand coordinates
      std::vector<float> values;
      for (const Candidate& c : ranksup(std::move(kept))) {
        const int64_t f = forward_of(c.idp);
        if (!in_half(f, length, test)) continue;
        const bool right = nearest_distance(starts, c.idp) <= o.precision_distance;
        h.calls.push_back({c.dfn, right, block_base + (f - 1) / o.precision_block});
        calls.push_back(c.idp);
        values.push_back(c.dfn);
      }
      // Calls ascending by position, for the search from each start.
      std::vector<size_t> order(calls.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(),
                [&](size_t a, size_t b) { return calls[a] < calls[b]; });
      std::vector<int64_t> at;
      for (size_t i : order) at.push_back(calls[i]);
      // Starts in the order of their forward positions, as the map lists them.
      for (int64_t fp : forward) {
        if (!in_half(fp, length, test)) continue;
        const int64_t p = minus ? length - fp + 1 : fp;
        float best = kNoValue;
        for (auto it = std::lower_bound(at.begin(), at.end(), p - o.recall_distance);
             it != at.end() && *it <= p + o.recall_distance; ++it)
          best = std::max(best, values[order[static_cast<size_t>(it - at.begin())]]);
        h.start_best.push_back(best);
      }
      // Genes: the best window of the region, wherever it lies.
      if (all.empty()) continue;
      const int64_t first_idp = all.front().idp;
      for (const GeneStart* g : genes[r]) {
        if (g->minus != minus || !in_half(g->first, length, test)) continue;
        const int64_t p = minus ? length - g->first + 1 : g->first;
        const int64_t from = std::max(first_idp, p - o.gene_upstream);
        const int64_t to = std::min<int64_t>(all.back().idp, p + o.gene_downstream - 1);
        if (to < from) continue;
        const auto lo = std::lower_bound(starts.begin(), starts.end(), from);
        if (lo == starts.end() || *lo > to) continue;  // no mapped start in the region
        float best = kNoValue;
        int64_t best_at = from;
        for (int64_t i = from; i <= to; ++i) {
          const float v = all[static_cast<size_t>(i - first_idp)].dfn;
          if (v > best) best = v, best_at = i;
        }
        h.gene_hit.push_back(nearest_distance(starts, best_at) <= o.recall_distance);
        h.gene_p.push_back(h.null.p_region(best));
      }
    }
    block_base += (length + o.precision_block - 1) / o.precision_block;
  }
  return h;
}

// Units of a bootstrap: per unit and model a numerator and a denominator;
// the share is the ratio of their sums over the units drawn.
struct Units {
  std::vector<std::array<double, kModels>> num, den;
};

void bootstrap(const Units& u, int32_t resamples, uint64_t seed, std::array<Share, kModels>& shares,
               std::array<Share, 3>& diffs) {
  const size_t n = u.num.size();
  for (int m = 0; m < kModels; ++m) {
    shares[m] = Share{};
    for (size_t i = 0; i < n; ++i) shares[m].num += u.num[i][m], shares[m].den += u.den[i][m];
  }
  for (size_t k = 0; k < kPairs.size(); ++k) {
    diffs[k] = Share{};
    diffs[k].num = shares[kPairs[k].first].value() - shares[kPairs[k].second].value();
    diffs[k].den = 1;
  }
  if (n == 0 || resamples < 1) return;
  Rng rng(seed);
  std::array<std::vector<double>, kModels> draws;
  std::array<std::vector<double>, 3> ddraws;
  for (int32_t b = 0; b < resamples; ++b) {
    std::array<double, kModels> num{}, den{};
    for (size_t i = 0; i < n; ++i) {
      const size_t j = rng.below(n);
      for (int m = 0; m < kModels; ++m) num[m] += u.num[j][m], den[m] += u.den[j][m];
    }
    std::array<double, kModels> v{};
    for (int m = 0; m < kModels; ++m) draws[m].push_back(v[m] = den[m] > 0 ? num[m] / den[m] : 0);
    for (size_t k = 0; k < kPairs.size(); ++k) {
      ddraws[k].push_back(v[kPairs[k].first] - v[kPairs[k].second]);
    }
  }
  auto interval = [&](std::vector<double>& d, Share& s) {
    std::sort(d.begin(), d.end());
    s.low = d[static_cast<size_t>(std::floor(0.025 * resamples))];
    s.high = d[static_cast<size_t>(std::ceil(0.975 * resamples)) - 1];
  };
  for (int m = 0; m < kModels; ++m) interval(draws[m], shares[m]);
  for (size_t k = 0; k < kPairs.size(); ++k) interval(ddraws[k], diffs[k]);
}

}  // namespace

TssEvaluation evaluate_tss(const std::vector<GenomeRecord>& genome, const TssMap& map,
                           const std::vector<GeneStart>& genes, const Model& shipped,
                           const TrainOptions& train, const TssEvalOptions& o) {
  auto say = [&](const std::string& line) {
    if (o.progress) o.progress(line);
  };
  TssEvaluation e;
  e.with_genes = !genes.empty();
  std::vector<std::vector<const GeneStart*>> by_record(genome.size());
  for (const GeneStart& g : genes) {
    size_t r = 0;
    while (r < genome.size() && !same_record_name(g.record, genome[r].name)) ++r;
    if (r == genome.size()) {
      throw std::runtime_error("gene on record '" + g.record + "', which the genome does not hold");
    }
    by_record[r].push_back(&g);
  }
  std::string all_letters;
  for (const GenomeRecord& r : genome) all_letters += r.letters;
  const int gc = scan::gc_class(all_letters);
  all_letters.clear();

  // Fold f trains on half f and tests on the other.
  const Half trained_on[2] = {Half::first, Half::second};
  std::array<Model, 2> models;
  std::array<PeerModel, 2> peers;
  say("training on each half (" + std::to_string(std::min(2, o.threads)) + " side by side)");
  run_jobs(2, o.threads, [&](int32_t f) {
    TssWindowRules rules;
    rules.context_length = train.rank_context_length;
    rules.context_flank = train.rank_flank;
    TssTrainingSet set = tss_training_set(genome, map, trained_on[f], rules);
    const BoxSeeds seeds = find_box_seeds(set.aligned.promoters, set.background, train.seed);
    TrainOptions opt = train;
    if (o.find_boxes) opt.seed10 = seeds.box10, opt.seed35 = seeds.box35;
    e.boxes10[static_cast<size_t>(f)] = opt.seed10;
    e.boxes35[static_cast<size_t>(f)] = opt.seed35;
    e.windows[static_cast<size_t>(f)] = static_cast<int64_t>(set.aligned.promoters.size());
    peers[static_cast<size_t>(f)] = train_peer(set.aligned.promoters, set.aligned.start_column,
                                               base_frequencies(set.background), kPeerPseudocount);
    TrainInputs in;
    in.aligned = std::move(set.aligned);
    in.background = &set.background;
    in.contexts = std::move(set.contexts);
    models[static_cast<size_t>(f)] = train_model(in, opt, nullptr);
  });

  say("scanning the held-out halves");
  std::array<std::array<HalfScore, kModels>, 2> scores;
  run_jobs(2 * kModels, o.threads, [&](int32_t j) {
    const int32_t f = j / kModels, m = j % kModels;
    Scorer scorer;
    const Model* model = m == 0 ? &models[static_cast<size_t>(f)] : &shipped;
    if (m < 2) {
      scorer = [model](const Sequence& s) {
        return score_windows(*model, s, search_tables(*model, model_tables(*model), s),
                             std::numeric_limits<float>::lowest(), one_thread());
      };
    } else {
      scorer = [&peers, f](const Sequence& s) {
        return peer_windows(peers[static_cast<size_t>(f)], s);
      };
    }
    scores[static_cast<size_t>(f)][static_cast<size_t>(m)] =
        score_half(scorer, genome, map, by_record, f == 0 ? Half::second : Half::first, gc, o);
  });

  say("bootstrap");
  for (size_t l = 0; l < o.levels.size(); ++l) {
    Units starts, blocks;
    int64_t block_count = 0;
    for (size_t f = 0; f < 2; ++f) {
      const size_t n = scores[f][0].start_best.size();
      std::array<float, kModels> cut{};
      for (int m = 0; m < kModels; ++m) cut[m] = scores[f][m].null.cut(o.levels[l]);
      for (size_t i = 0; i < n; ++i) {
        std::array<double, kModels> hit{};
        for (int m = 0; m < kModels; ++m) hit[m] = scores[f][m].start_best[i] > cut[m];
        starts.num.push_back(hit);
        starts.den.push_back({1, 1, 1});
      }
      int64_t blocks_here = 0;
      for (int m = 0; m < kModels; ++m) {
        for (const auto& c : scores[f][m].calls) blocks_here = std::max(blocks_here, c.block + 1);
      }
      blocks.num.resize(static_cast<size_t>(block_count + blocks_here));
      blocks.den.resize(static_cast<size_t>(block_count + blocks_here));
      for (int m = 0; m < kModels; ++m) {
        for (const auto& c : scores[f][m].calls) {
          if (!(c.value > cut[m])) continue;
          const size_t b = static_cast<size_t>(block_count + c.block);
          blocks.den[b][m] += 1;
          blocks.num[b][m] += c.right;
          ++e.predictions[l][m];
        }
      }
      block_count += blocks_here;
    }
    bootstrap(starts, o.bootstrap, o.seed + 11 * l, e.recall[l], e.recall_diff[l]);
    bootstrap(blocks, o.bootstrap, o.seed + 11 * l + 5, e.precision[l], e.precision_diff[l]);
    if (l == 0) e.starts = static_cast<int64_t>(starts.num.size());
  }
  if (e.with_genes) {
    Units all, sure;
    for (size_t f = 0; f < 2; ++f) {
      for (size_t i = 0; i < scores[f][0].gene_hit.size(); ++i) {
        std::array<double, kModels> hit{}, in{}, both{};
        for (int m = 0; m < kModels; ++m) {
          hit[m] = scores[f][m].gene_hit[i];
          in[m] = scores[f][m].gene_p[i] <= o.p_region_cut;
          both[m] = hit[m] * in[m];
        }
        all.num.push_back(hit);
        all.den.push_back({1, 1, 1});
        sure.num.push_back(both);
        sure.den.push_back(in);
      }
    }
    e.genes_with_start = static_cast<int64_t>(all.num.size());
    for (const auto& rec : by_record) e.genes += static_cast<int64_t>(rec.size());
    bootstrap(all, o.bootstrap, o.seed + 101, e.gene_hit, e.gene_hit_diff);
    bootstrap(sure, o.bootstrap, o.seed + 103, e.gene_hit_sure, e.gene_hit_sure_diff);
  }
  return e;
}

namespace {

std::string pct(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", 100.0 * v);
  return b;
}

std::string share_text(const Share& s) {
  char b[96];
  std::snprintf(b, sizeof b, "%5s%% [%s, %s] (%.0f/%.0f)", pct(s.value()).c_str(),
                pct(s.low).c_str(), pct(s.high).c_str(), s.num, s.den);
  return b;
}

std::string diff_text(const Share& s) {
  char b[64];
  std::snprintf(b, sizeof b, "%+.1f [%+.1f, %+.1f]", 100.0 * s.num, 100.0 * s.low, 100.0 * s.high);
  return b;
}

}  // namespace

std::string tss_evaluation_report(const TssEvaluation& e, const TssEvalOptions& o) {
  std::string t;
  auto line = [&](const std::string& s) { t += s + "\n"; };
  line("two folds by halves: train on one half of every record, test on the other; figures pooled");
  line(
      "models: trained = quvel-train on the half's starts; shipped = the model given; peer = "
      "two-box log-odds");
  line("  scanner trained on the same half's windows");
  for (size_t f = 0; f < 2; ++f) {
    line("half " + std::string(f == 0 ? "first" : "second") + ": " + std::to_string(e.windows[f]) +
         " training windows, boxes found: -10 " + e.boxes10[f] + ", -35 " + e.boxes35[f]);
  }
  line("starts tested: " + std::to_string(e.starts) + "; 95% intervals: " +
       std::to_string(o.bootstrap) + " bootstrap resamples (recall by start, precision by " +
       std::to_string(o.precision_block / 1000) + " kb block of the genome, genes by gene)");
  line("");
  line("recall: starts with a prediction within " + std::to_string(o.recall_distance) +
       " nt on their strand");
  for (size_t l = 0; l < o.levels.size(); ++l) {
    char lv[32];
    std::snprintf(lv, sizeof lv, "%g", o.levels[l]);
    line("  fp_per_10kb <= " + std::string(lv));
    for (int m = 0; m < kModels; ++m) {
      line("    " + e.names[m] + std::string(8 - e.names[m].size(), ' ') +
           share_text(e.recall[l][m]));
    }
    for (size_t k = 0; k < kPairs.size(); ++k) {
      line("    " + e.names[kPairs[k].first] + " - " + e.names[kPairs[k].second] + ": " +
           diff_text(e.recall_diff[l][k]));
    }
  }
  line("");
  line("precision: predictions in the held-out half within " +
       std::to_string(o.precision_distance) + " nt of a mapped start on their strand");
  for (size_t l = 0; l < o.levels.size(); ++l) {
    char lv[32];
    std::snprintf(lv, sizeof lv, "%g", o.levels[l]);
    line("  fp_per_10kb <= " + std::string(lv));
    for (int m = 0; m < kModels; ++m) {
      line("    " + e.names[m] + std::string(8 - e.names[m].size(), ' ') +
           share_text(e.precision[l][m]));
    }
    for (size_t k = 0; k < kPairs.size(); ++k) {
      line("    " + e.names[kPairs[k].first] + " - " + e.names[kPairs[k].second] + ": " +
           diff_text(e.precision_diff[l][k]));
    }
  }
  if (e.with_genes) {
    line("");
    line("gene mode: " + std::to_string(e.genes_with_start) + " of " + std::to_string(e.genes) +
         " genes of the held-out halves hold a mapped start in their region (-" +
         std::to_string(o.gene_upstream) + "..+" + std::to_string(o.gene_downstream) +
         "); the best window within " + std::to_string(o.recall_distance) + " nt of one");
    for (int m = 0; m < kModels; ++m) {
      line("    " + e.names[m] + std::string(8 - e.names[m].size(), ' ') +
           share_text(e.gene_hit[m]));
    }
    for (size_t k = 0; k < kPairs.size(); ++k) {
      line("    " + e.names[kPairs[k].first] + " - " + e.names[kPairs[k].second] + ": " +
           diff_text(e.gene_hit_diff[k]));
    }
    char cut[32];
    std::snprintf(cut, sizeof cut, "%g", o.p_region_cut);
    line("  among those genes with p_region <= " + std::string(cut) + " (each model's own)");
    for (int m = 0; m < kModels; ++m) {
      line("    " + e.names[m] + std::string(8 - e.names[m].size(), ' ') +
           share_text(e.gene_hit_sure[m]));
    }
    for (size_t k = 0; k < kPairs.size(); ++k) {
      line("    " + e.names[kPairs[k].first] + " - " + e.names[kPairs[k].second] + ": " +
           diff_text(e.gene_hit_sure_diff[k]));
    }
  }
  return t;
}

}  // namespace quvel
