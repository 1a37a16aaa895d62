// The cross-validation behind docs/model-eval.txt: folds of the promoters,
// a model and a peer trained per fold, and every held-out context and
// background scanned once with every window a candidate. The figures at any
// threshold follow from that one scan: ranking and thinning keep candidates
// best first and drop those near a better one kept, so the predictions at a
// threshold are the predictions of the whole ranking that reach it.
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "train/assess.h"

namespace quvel {

namespace {

// As a score it means nothing was predicted and lies below every finite threshold; as a cut it
// lets every finite value through.
constexpr float kNone = -std::numeric_limits<float>::infinity();
// The peer is one fixed method, whatever the model's options.
constexpr double kPeerPseudocount = 1.0;

Sequence as_sequence(std::string_view letters) {
  Sequence s;
  append_letters(s, letters);
  return s;
}

// The promoter is an index into the aligned promoters, so scores of the same promoter can be
// joined across contexts and folds. The start position tss counts from 1: with a flank of 100
// letters and start column 51 it is 151.
struct Context {
  int32_t promoter = 0;
  Sequence seq;
  int32_t tss = 0;
};

// Every window of a sequence as a candidate, in window order, and the
// ranked, thinned predictions over them.
struct Scan {
  // The first list stays complete and unranked because score_context finds a window by its index;
  // ranking and thinning work on a separate list.
  std::vector<Candidate> windows, ranked;
};

// The callable turns a sequence into candidates, which lets the model and the peer share the same
// ranking, thinning and scoring.
template <class Windows>
Scan scan_all(const Sequence& s, Windows&& windows) {
  Scan out;
  out.windows = windows(s);
  out.ranked = ranksup(out.windows);
  return out;
}

ContextScore score_context(const Context& c, const Scan& scan, int32_t tolerance) {
  ContextScore score{c.promoter, kNone, kNone};
  const size_t own = static_cast<size_t>(c.tss - (kStartOffset + 1));
  if (own < scan.windows.size() && scan.windows[own].idp == c.tss) {
    score.own = scan.windows[own].dfn;
  }
  for (const Candidate& p : scan.ranked) {
    if (std::abs(p.idp - c.tss) <= tolerance) score.hit = std::max(score.hit, p.dfn);
  }
  return score;
}

template <class Windows>
FoldScores score_fold(const std::vector<Context>& embedded, const std::vector<Context>& native,
                      const std::vector<Sequence>& random, const std::vector<Sequence>& coding,
                      int32_t tolerance, Windows&& windows) {
  FoldScores f;
  for (const Context& c : embedded) {
    f.embedded.push_back(score_context(c, scan_all(c.seq, windows), tolerance));
  }
  for (const Context& c : native) {
    f.native.push_back(score_context(c, scan_all(c.seq, windows), tolerance));
  }
  std::vector<float> window_values;
  for (const Sequence& s : random) {
    const Scan scan = scan_all(s, windows);
    for (const Candidate& c : scan.windows) window_values.push_back(c.dfn);
    for (const Candidate& c : scan.ranked) f.random_ranked.push_back(c.dfn);
  }
  for (const Sequence& s : coding) {
    for (const Candidate& c : ranksup(windows(s))) f.coding_ranked.push_back(c.dfn);
  }
  std::sort(f.random_ranked.begin(), f.random_ranked.end(), std::greater<float>());
  std::sort(f.coding_ranked.begin(), f.coding_ranked.end(), std::greater<float>());
  std::sort(window_values.begin(), window_values.end(), std::greater<float>());
  for (double rate : kWindowRates) {
    const size_t allowed =
        static_cast<size_t>(std::floor(rate * static_cast<double>(window_values.size())));
    f.window_cuts.push_back(allowed < window_values.size() ? window_values[allowed] : kNone);
  }
  return f;
}

// Folds: a seeded shuffle, dealt round robin.
std::vector<int32_t> deal(size_t n, int32_t folds, uint64_t seed) {
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  Rng rng(seed);
  for (size_t i = n; i > 1; --i) std::swap(order[i - 1], order[rng.below(i)]);
  std::vector<int32_t> fold(n);
  for (size_t i = 0; i < n; ++i) {
    fold[order[i]] = static_cast<int32_t>(i % static_cast<size_t>(folds));
  }
  return fold;
}

std::vector<Assessment::Information> box_information(const std::vector<std::string>& promoters,
                                                     int32_t start_column, const PeerModel& peer,
                                                     const Frequencies& q) {
  // Column windows relative to the peer's hexamers: the -10 box alone, with
  // the extended TGn before it, and 15 columns wide (6 before, 3 after);
  // the -35 box alone and 10 columns wide (2 on each side).
  struct Span {
    const char* what;
    bool ten;
    int32_t before, columns;
  };
  const Span spans[] = {{"-10 box, 6 columns (TATAAT)", true, 0, 6},
                        {"-10 box, 9 columns (TGnTATAAT)", true, 3, 9},
                        {"-10 box, 15 columns", true, 6, 15},
                        {"-35 box, 6 columns (TTGACA)", false, 0, 6},
                        {"-35 box, 10 columns", false, 2, 10}};
  std::vector<PeerPlacement> placed;
  for (const std::string& p : promoters) placed.push_back(place_peer(peer, p, start_column));
  std::vector<Assessment::Information> out;
  const double n = static_cast<double>(promoters.size());
  for (const Span& span : spans) {
    std::vector<std::string> rows;
    for (size_t i = 0; i < promoters.size(); ++i) {
      const int32_t at10 = start_column - 1 + placed[i].offset10;
      const int32_t at =
          (span.ten ? at10 : at10 - placed[i].spacer - PeerModel::kColumns) - span.before;
      if (at < 0 || at + span.columns > static_cast<int32_t>(promoters[i].size())) continue;
      rows.push_back(
          promoters[i].substr(static_cast<size_t>(at), static_cast<size_t>(span.columns)));
    }
    if (rows.size() != promoters.size()) continue;
    const ColumnCounts counts = count_columns(rows);
    double bits = 0;
    for (const auto& column : counts) {
      for (int r = 1; r <= 4; ++r) {
        if (column[r] > 0) bits += column[r] / n * std::log2(column[r] / n / q[r]);
      }
    }
    out.push_back(
        {span.what, span.columns, bits, bits - span.columns * 3.0 / (2.0 * n * std::log(2.0))});
  }
  // Where the -10 box lies and how long the spacer is carry information too.
  std::vector<double> offsets(PeerModel::kTo10 - PeerModel::kFrom10 + 1, 0.0), spacers(5, 0.0);
  for (const PeerPlacement& p : placed) {
    offsets[static_cast<size_t>(p.offset10 - PeerModel::kFrom10)] += 1;
    spacers[static_cast<size_t>(p.spacer - PeerModel::kSpacerMin)] += 1;
  }
  auto positional = [&](const std::vector<double>& counts, const char* what) {
    double bits = 0;
    const double uniform = 1.0 / static_cast<double>(counts.size());
    for (double c : counts) {
      if (c > 0) bits += c / n * std::log2(c / n / uniform);
    }
    out.push_back({what, 0, bits,
                   bits - (static_cast<double>(counts.size()) - 1) / (2.0 * n * std::log(2.0))});
  };
  positional(offsets, "-10 box offset (13 places)");
  positional(spacers, "spacer (15 to 19)");
  return out;
}

}  // namespace

Assessment assess(const TrainInputs& in, const TrainOptions& opt, const AssessOptions& ao) {
  if (!in.background) throw std::runtime_error("no background sequence");
  const Sequence& genome = *in.background;
  const AlignedSet& al = in.aligned;
  const int32_t length = static_cast<int32_t>(al.promoters.front().size());
  if (ao.folds < 2 || static_cast<size_t>(ao.folds) > al.promoters.size()) {
    throw std::runtime_error("folds must lie between 2 and the number of promoters");
  }
  if (ao.flank + length > ao.context_length || ao.context_length > genome.lseq) {
    throw std::runtime_error("test context too short for the promoter or too long for the genome");
  }

  Assessment a;
  a.options = ao;
  a.promoters = static_cast<int32_t>(al.promoters.size());
  a.start_column = al.start_column;
  const Frequencies q = base_frequencies(genome);

  std::vector<Sequence> random;
  {
    Rng rng(opt.seed ^ 0x7e57ab1e5eedULL);
    for (int32_t r = 0; r < ao.random_records; ++r) {
      random.push_back(as_sequence(random_letters(rng, ao.record_length)));
      a.random_length += ao.record_length;
      a.random_windows += std::max(0, ao.record_length - kWindow + 1);
    }
  }
  std::vector<Sequence> coding;
  for (const std::string& orf : long_orfs(genome, ao.min_orf)) {
    coding.push_back(as_sequence(orf));
    a.coding_length += static_cast<int64_t>(orf.size());
  }
  a.orfs = static_cast<int32_t>(coding.size());

  a.native = locate_promoters(al.promoters, genome, ao.max_mismatches);
  // The same folds, salts and contexts as the trainer's evaluation has
  // always drawn, so that figures stay comparable.
  // Repeat r deals its folds, draws its contexts and trains from seed
  // seed + r * kRepeatStride; repeat 0 is the plain cross-validation.
  constexpr uint64_t kRepeatStride = 1000003;
  const int32_t jobs = ao.folds * ao.repeats;
  std::vector<std::vector<int32_t>> fold_of, neg_fold_of;
  for (int32_t r = 0; r < ao.repeats; ++r) {
    const uint64_t seed = opt.seed + kRepeatStride * static_cast<uint64_t>(r);
    fold_of.push_back(deal(al.promoters.size(), ao.folds, seed ^ 0xf01d5ULL));
    neg_fold_of.push_back(deal(al.negatives.size(), ao.folds, seed ^ 0xf01d6ULL));
  }
  a.fold_of = fold_of.front();

  a.model.resize(static_cast<size_t>(jobs));
  a.peer.resize(static_cast<size_t>(jobs));
  auto run_fold = [&](int32_t job) {
    const int32_t f = job % ao.folds, r = job / ao.folds;
    const uint64_t seed = opt.seed + kRepeatStride * static_cast<uint64_t>(r);
    const std::vector<int32_t>& fold = fold_of[static_cast<size_t>(r)];
    const std::vector<int32_t>& neg_fold = neg_fold_of[static_cast<size_t>(r)];
    TrainInputs train = in;
    train.aligned.promoters.clear();
    train.aligned.negatives.clear();
    std::vector<Context> embedded, native;
    Rng ctx_rng(seed * 0x9e3779b97f4a7c15ULL + static_cast<uint64_t>(f) + 1);
    for (size_t i = 0; i < al.promoters.size(); ++i) {
      if (fold[i] != f) {
        train.aligned.promoters.push_back(al.promoters[i]);
        continue;
      }
      for (int32_t e = 0; e < ao.embeddings; ++e) {
        const uint64_t at =
            1 + ctx_rng.below(static_cast<uint64_t>(genome.lseq - ao.context_length + 1));
        std::string letters = genome.se.substr(at, static_cast<size_t>(ao.context_length));
        letters.replace(static_cast<size_t>(ao.flank), al.promoters[i].size(), al.promoters[i]);
        embedded.push_back(
            {static_cast<int32_t>(i), as_sequence(letters), ao.flank + al.start_column});
      }
    }
    for (const NativeLocus& locus : a.native) {
      if (fold[static_cast<size_t>(locus.promoter)] == f) {
        native.push_back(
            {locus.promoter,
             as_sequence(native_context(genome, locus, length, ao.flank, ao.context_length)),
             ao.flank + al.start_column});
      }
    }
    for (size_t i = 0; i < al.negatives.size(); ++i) {
      if (neg_fold[i] != f) train.aligned.negatives.push_back(al.negatives[i]);
    }

    TrainOptions fold_opt = opt;
    fold_opt.seed = seed + static_cast<uint64_t>(f) + 1;
    const Model model = train_model(train, fold_opt, nullptr);
    const PeerModel peer =
        train_peer(train.aligned.promoters, al.start_column, q, kPeerPseudocount);
    auto model_windows = [&](const Sequence& s) {
      return score_windows(model, s, search_tables(model, model_tables(model), s),
                           std::numeric_limits<float>::lowest(), one_thread());
    };
    auto peer_scan = [&](const Sequence& s) { return peer_windows(peer, s); };
    a.model[static_cast<size_t>(job)] =
        score_fold(embedded, native, random, coding, ao.tolerance, model_windows);
    a.peer[static_cast<size_t>(job)] =
        score_fold(embedded, native, random, coding, ao.tolerance, peer_scan);
  };

  // Folds side by side; each writes only its own entries.
  std::vector<std::exception_ptr> failures(static_cast<size_t>(jobs));
  int32_t next = 0, done = 0;
  const int32_t threads = std::max(1, std::min(ao.threads, jobs));
  std::vector<std::thread> pool;
  std::mutex lock;
  for (int32_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (;;) {
        int32_t f;
        {
          std::lock_guard<std::mutex> hold(lock);
          if (next >= jobs) return;
          f = next++;
        }
        try {
          run_fold(f);
          std::lock_guard<std::mutex> hold(lock);
          if (ao.progress) ao.progress(++done, jobs);
        } catch (...) {
          failures[static_cast<size_t>(f)] = std::current_exception();
        }
      }
    });
  }
  for (std::thread& t : pool) t.join();
  for (const std::exception_ptr& e : failures) {
    if (e) std::rethrow_exception(e);
  }

  const PeerModel all = train_peer(al.promoters, al.start_column, q, kPeerPseudocount);
  a.information = box_information(al.promoters, al.start_column, all, q);
  for (const std::string& p : al.promoters) {
    a.peer_train_values.push_back(place_peer(all, p, al.start_column).value);
  }
  return a;
}

