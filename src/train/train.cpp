// Training: box alignment, element matrices, position tables, the known
// sites, the discriminant and its calibration.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <thread>

#include "train/assess.h"
#include "train/train.h"

namespace quvel {

namespace {

// Runs job(0) .. job(n - 1) on up to `threads` threads. Each job writes only
// its own results, so what they make does not depend on the threads.
void run_parts(int32_t n, int32_t threads, const std::function<void(int32_t)>& job) {
  std::vector<std::exception_ptr> failures(static_cast<size_t>(std::max(0, n)));
  std::atomic<int32_t> next{0};
  auto work = [&] {
    for (int32_t j; (j = next++) < n;) {
      try {
        job(j);
      } catch (...) {
        failures[static_cast<size_t>(j)] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  for (int32_t t = 1; t < std::min(threads, n); ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  for (const std::exception_ptr& e : failures) {
    if (e) std::rethrow_exception(e);
  }
}

// Genomic windows the box alignment measures its promoters against.
constexpr int32_t kBoxNullWindows = 4000;

// Window positions here count from 1, as the position tables index them.
constexpr int32_t kTss = table_index(kStartOffset);  // the transcription start
// Where the scan looks for the first letter of each box.
constexpr int32_t kBox10First = table_index(kBox10From), kBox10Last = table_index(kBox10To);
constexpr int32_t kBox35First = table_index(kBox35From), kBox35Last = table_index(kBox35To);

// The part of the aligned promoters that falls inside the window, placed so
// that the start column lands on window position 61.
struct Placed {
  std::vector<std::string> rows;  // letters at window offsets first..last
  int32_t first = 0;              // window offset of rows[*][0]
  int32_t last = 0;
};

Placed place(const std::vector<std::string>& aligned, int32_t start_column, int32_t box10_columns) {
  Placed p;
  const int32_t length = static_cast<int32_t>(aligned.front().size());
  const int32_t offset_of_first = kTss - start_column + 1;  // offset of column 1
  p.first = std::max(1, offset_of_first);
  p.last = std::min(kWindow, offset_of_first + length - 1);
  if (p.first > kBox35First || p.last < kBox10Last + box10_columns - 1) {
    throw std::runtime_error("the aligned promoters do not cover both box ranges around the start");
  }
  for (const auto& a : aligned) {
    p.rows.push_back(a.substr(static_cast<size_t>(p.first - offset_of_first),
                              static_cast<size_t>(p.last - p.first + 1)));
  }
  return p;
}

// log2(p / q) of each code in each column, from counts with pseudocount.
using Scores = std::vector<std::array<double, 5>>;
Scores log_scores(const ColumnCounts& counts, const Frequencies& q, double a) {
  Scores s(counts.size());
  for (size_t j = 0; j < counts.size(); ++j) {
    double total = 0;
    for (int r = 1; r <= 4; ++r) total += counts[j][r];
    for (int r = 1; r <= 4; ++r) {
      s[j][r] = std::log2((counts[j][r] + a * q[r]) / (total + a) / q[r]);
    }
  }
  return s;
}

Scores seed_scores(std::string_view consensus, const Frequencies& q) {
  Scores s(consensus.size());
  for (size_t j = 0; j < consensus.size(); ++j) {
    for (int r = 1; r <= 4; ++r) {
      const int c =
          consensus[j] == 'N' ? 0 : nucleotide_code(static_cast<unsigned char>(consensus[j]));
      const double p = c == 0 ? q[r] : (c == r ? 0.55 : 0.15);
      s[j][r] = std::log2(p / q[r]);
    }
  }
  return s;
}

double score_at(const Scores& s, const std::string& row, int32_t index) {
  double v = 0;
  for (size_t j = 0; j < s.size(); ++j) {
    v += s[j][nucleotide_code(static_cast<unsigned char>(row[static_cast<size_t>(index) + j]))];
  }
  return v;
}

// log2 of smoothed frequencies over first..last (one pseudocount per entry).
std::vector<double> log_distribution(const std::vector<int32_t>& values, int32_t first,
                                     int32_t last) {
  std::vector<double> n(static_cast<size_t>(last - first + 1), 1.0);
  for (int32_t v : values) {
    if (v >= first && v <= last) n[static_cast<size_t>(v - first)] += 1.0;
  }
  double total = 0;
  for (double x : n) total += x;
  for (double& x : n) x = std::log2(x / total);
  return n;
}

struct BoxPlacement {
  std::vector<int32_t> box10, box35;  // window offsets of the first letters
  std::vector<bool> counted;          // the promoters the matrices are counted from
};

// Hard-assignment refinement of the two boxes: each promoter gets the pair
// of placements with the best joint score (both matrices, both positions and
// the spacer), then the matrices are counted again, until nothing moves.
BoxPlacement align_boxes(const Placed& p, const Frequencies& q, const TrainOptions& opt,
                         const std::vector<std::string>& null_rows) {
  const double pseudocount = opt.pseudocount;
  const int32_t box10_columns = static_cast<int32_t>(opt.seed10.size());
  const int32_t box35_columns = static_cast<int32_t>(opt.seed35.size());
  Scores s10 = seed_scores(opt.seed10, q), s35 = seed_scores(opt.seed35, q);
  const int32_t lo10 = std::max(kBox10First, p.first);
  const int32_t hi10 = std::min(kBox10Last, p.last - box10_columns + 1);
  const int32_t lo35 = std::max(kBox35First, p.first);
  const int32_t hi35 = std::min(kBox35Last, p.last - box35_columns + 1);
  const int32_t lo_sp = lo10 - hi35 - box35_columns, hi_sp = hi10 - lo35 - box35_columns;
  std::vector<double> d10(static_cast<size_t>(hi10 - lo10 + 1), 0.0);
  std::vector<double> d35(static_cast<size_t>(hi35 - lo35 + 1), 0.0);
  std::vector<double> dsp(static_cast<size_t>(hi_sp - lo_sp + 1), 0.0);
  BoxPlacement best;
  const bool select = opt.box_null_quantile > 0 && !null_rows.empty();
  for (int round = 0; round < 100; ++round) {
    BoxPlacement next;
    std::vector<double> tops;
    auto best_top = [&](const std::string& row, int32_t& b10, int32_t& b35) {
      double top = -std::numeric_limits<double>::infinity();
      b10 = lo10, b35 = lo35;
      for (int32_t o10 = lo10; o10 <= hi10; ++o10) {
        const double v10 = score_at(s10, row, o10 - p.first) + d10[static_cast<size_t>(o10 - lo10)];
        for (int32_t o35 = lo35; o35 <= hi35; ++o35) {
          const double v = v10 + score_at(s35, row, o35 - p.first) +
                           d35[static_cast<size_t>(o35 - lo35)] +
                           dsp[static_cast<size_t>(o10 - o35 - box35_columns - lo_sp)];
          if (v > top) top = v, b10 = o10, b35 = o35;
        }
      }
      return top;
    };
    double cut = -std::numeric_limits<double>::infinity();
    if (select) {
      std::vector<double> null_tops;
      for (const auto& row : null_rows) {
        int32_t a, b;
        null_tops.push_back(best_top(row, a, b));
      }
      std::sort(null_tops.begin(), null_tops.end());
      cut = null_tops[std::min(
          null_tops.size() - 1,
          static_cast<size_t>(opt.box_null_quantile * static_cast<double>(null_tops.size())))];
    }
    for (const auto& row : p.rows) {
      if (select) {
        int32_t b10, b35;
        const double top = best_top(row, b10, b35);
        next.box10.push_back(b10);
        next.box35.push_back(b35);
        next.counted.push_back(top > cut);
        continue;
      }
      double top = -std::numeric_limits<double>::infinity();
      int32_t b10 = lo10, b35 = lo35;
      for (int32_t o10 = lo10; o10 <= hi10; ++o10) {
        const double v10 = score_at(s10, row, o10 - p.first) + d10[static_cast<size_t>(o10 - lo10)];
        for (int32_t o35 = lo35; o35 <= hi35; ++o35) {
          const double v = v10 + score_at(s35, row, o35 - p.first) +
                           d35[static_cast<size_t>(o35 - lo35)] +
                           dsp[static_cast<size_t>(o10 - o35 - box35_columns - lo_sp)];
          if (v > top) top = v, b10 = o10, b35 = o35;
        }
      }
      next.box10.push_back(b10);
      next.box35.push_back(b35);
      next.counted.push_back(true);
    }
    if (round > 0 && next.box10 == best.box10 && next.box35 == best.box35 &&
        next.counted == best.counted)
      break;
    if (std::find(next.counted.begin(), next.counted.end(), true) == next.counted.end()) {
      throw std::runtime_error("box alignment: no promoter scores above the genome's windows");
    }
    best = next;
    std::vector<std::string> w10, w35;
    std::vector<int32_t> sp;
    std::vector<int32_t> at10, at35;
    for (size_t i = 0; i < p.rows.size(); ++i) {
      if (!best.counted[i]) continue;
      at10.push_back(best.box10[i]);
      at35.push_back(best.box35[i]);
      w10.push_back(p.rows[i].substr(static_cast<size_t>(best.box10[i] - p.first), box10_columns));
      w35.push_back(p.rows[i].substr(static_cast<size_t>(best.box35[i] - p.first), box35_columns));
      sp.push_back(best.box10[i] - best.box35[i] - box35_columns);
    }
    s10 = log_scores(count_columns(w10), q, pseudocount);
    s35 = log_scores(count_columns(w35), q, pseudocount);
    d10 = log_distribution(at10, lo10, hi10);
    d35 = log_distribution(at35, lo35, hi35);
    dsp = log_distribution(sp, lo_sp, hi_sp);
  }
  return best;
}

void set_matrix(Model& m, int k, const std::vector<std::array<int32_t, 5>>& w) {
  m.lm[k] = static_cast<int32_t>(w.size());
  for (int r = 1; r <= 4; ++r) {
    for (size_t j = 0; j < w.size(); ++j) m.wm[k][r][j + 1] = w[j][r];
  }
}

// Windows of 80 letters laid end to end: window w starts at 1 + 80 w. Every
// profile entry and occurrence that a window's features read lies inside the
// window, so each window scores as if it stood alone.
struct Packed {
  Sequence seq;
  int32_t count = 0;
  int32_t start(int32_t w) const { return 1 + kWindow * w; }
};

Packed pack(const std::vector<std::string>& windows) {
  Packed p;
  // One append: growing the sequence window by window copies it each time.
  std::string letters;
  for (const auto& w : windows) letters += w;
  append_letters(p.seq, letters);
  p.count = static_cast<int32_t>(windows.size());
  return p;
}

std::string genomic_window(const Sequence& g, Rng& rng, int32_t length) {
  const uint64_t start = 1 + rng.below(static_cast<uint64_t>(g.lseq - length + 1));
  return g.se.substr(start, static_cast<size_t>(length));
}

using Row = std::array<double, 7>;

// Random letters for the fit and the negatives (TrainOptions::random_like_genome).
std::string fit_letters(Rng& rng, int64_t n, const Frequencies& q, const TrainOptions& opt) {
  return opt.random_like_genome ? random_letters(rng, n, q) : random_letters(rng, n);
}

std::vector<WindowFeatures> features_of(const Model& m, const Packed& p) {
  const SearchTables tables = search_tables(m, model_tables(m), p.seq);
  std::vector<WindowFeatures> out;
  out.reserve(static_cast<size_t>(p.count));
  for (int32_t w = 0; w < p.count; ++w) out.push_back(window_features(m, tables, p.start(w)));
  return out;
}

std::vector<Row> rows_of(const std::vector<WindowFeatures>& f) {
  std::vector<Row> rows;
  rows.reserve(f.size());
  for (const WindowFeatures& x : f) {
    Row r;
    for (int k = 0; k < 7; ++k) r[k] = x.xf[k];
    rows.push_back(r);
  }
  return rows;
}

// Features of the windows starting at 1, 1 + stride, ... of a sequence.
std::vector<Row> window_rows(const Model& m, const Sequence& s, int32_t stride) {
  const SearchTables tables = search_tables(m, model_tables(m), s);
  std::vector<Row> rows;
  for (int32_t i = 1; i + kWindow - 1 <= s.lseq; i += stride) {
    const WindowFeatures f = window_features(m, tables, i);
    Row r;
    for (int k = 0; k < 7; ++k) r[k] = f.xf[k];
    rows.push_back(r);
  }
  return rows;
}

double dot(const Row& w, const Row& x) {
  double v = 0;
  for (int k = 0; k < 7; ++k) v += w[k] * x[k];
  return v;
}

void moments(const std::vector<Row>& x, Row& mean, std::array<Row, 7>& cov) {
  mean = {};
  for (const Row& r : x) {
    for (int k = 0; k < 7; ++k) mean[k] += r[k];
  }
  for (double& v : mean) v /= static_cast<double>(x.size());
  cov = {};
  for (const Row& r : x) {
    for (int i = 0; i < 7; ++i) {
      for (int j = 0; j < 7; ++j) cov[i][j] += (r[i] - mean[i]) * (r[j] - mean[j]);
    }
  }
  for (auto& c : cov) {
    for (double& v : c) v /= static_cast<double>(x.size() > 1 ? x.size() - 1 : 1);
  }
}

// Fisher's direction: the pooled within-class covariance (the two classes
// weigh equally) solved against the difference of the class means.
Row fisher(const std::vector<Row>& pos, const std::vector<Row>& neg,
           const std::array<bool, 7>& use) {
  Row mp, mn;
  std::array<Row, 7> cp, cn;
  moments(pos, mp, cp);
  moments(neg, mn, cn);
  std::vector<int> idx;
  for (int k = 0; k < 7; ++k) {
    if (use[k] && cp[k][k] + cn[k][k] > 0) idx.push_back(k);
  }
  Row w{};
  if (idx.empty()) return w;
  std::vector<std::vector<double>> a(idx.size(), std::vector<double>(idx.size()));
  std::vector<double> b(idx.size());
  for (size_t i = 0; i < idx.size(); ++i) {
    for (size_t j = 0; j < idx.size(); ++j) {
      a[i][j] = 0.5 * (cp[idx[i]][idx[j]] + cn[idx[i]][idx[j]]);
    }
    a[i][i] *= 1.0 + 1e-6;  // a touch of ridge for nearly constant features
    b[i] = mp[idx[i]] - mn[idx[i]];
  }
  const std::vector<double> x = solve_spd(a, b, "discriminant: features are linearly dependent");
  for (size_t i = 0; i < idx.size(); ++i) w[idx[i]] = x[i];
  return w;
}

double quantize4(double v) { return std::round(v * 1e4) / 1e4; }

std::string pad(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

// The largest number k of best windows such that keeping every window that
// scores at least the k-th best value, then ranking and thinning, predicts
// at most `target` promoters.
int64_t calibrate_count(const std::vector<std::vector<Candidate>>& records,
                        const std::vector<float>& sorted, int64_t target) {
  auto predictions = [&](int64_t k) -> int64_t {
    if (k == 0) return 0;
    const float v = sorted[static_cast<size_t>(k - 1)];
    int64_t total = 0;
    for (const auto& all : records) {
      std::vector<Candidate> kept;
      for (const Candidate& c : all) {
        if (c.dfn >= v) kept.push_back(c);
      }
      total += static_cast<int64_t>(ranksup(std::move(kept)).size());
    }
    return total;
  };
  const int64_t n = static_cast<int64_t>(sorted.size());
  int64_t good = 0, bad = -1;
  for (int64_t k = 1; k <= n; k *= 2) {
    if (predictions(k) <= target) {
      good = k;
    } else {
      bad = k;
      break;
    }
  }
  if (bad < 0) {
    if (predictions(n) <= target) return n;
    bad = n;
  }
  while (bad - good > 1) {
    const int64_t mid = good + (bad - good) / 2;
    if (predictions(mid) <= target) {
      good = mid;
    } else {
      bad = mid;
    }
  }
  return good;
}

// The discriminant and the position tables fitted on the criterion the
// predictor is judged by: in genomic contexts of the training promoters,
// the window of the true start should outscore every window that ranksup
// would let it suppress or be suppressed by (closer than rank_reach, farther
// than rank_tolerance), and also the best window of rank_random_per_context
// letters of random sequence, where the threshold sits. The window's score
// is linear in its raw box and element scores, its site sum and one entry
// per -10 offset, -35 offset and spacer length; the entries become tb10,
// tb35 and tbsp in units of the box scores. Sets the tables of `m` and
// returns the direction of the seven coefficients.
Row rank_fit(Model& m, const TrainInputs& in, const Sequence& genome, const TrainOptions& opt) {
  const int32_t len_first = kBox10First - kBox35Last - m.lm[2];
  const int32_t len_last = kBox10Last - kBox35First - m.lm[2];
  if (len_first < 1 || len_last > kTableSize) {
    throw std::runtime_error("rank fit: spacer lengths outside the table");
  }
  const int32_t length = static_cast<int32_t>(in.aligned.promoters.front().size());
  if (opt.rank_flank + length > opt.rank_context_length || opt.rank_context_length > genome.lseq) {
    throw std::runtime_error(
        "rank fit: context too short for the promoters or too long for the genome");
  }
  // The contexts and the random sequence, drawn once for every round.
  std::vector<Sequence> contexts;
  {
    Rng rng(opt.seed ^ 0x3a9c0ffee5ULL);
    for (int32_t d = 0; d < opt.rank_contexts; ++d) {
      for (const std::string& promoter : in.aligned.promoters) {
        std::string letters = genomic_window(genome, rng, opt.rank_context_length);
        letters.replace(static_cast<size_t>(opt.rank_flank), promoter.size(), promoter);
        contexts.emplace_back();
        append_letters(contexts.back(), letters);
      }
    }
    for (const std::string& letters : in.contexts) {
      if (static_cast<int32_t>(letters.size()) != opt.rank_context_length) {
        throw std::runtime_error("rank fit: a promoter's own context has the wrong length");
      }
      contexts.emplace_back();
      append_letters(contexts.back(), letters);
    }
    // The training promoters at their own loci, where their real neighbours
    // compete with them, each counted rank_native times.
    if (opt.rank_native > 0) {
      for (const NativeLocus& locus : locate_promoters(in.aligned.promoters, genome, 2)) {
        Sequence s;
        append_letters(
            s, native_context(genome, locus, length, opt.rank_flank, opt.rank_context_length));
        for (int32_t k = 0; k < opt.rank_native; ++k) contexts.push_back(s);
      }
    }
  }
  Sequence random;
  {
    Rng random_rng(opt.seed ^ 0x5eedf00dULL);
    if (opt.rank_shared_genomic) {
      // Stretches of the genome itself, drawn at random places.
      constexpr int32_t kStretch = 10000;
      const int64_t total = opt.rank_random_length + kWindow - 1;
      const int64_t genomic =
          static_cast<int64_t>(std::llround(opt.rank_genomic_share * static_cast<double>(total)));
      std::string letters;
      while (static_cast<int64_t>(letters.size()) < genomic) {
        letters += genomic_window(genome, random_rng, std::min<int32_t>(kStretch, genome.lseq));
      }
      letters.resize(static_cast<size_t>(genomic));
      letters += fit_letters(random_rng, total - genomic, base_frequencies(genome), opt);
      append_letters(random, letters);
    } else {
      append_letters(random, fit_letters(random_rng, opt.rank_random_length + kWindow - 1,
                                         base_frequencies(genome), opt));
    }
  }
  const int32_t tss = opt.rank_flank + in.aligned.start_column;
  const int32_t true_window = tss - (kTss - 1);
  if (true_window < 1 || true_window + kWindow - 1 > opt.rank_context_length) {
    throw std::runtime_error("rank fit: the true window does not fit its context");
  }

  constexpr int32_t kDense = 6;
  const int32_t hot10 = kDense, hot35 = hot10 + (kBox10Last - kBox10First + 1);
  const int32_t hotsp = hot35 + (kBox35Last - kBox35First + 1);
  const int32_t letters10 = hotsp + (len_last - len_first + 1);
  const int32_t letters35 = letters10 + 4 * m.lm[1];

  // One fit. With `letters`, each letter of the two boxes also gets its own
  // column, a correction to its matrix weight (the ridge pulls it to 0).
  struct Fit {
    std::vector<double> u;
    std::array<double, kDense> b{};
  };
  auto fit = [&](const Model& current, bool letters) {
    Model raw = current;
    raw.tb10.fill(0);
    raw.tb35.fill(0);
    raw.tbsp.fill(0);
    const ModelTables raw_tables = model_tables(raw);
    RankProblem p;
    p.dense = kDense;
    p.hot_groups = 3 + (letters ? m.lm[1] + m.lm[2] : 0);
    p.columns = letters ? letters35 + 4 * m.lm[2] : letters10;
    // Rows of one part of the windows, built apart and joined in order, so
    // that the problem is the same for any number of threads.
    struct Part {
      std::vector<double> values;
      std::vector<int32_t> hot;
      std::vector<int32_t> rows;  // per context of the part
    };
    auto add = [&](Part& out, const Sequence& s, const SearchTables& tables, int32_t i) {
      const WindowFeatures f = window_features(raw, tables, i);
      const double dense[kDense] = {f.xf[0], f.xf[1], f.xf[2], f.xf[3], f.xf[4], f.xf[6]};
      out.values.insert(out.values.end(), dense, dense + kDense);
      out.hot.push_back(hot10 + (f.ip10 - i + 1 - kBox10First));
      out.hot.push_back(hot35 + (f.ip35 - i + 1 - kBox35First));
      out.hot.push_back(hotsp + (f.ip10 - f.ip35 - m.lm[2] - len_first));
      if (!letters) return;
      for (int32_t j = 0; j < m.lm[1]; ++j) {
        out.hot.push_back(letters10 + 4 * j + s.code(f.ip10 + j) - 1);
      }
      for (int32_t j = 0; j < m.lm[2]; ++j) {
        out.hot.push_back(letters35 + 4 * j + s.code(f.ip35 + j) - 1);
      }
    };
    auto join = [&p](const Part& part) {
      p.values.insert(p.values.end(), part.values.begin(), part.values.end());
      p.hot.insert(p.hot.end(), part.hot.begin(), part.hot.end());
    };
    // The contexts in batches of parts, each part built on its own thread and
    // freed once joined, so that the rows are held about once, not twice.
    constexpr size_t kContextsPerPart = 64;
    const size_t all_parts = (contexts.size() + kContextsPerPart - 1) / kContextsPerPart;
    const size_t batch = 4 * static_cast<size_t>(std::max(1, opt.threads));
    for (size_t first = 0; first < all_parts; first += batch) {
      std::vector<Part> parts(std::min(batch, all_parts - first));
      run_parts(static_cast<int32_t>(parts.size()), opt.threads, [&](int32_t k) {
        Part& part = parts[static_cast<size_t>(k)];
        const size_t from = (first + static_cast<size_t>(k)) * kContextsPerPart;
        for (size_t c = from; c < std::min(contexts.size(), from + kContextsPerPart); ++c) {
          const Sequence& s = contexts[c];
          const SearchTables tables = search_tables(raw, raw_tables, s);
          const size_t before = part.values.size();
          add(part, s, tables, true_window);
          for (int32_t i = 1; i + kWindow - 1 <= s.lseq; ++i) {
            const int32_t distance = std::abs(i - true_window);
            if (distance > opt.rank_tolerance && distance < opt.rank_reach) add(part, s, tables, i);
          }
          part.rows.push_back(static_cast<int32_t>((part.values.size() - before) / kDense));
        }
      });
      for (Part& part : parts) {
        int32_t at = p.rows();
        for (const int32_t n : part.rows) {
          p.group_begin.push_back(at);
          at += n;
        }
        join(part);
        part = Part();
      }
    }
    p.shared_begin = p.rows();
    p.group_begin.push_back(p.shared_begin);
    {
      const SearchTables tables = search_tables(raw, raw_tables, random);
      constexpr int32_t kWindowsPerPart = 8192;
      const int32_t windows = random.lseq - kWindow + 1;
      std::vector<Part> shared_parts(
          static_cast<size_t>(std::max(0, (windows + kWindowsPerPart - 1) / kWindowsPerPart)));
      run_parts(static_cast<int32_t>(shared_parts.size()), opt.threads, [&](int32_t k) {
        const int32_t end = std::min(windows, (k + 1) * kWindowsPerPart);
        for (int32_t i = 1 + k * kWindowsPerPart; i <= end; ++i) {
          add(shared_parts[static_cast<size_t>(k)], random, tables, i);
        }
      });
      for (Part& part : shared_parts) {
        join(part);
        part = Part();
      }
    }
    const int32_t shared = p.rows() - p.shared_begin;
    p.shared_weight = opt.rank_random_per_context / static_cast<double>(shared);
    // Dense columns scaled to unit spread over the random windows, so that
    // one ridge suits them all; the shift of each is a constant the softmax
    // ignores.
    std::array<double, kDense> mean{}, sd{};
    for (int32_t r = p.shared_begin; r < p.rows(); ++r) {
      for (int32_t j = 0; j < kDense; ++j) mean[j] += p.values[static_cast<size_t>(r * kDense + j)];
    }
    for (double& v : mean) v /= shared;
    for (int32_t r = p.shared_begin; r < p.rows(); ++r) {
      for (int32_t j = 0; j < kDense; ++j) {
        const double v = p.values[static_cast<size_t>(r * kDense + j)] - mean[j];
        sd[j] += v * v;
      }
    }
    for (double& v : sd) v = v > 0 ? std::sqrt(v / shared) : 1.0;
    for (size_t k = 0; k < p.values.size(); ++k) {
      const size_t j = k % kDense;
      p.values[k] = (p.values[k] - mean[j]) / sd[j];
    }
    Fit out;
    out.u = fit_ranking(p, opt.rank_ridge, 50);
    for (int32_t j = 0; j < kDense; ++j) out.b[j] = out.u[static_cast<size_t>(j)] / sd[j];
    if (!(out.b[0] > 0) || !(out.b[1] > 0)) {
      throw std::runtime_error("rank fit: a box score got no positive weight");
    }
    return out;
  };

  // Box matrices refined: each round moves every weight by its fitted
  // correction (in units of its box score), then the boxes are found again.
  for (int32_t round = 0; round < opt.rank_box_rounds; ++round) {
    const Fit f = fit(m, true);
    auto refine = [&](int k, int32_t column, double unit) {
      for (int32_t j = 0; j < m.lm[k]; ++j) {
        double centre = 0;
        for (int r = 1; r <= 4; ++r) centre += f.u[static_cast<size_t>(column + 4 * j + r - 1)];
        centre /= 4;
        for (int r = 1; r <= 4; ++r) {
          const double v =
              m.wm[k][r][j + 1] +
              std::round((f.u[static_cast<size_t>(column + 4 * j + r - 1)] - centre) / unit);
          m.wm[k][r][j + 1] = static_cast<int32_t>(std::clamp(v, -999.0, 9999.0));
        }
      }
    };
    refine(1, letters10, f.b[0]);
    refine(2, letters35, f.b[1]);
  }
  const Fit f = fit(m, false);
  const std::vector<double>& u = f.u;
  const std::array<double, kDense>& b = f.b;
  // Each table in units of its box score (the spacer table in -10 units),
  // centred: a shift of a table only moves the constant term.
  auto set_table = [&](std::array<int32_t, kTableSize + 1>& tb, int32_t column, int32_t first,
                       int32_t last, double unit) {
    double centre = 0;
    for (int32_t o = first; o <= last; ++o) centre += u[static_cast<size_t>(column + o - first)];
    centre /= (last - first + 1);
    for (int32_t o = first; o <= last; ++o) {
      const double v = std::round((u[static_cast<size_t>(column + o - first)] - centre) / unit);
      tb[static_cast<size_t>(o)] = static_cast<int32_t>(std::clamp(v, -99999.0, 999999.0));
    }
  };
  set_table(m.tb10, hot10, kBox10First, kBox10Last, b[0]);
  set_table(m.tb35, hot35, kBox35First, kBox35Last, b[1]);
  set_table(m.tbsp, hotsp, len_first, len_last, b[0]);
  return Row{b[0], b[1], b[2], b[3], b[4], b[0], b[5]};
}

}  // namespace

std::vector<double> solve_spd(std::vector<std::vector<double>> a, std::vector<double> b,
                              const char* failure) {
  const size_t n = b.size();
  for (size_t j = 0; j < n; ++j) {
    double d = a[j][j];
    for (size_t k = 0; k < j; ++k) d -= a[j][k] * a[j][k];
    if (!(d > 0)) throw std::runtime_error(failure);
    a[j][j] = std::sqrt(d);
    for (size_t i = j + 1; i < n; ++i) {
      double v = a[i][j];
      for (size_t k = 0; k < j; ++k) v -= a[i][k] * a[j][k];
      a[i][j] = v / a[j][j];
    }
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < i; ++k) b[i] -= a[i][k] * b[k];
    b[i] /= a[i][i];
  }
  for (size_t i = n; i-- > 0;) {
    for (size_t k = i + 1; k < n; ++k) b[i] -= a[k][i] * b[k];
    b[i] /= a[i][i];
  }
  return b;
}

std::vector<Site> site_list(const std::vector<std::string>& sites, const Frequencies& q,
                            const TrainOptions& opt) {
  std::vector<std::string> sym = sites;
  for (const auto& s : sites) sym.push_back(reverse_complement(s));
  const ColumnCounts counts = count_columns(sym);
  const Scores all = log_scores(counts, q, opt.pseudocount);
  // The 8 columns that tell most (relative entropy to the background).
  size_t best = 0;
  double best_info = -1;
  for (size_t a = 0; a + 8 <= counts.size(); ++a) {
    double info = 0;
    for (size_t j = a; j < a + 8; ++j) {
      double total = 0;
      for (int r = 1; r <= 4; ++r) total += counts[j][r];
      for (int r = 1; r <= 4; ++r) {
        const double p = (counts[j][r] + opt.pseudocount * q[r]) / (total + opt.pseudocount);
        info += p * std::log2(p / q[r]);
      }
    }
    if (info > best_info) best_info = info, best = a;
  }
  std::map<std::string, int> words;
  for (const auto& s : sym) ++words[s.substr(best, 8)];
  struct Word {
    std::string text;
    double bits;
    int count;
  };
  std::vector<Word> ranked;
  for (const auto& [text, count] : words) {
    double bits = 0;
    for (size_t j = 0; j < 8; ++j) {
      bits += all[best + j][nucleotide_code(static_cast<unsigned char>(text[j]))];
    }
    ranked.push_back({text, bits, count});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Word& a, const Word& b) {
    if (a.bits != b.bits) return a.bits > b.bits;
    return a.count > b.count;
  });
  std::vector<Site> list;
  auto add = [&](const std::string& text, int32_t tenths) {
    for (const Site& s : list) {
      if (s.sseq == text) return;
    }
    Site s;
    s.sname = pad(opt.site_name, 6);
    s.sseq = text;
    s.sscore = tenths;
    for (size_t m = 0; m < 8; ++m) s.scode[m] = site_code(static_cast<unsigned char>(text[m]));
    list.push_back(s);
  };
  int taken = 0;
  for (const Word& w : ranked) {
    if (taken == opt.max_sites) break;
    const int32_t tenths = static_cast<int32_t>(std::lround(10.0 * w.bits));
    if (tenths <= 0 || tenths > 999) continue;
    add(w.text, tenths);
    add(reverse_complement(w.text), tenths);
    ++taken;
  }
  return list;
}

Scanned count_predictions(const Model& model, const Sequence& s) {
  Scanned out;
  out.length = s.lseq;
  out.predictions = static_cast<int64_t>(
      predict(model, model_tables(model), s, {}, one_thread()).promoters.size());
  return out;
}

namespace {

// ------------------------------------------------------ training stages

// The model before training: seven weights, every table entry unset.
Model untrained_model() {
  Model m;
  m.ncoef = kMaxCoefficients;
  m.cdf.assign(kMaxCoefficients + 1, 0.0f);
  m.tb10.fill(kUnsetTableEntry);
  m.tb35.fill(kUnsetTableEntry);
  m.tbsp.fill(kUnsetTableEntry);
  m.tb10[0] = m.tb35[0] = m.tbsp[0] = 0;  // index 0 is no table position
  return m;
}

// The -10 and -35 box matrices, counted where align_boxes placed the boxes.
void box_matrices(Model& m, const Placed& pos, const BoxPlacement& boxes, const Frequencies& q,
                  const TrainOptions& opt) {
  std::vector<std::string> w10, w35;
  for (size_t i = 0; i < pos.rows.size(); ++i) {
    if (!boxes.counted[i]) continue;
    w10.push_back(
        pos.rows[i].substr(static_cast<size_t>(boxes.box10[i] - pos.first), opt.seed10.size()));
    w35.push_back(
        pos.rows[i].substr(static_cast<size_t>(boxes.box35[i] - pos.first), opt.seed35.size()));
  }
  set_matrix(m, 1, log_odds(count_columns(w10), q, opt.pseudocount, opt.scale));
  set_matrix(m, 2, log_odds(count_columns(w35), q, opt.pseudocount, opt.scale));
}

// The training windows: each promoter on genomic flanks, drawn flank_draws
// times (draw 0 of every promoter first), then the negatives.
struct Windows {
  std::vector<std::string> positive_letters;  // the promoter windows' letters
  Packed positive;
  Packed negative;
};

Windows training_windows(const TrainInputs& in, const Sequence& genome, const Placed& pos,
                         const TrainOptions& opt, Rng& rng) {
  auto embed = [&](const std::string& row) {
    std::string w = genomic_window(genome, rng, kWindow);
    w.replace(static_cast<size_t>(pos.first - 1), row.size(), row);
    return w;
  };
  Windows out;
  for (int32_t d = 0; d < opt.flank_draws; ++d) {
    for (const auto& row : pos.rows) out.positive_letters.push_back(embed(row));
  }
  std::vector<std::string> neg_windows;
  if (!in.aligned.negatives.empty()) {
    const Placed negp = place(in.aligned.negatives, in.aligned.start_column,
                              static_cast<int32_t>(opt.seed10.size()));
    for (int32_t d = 0; d < opt.flank_draws; ++d) {
      for (const auto& row : negp.rows) neg_windows.push_back(embed(row));
    }
  }
  for (int32_t n = 0; n < opt.genomic_negatives; ++n) {
    neg_windows.push_back(genomic_window(genome, rng, kWindow));
  }
  const Frequencies q = base_frequencies(genome);
  for (int32_t n = 0; n < opt.random_negatives; ++n) {
    neg_windows.push_back(fit_letters(rng, kWindow, q, opt));
  }
  out.positive = pack(out.positive_letters);
  out.negative = pack(neg_windows);
  return out;
}

// Element matrices: counted at a fixed place next to the boxes first, then
// refined by placing each at its best score within the range the scan
// searches (kept inside the aligned letters).
void element_matrices(Model& m, const Placed& pos, const Windows& windows, const Frequencies& q,
                      const TrainOptions& opt) {
  const std::vector<std::string>& pos_windows = windows.positive_letters;
  const Packed& packed_pos = windows.positive;
  const size_t promoters = pos.rows.size();
  const int32_t widths[] = {opt.upstream_width, opt.downstream_width, opt.spacer_width};
  for (int k = 3; k <= 5; ++k) {
    const int32_t width = widths[k - 3];
    if (width < 1 || width > kMaxColumns) {
      throw std::runtime_error("element widths must be 1 to 15");
    }
    m.lm[k] = width;
  }
  for (int k = 3; k <= 5; ++k) {
    const int32_t width = m.lm[k];
    std::vector<int32_t> at(promoters), lo(promoters), hi(promoters);
    const std::vector<WindowFeatures> f = features_of(m, packed_pos);
    for (size_t i = 0; i < promoters; ++i) {
      const int32_t start = packed_pos.start(static_cast<int32_t>(i));
      const int32_t o10 = f[i].ip10 - start + 1, o35 = f[i].ip35 - start + 1;
      if (k == 3) {
        lo[i] = pos.first, hi[i] = o35 - width, at[i] = hi[i];
      } else if (k == 4) {
        lo[i] = o10 + m.lm[1] - 1, hi[i] = std::min(kWindow - width, pos.last - width + 1);
        at[i] = std::min(o10 + m.lm[1], hi[i]);
      } else {
        lo[i] = o35 + m.lm[2] - 1, hi[i] = o10 - 1, at[i] = std::min(o35 + m.lm[2], hi[i]);
      }
      if (hi[i] < lo[i]) lo[i] = hi[i] = at[i] = std::max(1, std::min(at[i], kWindow - width));
    }
    if (opt.composition_elements) {
      // One composition for every column: the letters of the region the
      // element stands for (upstream of the -35 box, downstream of the -10
      // box, the spacer), pooled over the promoters.
      std::array<double, 5> n{};
      for (size_t i = 0; i < promoters; ++i) {
        const int32_t start = packed_pos.start(static_cast<int32_t>(i));
        const int32_t o10 = f[i].ip10 - start + 1, o35 = f[i].ip35 - start + 1;
        int32_t from, to;
        if (k == 3) {
          from = pos.first, to = o35 - 1;
        } else if (k == 4) {
          from = o10 + m.lm[1], to = pos.last;
        } else {
          from = o35 + m.lm[2], to = o10 - 1;
        }
        for (int32_t o = from; o <= to; ++o) {
          n[nucleotide_code(
              static_cast<unsigned char>(pos_windows[i][static_cast<size_t>(o - 1)]))] += 1;
        }
      }
      const ColumnCounts counts(static_cast<size_t>(width), n);
      set_matrix(m, k, log_odds(counts, q, opt.pseudocount, opt.scale));
      continue;
    }
    for (int32_t round = 0;; ++round) {
      std::vector<std::string> words;
      for (size_t i = 0; i < promoters; ++i) {
        words.push_back(
            pos_windows[i].substr(static_cast<size_t>(at[i] - 1), static_cast<size_t>(width)));
      }
      set_matrix(m, k, log_odds(count_columns(words), q, opt.pseudocount, opt.scale));
      if (round == opt.element_iterations) break;
      const Profiles prof = boxprof(m, packed_pos.seq);
      bool moved = false;
      for (size_t i = 0; i < promoters; ++i) {
        const int32_t start = packed_pos.start(static_cast<int32_t>(i));
        int32_t top = kNoScore, best = at[i];
        for (int32_t o = lo[i]; o <= hi[i]; ++o) {
          const int32_t v = prof.sc5(k, start + o - 1);
          if (v > top) top = v, best = o;
        }
        if (best != at[i]) moved = true;
        at[i] = best;
      }
      if (!moved) break;
    }
  }
}

// Position tables without the rank fit: how often the scan's own best box
// positions fall on each offset (and spacer length) in promoters against
// negatives; all 0 for the baseline.
void counted_position_tables(Model& m, const Windows& windows, size_t promoters,
                             const TrainOptions& opt) {
  if (opt.boxes_only) {
    m.tb10.fill(0);
    m.tb35.fill(0);
    m.tbsp.fill(0);
    return;
  }
  const Packed& packed_pos = windows.positive;
  const Packed& packed_neg = windows.negative;
  const std::vector<WindowFeatures> fp = features_of(m, packed_pos);
  const std::vector<WindowFeatures> fn = features_of(m, packed_neg);
  auto table = [&](std::array<int32_t, kTableSize + 1>& tb, int32_t first, int32_t last,
                   auto value_of) {
    const size_t n = static_cast<size_t>(last - first + 1);
    std::vector<double> cp(n, 1.0), cn(n, 1.0);
    for (size_t i = 0; i < promoters; ++i) {
      const int32_t v = value_of(fp[i], packed_pos.start(static_cast<int32_t>(i)));
      if (v >= first && v <= last) cp[static_cast<size_t>(v - first)] += 1.0;
    }
    for (size_t i = 0; i < fn.size(); ++i) {
      const int32_t v = value_of(fn[i], packed_neg.start(static_cast<int32_t>(i)));
      if (v >= first && v <= last) cn[static_cast<size_t>(v - first)] += 1.0;
    }
    double tp = 0, tn = 0;
    for (size_t j = 0; j < n; ++j) tp += cp[j], tn += cn[j];
    for (size_t j = 0; j < n; ++j) {
      const double v = std::round(opt.scale * std::log2((cp[j] / tp) / (cn[j] / tn)));
      tb[static_cast<size_t>(first) + j] = static_cast<int32_t>(std::clamp(v, -99999.0, 999999.0));
    }
  };
  table(m.tb10, kBox10First, kBox10Last,
        [](const WindowFeatures& f, int32_t start) { return f.ip10 - start + 1; });
  table(m.tb35, kBox35First, kBox35Last,
        [](const WindowFeatures& f, int32_t start) { return f.ip35 - start + 1; });
  table(m.tbsp, kBox10First - kBox35Last - m.lm[2], kBox10Last - kBox35First - m.lm[2],
        [&m](const WindowFeatures& f, int32_t) { return f.ip10 - f.ip35 - m.lm[2]; });
}

// The pool of negative windows the discriminant is scaled on (and, without
// the rank fit, its hard negatives drawn from): random and genomic windows.
std::vector<Row> negative_pool(const Model& m, const Sequence& genome, const TrainOptions& opt) {
  Rng pool_rng(opt.seed ^ 0x9001ULL);
  Sequence random_pool;
  append_letters(random_pool,
                 fit_letters(pool_rng, opt.pool_random_length, base_frequencies(genome), opt));
  std::vector<Row> pool = window_rows(m, random_pool, opt.pool_random_stride);
  const std::vector<Row> genomic = window_rows(m, genome, opt.pool_genomic_stride);
  pool.insert(pool.end(), genomic.begin(), genomic.end());
  return pool;
}

// The discriminant direction without the rank fit: Fisher's on all
// negatives first, then again on the negatives of the pool that the current
// direction scores highest, the windows that decide the false positives at
// a strict threshold.
Row fisher_direction(const Model& m, const Windows& windows, const std::vector<Row>& pool,
                     const TrainOptions& opt) {
  std::array<bool, 7> use{};
  use.fill(!opt.boxes_only);
  use[0] = use[1] = true;
  const std::vector<Row> xp = rows_of(features_of(m, windows.positive));
  const std::vector<Row> xn = rows_of(features_of(m, windows.negative));
  Row w = fisher(xp, xn, use);
  for (int32_t round = 0; round < opt.hard_rounds; ++round) {
    std::vector<std::pair<double, size_t>> scored(pool.size());
    for (size_t i = 0; i < pool.size(); ++i) scored[i] = {dot(w, pool[i]), i};
    const size_t keep = std::max<size_t>(
        50, static_cast<size_t>(opt.hard_fraction * static_cast<double>(pool.size())));
    if (keep >= scored.size()) break;
    // Ties broken by index, so the chosen set does not depend on the sort.
    std::nth_element(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep),
                     scored.end(), [](const auto& a, const auto& b) {
                       return a.first != b.first ? a.first > b.first : a.second < b.second;
                     });
    std::vector<size_t> chosen;
    for (size_t i = 0; i < keep; ++i) chosen.push_back(scored[i].second);
    std::sort(chosen.begin(), chosen.end());
    std::vector<Row> hard;
    for (size_t i : chosen) hard.push_back(pool[i]);
    w = fisher(xp, hard, use);
  }
  return w;
}

// The seven weights from the direction: ten units of the discriminant are
// one standard deviation of the pool's values, so that the coefficients
// keep three or more digits in F8.4.
void scale_weights(Model& m, const Row& w, const std::vector<Row>& pool) {
  double mean = 0, sq = 0;
  for (const Row& r : pool) mean += dot(w, r);
  mean /= static_cast<double>(pool.size());
  for (const Row& r : pool) sq += (dot(w, r) - mean) * (dot(w, r) - mean);
  const double sd = std::sqrt(sq / static_cast<double>(pool.size() - 1));
  if (!(sd > 0)) throw std::runtime_error("discriminant: no spread among the negative windows");
  for (int k = 0; k < 7; ++k) m.cdf[k] = static_cast<float>(quantize4(10.0 * w[k] / sd));
}

// Calibration: the constant term puts the threshold where random sequence,
// in records of 10 kb, gets fp_per_10kb predictions per record after ranking
// and thinning.
void calibrate_constant(Model& m, const TrainOptions& opt, TrainLog* log) {
  constexpr int32_t kRecord = 10000;
  Rng cal_rng(opt.seed ^ 0x5ca1ab1e0ddba11ULL);
  std::vector<Sequence> cal(
      static_cast<size_t>(std::max<int64_t>(1, opt.calibration_length / kRecord)));
  for (Sequence& s : cal) append_letters(s, random_letters(cal_rng, kRecord));
  m.cdf[7] = 0.0f;
  std::vector<std::vector<Candidate>> records;
  std::vector<float> sorted;
  for (const Sequence& s : cal) {
    const SearchTables tables = search_tables(m, model_tables(m), s);
    records.push_back(
        score_windows(m, s, tables, -std::numeric_limits<float>::infinity(), one_thread()));
    for (const Candidate& c : records.back()) sorted.push_back(c.dfn);
  }
  std::sort(sorted.begin(), sorted.end(), std::greater<float>());
  const int64_t target =
      static_cast<int64_t>(std::floor(opt.fp_per_10kb * static_cast<double>(cal.size())));
  const int64_t k = calibrate_count(records, sorted, target);
  double t;
  if (k == 0) {
    t = static_cast<double>(sorted.front()) + 0.5;
  } else if (k == static_cast<int64_t>(sorted.size())) {
    t = static_cast<double>(sorted.back()) - 0.5;
  } else {
    t = 0.5 * (static_cast<double>(sorted[static_cast<size_t>(k - 1)]) +
               static_cast<double>(sorted[static_cast<size_t>(k)]));
  }
  m.cdf[7] = static_cast<float>(quantize4(static_cast<double>(kThreshold) - t));
  Scanned got;
  for (const Sequence& s : cal) {
    const Scanned one = count_predictions(m, s);
    got.predictions += one.predictions;
    got.length += one.length;
  }
  if (log) {
    log->calibration_per_10kb =
        1e4 * static_cast<double>(got.predictions) / static_cast<double>(got.length);
    log->notes.push_back("calibration: " + std::to_string(got.predictions) + " predictions on " +
                         std::to_string(got.length) + " random letters (target " +
                         std::to_string(target) + ")");
  }
}

}  // namespace

Model train_model(const TrainInputs& in, const TrainOptions& opt, TrainLog* log) {
  if (!in.background) throw std::runtime_error("no background sequence");
  const Sequence& genome = *in.background;
  const Frequencies q = base_frequencies(genome);
  Rng rng(opt.seed);

  for (const std::string* seed : {&opt.seed10, &opt.seed35}) {
    if (seed->empty() || seed->size() > static_cast<size_t>(kMaxColumns)) {
      throw std::runtime_error("box seeds must have 1 to 15 letters");
    }
  }
  const Placed pos =
      place(in.aligned.promoters, in.aligned.start_column, static_cast<int32_t>(opt.seed10.size()));
  Model m = untrained_model();
  std::vector<std::string> null_rows;
  if (opt.box_null_quantile > 0) {
    // Genomic windows cut as the promoters are, drawn apart from the
    // training's own draws.
    Rng null_rng(opt.seed ^ 0xa11e9bULL);
    for (int32_t n = 0; n < kBoxNullWindows; ++n) {
      null_rows.push_back(genomic_window(genome, null_rng, kWindow)
                              .substr(static_cast<size_t>(pos.first - 1), pos.rows.front().size()));
    }
  }
  box_matrices(m, pos, align_boxes(pos, q, opt, null_rows), q, opt);
  const Windows windows = training_windows(in, genome, pos, opt, rng);
  if (!opt.boxes_only) {
    element_matrices(m, pos, windows, q, opt);
    m.sites = site_list(in.sites, q, opt);
  }

  // The position tables and the discriminant's direction: fitted together
  // on the ranking criterion, or counted and then Fisher's.
  const bool rank = opt.rank_fit && !opt.boxes_only;
  Row w{};
  if (rank) {
    w = rank_fit(m, in, genome, opt);
  } else {
    counted_position_tables(m, windows, pos.rows.size(), opt);
  }
  const std::vector<Row> pool = negative_pool(m, genome, opt);
  if (!rank) w = fisher_direction(m, windows, pool, opt);
  if (log) log->raw_weights = w;

  scale_weights(m, w, pool);
  calibrate_constant(m, opt, log);
  // F8.4 holds -99.9999 to 999.9999.
  for (int k = 0; k <= kMaxCoefficients; ++k) {
    if (!(m.cdf[k] > -100.0f && m.cdf[k] < 1000.0f)) {
      throw std::runtime_error("a discriminant coefficient does not fit its field");
    }
  }
  return m;
}

}  // namespace quvel
