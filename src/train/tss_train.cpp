// Training windows from a map of starts, and the boxes found afresh in them.
#include "train/tss_train.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "search/geometry.h"

namespace quvel {

namespace {

constexpr int32_t kBefore = kStartOffset;               // letters before the start
constexpr int32_t kAfter = kWindow - kStartOffset - 1;  // letters after it
static_assert(kTssStartColumn == kStartOffset + 1);

// Where a six-letter word is looked for in a window (0-based first letters):
// the -10 box's core (the last six of its nine columns) and the -35 box.
constexpr int32_t kWord = 6;
constexpr int32_t kCore10From = kBox10From + 3, kCore10To = kBox10To + 3;
constexpr int32_t kSpacerMin = 15, kSpacerMax = 19;  // between the -35 and the -10 core
constexpr int32_t kBackgroundWindows = 20000;

bool plain_letters(std::string_view s) {
  return s.find_first_not_of("ACGT") == std::string_view::npos;
}

int letter_code(char c) {
  switch (c) {
    case 'A':
      return 0;
    case 'C':
      return 1;
    case 'G':
      return 2;
    default:
      return 3;
  }
}

int32_t word_code(std::string_view s, size_t at) {
  int32_t v = 0;
  for (size_t j = 0; j < kWord; ++j) v = v * 4 + letter_code(s[at + j]);
  return v;
}

std::string word_text(int32_t code) {
  std::string s(kWord, 'A');
  for (int j = kWord - 1; j >= 0; --j, code /= 4) s[static_cast<size_t>(j)] = "ACGT"[code % 4];
  return s;
}

int32_t mismatches(std::string_view s, size_t at, const std::string& word) {
  int32_t n = 0;
  for (size_t j = 0; j < word.size(); ++j) n += s[at + j] != word[j];
  return n;
}

// Presence counts of every word over windows, each window adding its set of
// words found at the first letters its `range` gives.
struct Presence {
  std::vector<int32_t> count = std::vector<int32_t>(1 << (2 * kWord), 0);
  int32_t windows = 0;
};

template <class Range>
void add_presence(Presence& p, std::string_view window, Range range, std::vector<int32_t>& stamp) {
  ++p.windows;
  const auto [from, to] = range(window);
  for (int32_t o = from; o <= to; ++o) {
    const int32_t w = word_code(window, static_cast<size_t>(o));
    if (stamp[static_cast<size_t>(w)] == p.windows) continue;
    stamp[static_cast<size_t>(w)] = p.windows;
    ++p.count[static_cast<size_t>(w)];
  }
}

struct Chosen {
  int32_t word = 0;
  double bits = 0;
  double share = 0;
};

// The word whose presence tells the windows from the background best: the
// log-likelihood ratio of the presence counts (ties to the lower code).
Chosen most_telling(const Presence& fg, const Presence& bg) {
  Chosen best;
  best.bits = -1;
  const double n1 = fg.windows, n0 = bg.windows;
  for (size_t w = 0; w < fg.count.size(); ++w) {
    const double a = fg.count[w], b = bg.count[w];
    const double p1 = (a + 0.5) / (n1 + 1), p0 = (b + 0.5) / (n0 + 1);
    if (!(p1 > p0)) continue;
    const double bits = a * std::log2(p1 / p0) + (n1 - a) * std::log2((1 - p1) / (1 - p0));
    if (bits > best.bits) best = {static_cast<int32_t>(w), bits, a / n1};
  }
  if (best.bits < 0) {
    throw std::runtime_error("no word is over-represented in the windows: too few starts");
  }
  return best;
}

// The first letter of the -10 core's best match in a window (fewest
// mismatches, then nearest the usual place of the box, then leftmost).
int32_t core10_at(std::string_view window, const std::string& word) {
  int32_t best = kCore10From, fewest = kWord + 1;
  constexpr int32_t kUsual = kStartOffset - 12;
  for (int32_t o = kCore10From; o <= kCore10To; ++o) {
    const int32_t n = mismatches(window, static_cast<size_t>(o), word);
    if (n < fewest || (n == fewest && std::abs(o - kUsual) < std::abs(best - kUsual))) {
      fewest = n, best = o;
    }
  }
  return best;
}

}  // namespace

std::string strand_letters(const std::string& record, int64_t from, int64_t to, bool minus) {
  std::string s = record.substr(static_cast<size_t>(from - 1), static_cast<size_t>(to - from + 1));
  return minus ? reverse_complement(s) : s;
}

TssTrainingSet tss_training_set(const std::vector<GenomeRecord>& genome, const TssMap& map,
                                Half half, const TssWindowRules& rules) {
  if (map.records.size() != genome.size()) {
    throw std::logic_error("map read against another genome");
  }
  TssTrainingSet set;
  set.aligned.start_column = kTssStartColumn;
  const int64_t after_window = rules.context_length - rules.context_flank - kWindow;
  if (rules.context_flank < 0 || after_window < 0) {
    throw std::logic_error("context shorter than a window");
  }
  std::string background;
  for (size_t r = 0; r < genome.size(); ++r) {
    const std::string& letters = genome[r].letters;
    const int64_t length = static_cast<int64_t>(letters.size());
    for (const bool minus : {false, true}) {
      const std::vector<int64_t>& starts = minus ? map.records[r].minus : map.records[r].plus;
      // In the direction of transcription: ascending on plus, descending on minus.
      std::vector<int64_t> order;
      for (int64_t p : starts) {
        if (in_half(p, length, half)) order.push_back(p);
      }
      if (minus) std::reverse(order.begin(), order.end());
      set.in_half += static_cast<int64_t>(order.size());
      bool any = false;
      int64_t kept = 0;
      for (const int64_t p : order) {
        if (any && std::abs(p - kept) < rules.min_gap) {
          ++set.close;
          continue;
        }
        any = true, kept = p;
        const int64_t from = minus ? p - kAfter : p - kBefore,
                      to = minus ? p + kBefore : p + kAfter;
        if (!span_in_half(from, to, length, half)) {
          ++set.near_end;
          continue;
        }
        std::string window = strand_letters(letters, from, to, minus);
        if (!plain_letters(window)) {
          ++set.not_acgt;
          continue;
        }
        set.aligned.promoters.push_back(std::move(window));
        // The context runs on the start's strand, its window context_flank in.
        const int64_t cfrom = minus ? from - after_window : from - rules.context_flank;
        const int64_t cto = minus ? to + rules.context_flank : to + after_window;
        if (span_in_half(cfrom, cto, length, half)) {
          std::string context = strand_letters(letters, cfrom, cto, minus);
          if (plain_letters(context)) set.contexts.push_back(std::move(context));
        }
      }
    }
    // The background: the half's runs of plain letters long enough for a window.
    int64_t first = 1, last = length;
    if (half == Half::first) last = first_half_end(length);
    if (half == Half::second) first = first_half_end(length) + 1;
    int64_t run = first;
    for (int64_t p = first; p <= last + 1; ++p) {
      const bool plain =
          p <= last && std::string_view("ACGT").find(letters[static_cast<size_t>(p - 1)]) !=
                           std::string_view::npos;
      if (plain) continue;
      if (p - run >= kWindow) {
        background.append(letters, static_cast<size_t>(run - 1), static_cast<size_t>(p - run));
      }
      run = p + 1;
    }
  }
  if (set.aligned.promoters.empty()) {
    throw std::runtime_error("no start of the map gives a training window");
  }
  if (background.size() > static_cast<size_t>(INT32_MAX - kWindow)) {
    throw std::runtime_error("the genome's half is too long for the trainer's background");
  }
  append_letters(set.background, background);
  return set;
}

BoxSeeds find_box_seeds(const std::vector<std::string>& windows, const Sequence& background,
                        uint64_t seed) {
  if (background.lseq < kWindow) throw std::runtime_error("background shorter than a window");
  std::vector<std::string> others;
  Rng rng(seed ^ 0xb0c5eedULL);
  for (int32_t n = 0; n < kBackgroundWindows; ++n) {
    const uint64_t at = 1 + rng.below(static_cast<uint64_t>(background.lseq - kWindow + 1));
    others.push_back(background.se.substr(at, kWindow));
  }
  std::vector<int32_t> stamp(1 << (2 * kWord), 0);
  auto core_range = [](std::string_view) { return std::pair{kCore10From, kCore10To}; };
  Presence fg10, bg10;
  for (const auto& w : windows) add_presence(fg10, w, core_range, stamp);
  std::fill(stamp.begin(), stamp.end(), 0);
  for (const auto& w : others) add_presence(bg10, w, core_range, stamp);
  const Chosen c10 = most_telling(fg10, bg10);
  const std::string core = word_text(c10.word);

  // The -35 box where it stands from each window's -10 core.
  auto range35 = [&core](std::string_view w) {
    const int32_t o10 = core10_at(w, core);
    return std::pair{std::max(kBox35From, o10 - kWord - kSpacerMax),
                     std::min(kBox35To, o10 - kWord - kSpacerMin)};
  };
  Presence fg35, bg35;
  std::fill(stamp.begin(), stamp.end(), 0);
  for (const auto& w : windows) add_presence(fg35, w, range35, stamp);
  std::fill(stamp.begin(), stamp.end(), 0);
  for (const auto& w : others) add_presence(bg35, w, range35, stamp);
  const Chosen c35 = most_telling(fg35, bg35);
  BoxSeeds seeds;
  seeds.box10 = "NNN" + core;
  seeds.box35 = word_text(c35.word);
  seeds.bits10 = c10.bits, seeds.bits35 = c35.bits;
  seeds.share10 = c10.share, seeds.share35 = c35.share;
  return seeds;
}

TrainOptions tss_train_options(TrainOptions base, bool quantile_given, bool share_given) {
  base.random_like_genome = true;
  base.rank_shared_genomic = true;
  if (!share_given) base.rank_genomic_share = kTssGenomicShare;
  if (!quantile_given) base.box_null_quantile = kTssBoxQuantile;
  return base;
}

}  // namespace quvel