float rate_cut(const FoldScores& f, int64_t random_length, double per_10kb) {
  if (!std::isfinite(per_10kb)) return kNone;
  const size_t allowed =
      static_cast<size_t>(std::floor(per_10kb * static_cast<double>(random_length) / 1e4 + 1e-9));
  return allowed < f.random_ranked.size() ? f.random_ranked[allowed] : kNone;
}

Interval bootstrap_sum(const std::vector<double>& found, const std::vector<double>* minus,
                       int32_t resamples, uint64_t seed) {
  std::vector<double> d;
  for (size_t p = 0; p < found.size(); ++p) {
    if (found[p] >= 0 && (!minus || (*minus)[p] >= 0)) {
      d.push_back(found[p] - (minus ? (*minus)[p] : 0.0));
    }
  }
  Interval out;
  out.of = static_cast<int32_t>(d.size());
  for (double x : d) out.k += x;
  if (d.empty() || resamples < 1) return out;
  Rng rng(seed);
  std::vector<double> sums;
  for (int32_t b = 0; b < resamples; ++b) {
    double s = 0;
    for (size_t i = 0; i < d.size(); ++i) s += d[rng.below(d.size())];
    sums.push_back(s);
  }
  std::sort(sums.begin(), sums.end());
  out.low = sums[static_cast<size_t>(std::floor(0.025 * resamples))];
  out.high = sums[static_cast<size_t>(std::ceil(0.975 * resamples)) - 1];
  return out;
}

}  // namespace quvel
