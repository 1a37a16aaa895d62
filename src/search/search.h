// The promoter search: box score profiles, binding-site occurrences, window
// scoring with the linear discriminant, ranking and suppression.
//
// Each phase takes its inputs as const references and returns its own table.
// The Model and the Sequence given to boxprof and findocc must outlive the
// tables they return: profile values and occurrence entries are formed from
// them on demand, so memory stays small whatever the sequence length.
//
// The phases take models within the model's limits (limits_problem, which
// loadmod enforces) and clamp nothing: given a model outside them, boxprof,
// scanwin and window_features throw std::invalid_argument.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "model/model.h"
#include "parallel/workers.h"
#include "search/geometry.h"
#include "sequence/sequence.h"

namespace quvel {

inline constexpr float kThreshold = 0.2f;     // thr
inline constexpr int32_t kMinDistance = 300;  // suppression distance
inline constexpr int32_t kNoScore = -10000;   // start of every running maximum

// ------------------------------------------------------------ profiles

// The six-letter score tables that profiles are read through. They come
// from the model alone, so one set serves every sequence searched with it.
struct ProfileTables {
  std::array<int, 6> columns{};  // lm(k) clamped to 0..15
  // Score of six consecutive columns 6g+1..6g+6 (g = 0..2) of matrices 2 to
  // 5 side by side, for each of the 4096 six-letter codes (letter r, as code
  // minus 1, in bits 2r, 2r+1): entry (g * 4096 + code) * 4 + k - 2.
  // Columns past a matrix's width score 0. Matrix 1, the -10 box, is usually
  // the one wider than six columns and has a table of its own, so that one
  // look-up gives the other four rows.
  std::vector<int32_t> hex25;
  std::vector<int32_t> hex1;
};
ProfileTables profile_tables(const Model& model);

// sc5(k, i): the score of matrix k placed with its first column on position
// i, for i = 1..lseq - lm(k) (not lseq - lm(k) + 1); 0 everywhere else.
// Nothing is stored per position: values are computed when asked for.
class Profiles {
 public:
  Profiles() = default;
  Profiles(const Model& model, const Sequence& sequence);
  // With the tables of the same model, built before.
  Profiles(const Model& model, std::shared_ptr<const ProfileTables> tables,
           const Sequence& sequence);
  Profiles(const Model&, Sequence&&) = delete;
  Profiles(Model&&, const Sequence&) = delete;
  Profiles(Model&&, Sequence&&) = delete;
  Profiles(const Model&, std::shared_ptr<const ProfileTables>, Sequence&&) = delete;
  Profiles(Model&&, std::shared_ptr<const ProfileTables>, const Sequence&) = delete;
  int32_t sc5(int k, int64_t i) const;
  // out[x] = sc5(k, from + x) for x = 0..count-1 (count at most kRunMost),
  // through the six-letter tables with the codes rolled along the run.
  static constexpr int kRunMost = 16;
  void sc5_run(int k, int64_t from, int count, int32_t* out) const;

  // out[k - 1][t] = sc5(k, from + t) for t = 0..count-1 and k = 1..5, through
  // look-up tables over six letters at a time (the fast path of the scan).
  void fill_rows(int64_t from, int64_t count, const std::array<int32_t*, 5>& out) const;

  // The tables fill_rows reads, for the scan's kernels: row 1's, one per
  // group of six columns it uses (row1_groups(), 0..3), and rows 2 to 5's
  // side by side (row25_groups(), 1..3). Null before a model is given.
  const int32_t* row1_table() const { return tables_->hex1.data(); }
  const int32_t* row25_table() const { return tables_->hex25.data(); }
  int row1_groups() const { return row1_groups(*tables_); }
  int row25_groups() const { return row25_groups(*tables_); }
  static int row1_groups(const ProfileTables& t) { return (t.columns[1] + 5) / 6; }
  static int row25_groups(const ProfileTables& t) {
    return std::max({1, (t.columns[2] + 5) / 6, (t.columns[3] + 5) / 6, (t.columns[4] + 5) / 6,
                     (t.columns[5] + 5) / 6});
  }

 private:
  static const std::shared_ptr<const ProfileTables>& no_tables();
  const Model* model_ = nullptr;
  const Sequence* sequence_ = nullptr;
  std::shared_ptr<const ProfileTables> tables_ = no_tables();
};

Profiles boxprof(const Model& model, const Sequence& sequence);
// The tables keep pointers to their inputs: temporaries would dangle.
Profiles boxprof(const Model&, Sequence&&) = delete;
Profiles boxprof(Model&&, const Sequence&) = delete;
Profiles boxprof(Model&&, Sequence&&) = delete;

// The best score of profile row k over positions from..to (ascending,
// strictly greater replaces, start kNoScore) and the lowest position that
// has it. When no score exceeds kNoScore the box is `from` with kNoScore.
struct BoxHit {
  int32_t pos = 0;
  int32_t score = kNoScore;
};
BoxHit best_box(const Profiles& profiles, int k, int32_t from, int32_t to);

// The -10 and -35 boxes of the promoter at p0 (window start p0 - kStartOffset).
struct PromoterBoxes {
  BoxHit box10;  // over p0 - 21 .. p0 - 12 (offsets kBox10From .. kBox10To)
  BoxHit box35;  // over p0 - 40 .. p0 - 32 (offsets kBox35From .. kBox35To)
};
PromoterBoxes promoter_boxes(const Profiles& profiles, int32_t p0);

// ---------------------------------------------------------- occurrences

// One exact match of site-list entry nns (1-based) starting at npos.
struct Occurrence {
  int32_t npos = 0;  // the position of the match's first letter
  int32_t nns = 0;   // the site-list entry, model.sites[nns - 1]
};

// Every (position, entry) match, ordered by position, then entry index.
// Nothing is stored per position: an index from 8-letter codes to the
// entries that have them, and the matches of a stretch are found when asked
// for, by one bit test per start (the scan tests the codes of its blocks
// itself). An entry with a letter code outside 1..4 matches nowhere.
// Whether findocc lists the matching starts of a short sequence once, for a
// caller that asks for the sites of many windows (the trainer, the
// promoters' descriptions), or leaves every start to be tested when asked,
// for one that only scores windows (the scan tests its blocks itself).
enum class SiteListing { when_short, never };

// The index of a model's site list by 8-letter codes. It comes from the
// model alone, so one serves every sequence searched with it.
struct SiteIndex {
  // One bit per 8-letter code, set when some entry has it (8 KiB: the test
  // per sequence position stays in the first-level cache), and per 64-bit
  // word the number of set bits in the words before it.
  std::vector<uint64_t> present;
  std::vector<int32_t> rank_before;
  // Entries of the present code of rank r are entries[first_entry[r] ..
  // first_entry[r + 1]), ascending; code_score[r] is the sum of their sscore.
  std::vector<int32_t> first_entry;
  std::vector<int32_t> entries;
  std::vector<int64_t> code_score;
};
SiteIndex site_index(const Model& model);

class Occurrences {
 public:
  // The number of (position, entry) matches in the whole sequence.
  int64_t nocc() const;

  // Calls f(const Occurrence&) for every occurrence with from <= npos <= to,
  // in stored order.
  template <class F>
  void for_each_in(int32_t from, int32_t to, F&& f) const;

  // The exact sum of sscore over the occurrences with from <= npos <= to.
  int64_t score_sum(int32_t from, int32_t to) const;

  // All occurrences in stored order (tests, small inputs).
  std::vector<Occurrence> all() const;

  // The positions where at least one entry matches, ascending.
  std::vector<int32_t> positions() const;
  // The starts from..to (clipped to those that can match) where at least
  // one entry matches, appended to `out` in ascending order.
  void starts_in(int64_t from, int64_t to, std::vector<int32_t>& out) const;
  // The summed sscore of the entries that match at `pos`, one of positions().
  int64_t score_at(int32_t pos) const { return index_->code_score[code_index(kmer_at(pos))]; }

  // The 8-letter code starting at pos: letter m (as its code minus 1, modulo
  // 4; codes 1..4 map one to one) in bits 2m, 2m+1, as the profiles' six-
  // letter codes hold their letters.
  uint32_t kmer_at(int64_t pos) const {
    const char* s = sequence_->se.data() + pos;
    uint32_t code = 0;
    for (int m = 0; m < 8; ++m) code |= letter_bits(s[m]) << (2 * m);
    return code;
  }
  // Whether some entry has the code.
  bool has(uint32_t code) const { return (index_->present[code >> 6] >> (code & 63)) & 1u; }
  // The rank of a present 8-letter code among the present codes: those
  // before it in its word of the bitmap, and in the words before.
  uint32_t code_index(uint32_t code) const {
    const uint64_t below = index_->present[code >> 6] & ((uint64_t{1} << (code & 63)) - 1);
    return static_cast<uint32_t>(index_->rank_before[code >> 6] + std::popcount(below));
  }
  // The index as arrays, for the scan's kernels: one bit per code, the set
  // bits before each 64-bit word, the summed sscore by rank.
  const uint64_t* present_bits() const { return index_->present.data(); }
  const int32_t* rank_before() const { return index_->rank_before.data(); }
  const int64_t* code_scores() const { return index_->code_score.data(); }
  // The first and last start that can match (last < first when none can).
  int64_t first_start() const { return 1; }
  int64_t last_start() const;

  // The starts tested together: their letters decoded and their codes
  // formed in vector steps, then their bits gathered (a predicted
  // promoter's starts in one run).
  static constexpr int kMatchRun = 128;
  // Bit x % 64 of bits[x / 64] set when some entry has the code of start
  // from + x, x = 0..count - 1 (count 1..kMatchRun, every start among
  // first_start()..last_start()), and codes[x] that code, as kmer_at gives
  // it (codes has room for kMatchRun, bits for 2).
  void match_bits(int64_t from, int count, uint32_t* codes, uint64_t* bits) const;

 private:
  friend Occurrences findocc(std::shared_ptr<const SiteIndex>, const Sequence&, SiteListing);

  // Calls f(pos, code) for every start from..to (clipped to those that can
  // match) where some entry has the start's 8-letter code, ascending.
  template <class F>
  void for_each_start(int64_t from, int64_t to, F&& f) const;

  const Sequence* sequence_ = nullptr;
  std::shared_ptr<const SiteIndex> index_;
  // For a sequence of at most kListedLength positions, the matching starts,
  // ascending, found once: the trainer asks for the site sums of many
  // windows of short sequences, and the list is cheap there. Longer ones are
  // tested when asked (the scan tests its blocks itself).
  static constexpr int32_t kListedLength = 1 << 20;
  bool listed_ = false;
  std::vector<int32_t> starts_;
};

// The index (and for a short sequence the list of matching starts): the
// workers are not needed (kept for the callers that pass them).
Occurrences findocc(const Model& model, const Sequence& sequence, Workers& workers,
                    SiteListing listing = SiteListing::when_short);
Occurrences findocc(const Model& model, const Sequence& sequence);
// With the index of the same model, built before.
Occurrences findocc(std::shared_ptr<const SiteIndex> index, const Sequence& sequence,
                    SiteListing listing = SiteListing::when_short);
Occurrences findocc(std::shared_ptr<const SiteIndex>, Sequence&&,
                    SiteListing = SiteListing::when_short) = delete;
Occurrences findocc(const Model&, Sequence&&, Workers&) = delete;
Occurrences findocc(const Model&, Sequence&&) = delete;

template <class F>
void Occurrences::for_each_start(int64_t from, int64_t to, F&& f) const {
  from = std::max(from, first_start());
  to = std::min(to, last_start());
  if (from > to) return;
  if (listed_) {
    auto it = std::lower_bound(starts_.begin(), starts_.end(), from);
    for (; it != starts_.end() && *it <= to; ++it) f(int64_t{*it}, kmer_at(*it));
    return;
  }
  uint32_t codes[kMatchRun];
  for (int64_t run = from; run <= to; run += kMatchRun) {
    const int count = static_cast<int>(std::min<int64_t>(kMatchRun, to - run + 1));
    uint64_t bits[2];
    match_bits(run, count, codes, bits);
    for (int word = 0; word < 2; ++word) {
      for (uint64_t left = bits[word]; left != 0; left &= left - 1) {
        const int x = 64 * word + std::countr_zero(left);
        f(run + x, codes[x]);
      }
    }
  }
}

template <class F>
void Occurrences::for_each_in(int32_t from, int32_t to, F&& f) const {
  for_each_start(from, to, [&](int64_t pos, uint32_t code) {
    const uint32_t r = code_index(code);
    for (int32_t e = index_->first_entry[r]; e < index_->first_entry[r + 1]; ++e) {
      f(Occurrence{static_cast<int32_t>(pos), index_->entries[e]});
    }
  });
}

// ------------------------------------------------------ window scoring

struct Candidate {
  int32_t idp = 0;   // window start + kStartOffset
  float dfn = 0.0f;  // discriminant value
};

// The seven features of window i (positions i .. i + kWindow - 1) and its boxes.
struct WindowFeatures {
  // xf[0] and xf[1]: the best -10 and -35 box scores, each with its position
  // table's term; the best score of the upstream matrix from the window's
  // start to the -35 box (xf[2]), of the downstream one from the -10 box's
  // last letter to the window's end (xf[3]), of the spacer matrix from the
  // -35 box's last letter to the -10 box (xf[4]); xf[5]: the spacer
  // length's term; xf[6]: the sum of the scores of the known sites in the
  // window.
  std::array<float, 7> xf{};
  int32_t ip10 = 0;  // the first position of the -10 box
  int32_t ip35 = 0;  // the first position of the -35 box
};
WindowFeatures window_features(const Model& model, const Profiles& profiles,
                               const Occurrences& occurrences, int32_t i);

// The discriminant: coefficients[count] plus the sum of features[k] *
// coefficients[k] for k = 0..count-1, in extended precision, rounded once.
// count >= 0.
float df(const float* features, const float* coefficients, int count);

// Every window whose value reaches `threshold`, in window order. Long
// sequences are scanned in stretches by the workers; the result is the same
// for any number of threads.
// `narrow_table`: the narrow scan's table of the same model, built before
// (null or empty: the scan builds it where it needs it).
std::vector<Candidate> scanwin(const Model& model, const Sequence& sequence,
                               const Profiles& profiles, const Occurrences& occurrences,
                               float threshold, Workers& workers,
                               const std::vector<int16_t>* narrow_table = nullptr);

// A stretch of windows by their starts, first..last (window i covers i ..
// i + kWindow - 1).
struct WindowRange {
  int64_t first = 1;
  int64_t last = 0;
};

// For each range, its best window: the highest value, the first of equal
// values, never NaN; idp 0 when the range (clipped to the windows the
// sequence holds) has none. The values are the scan's. `tries`, thresholds
// from the highest, guess where most ranges' best lies: the windows whose
// bound reaches them are scored first (fewer when the guess is good). The
// result does not depend on them, nor on the number of threads.
std::vector<Candidate> best_windows(const Model& model, const Sequence& sequence,
                                    const Profiles& profiles, const Occurrences& occurrences,
                                    std::span<const WindowRange> ranges,
                                    std::span<const float> tries, Workers& workers,
                                    const std::vector<int16_t>* narrow_table = nullptr);

// The table of the scan in 16-bit lanes, which it takes when the model's
// scores fit them (the shipped model's do, by far): the profiles' six-letter
// tables and the site codes in one. It comes from the model alone; empty
// when the scores do not fit.
std::vector<int16_t> narrow_scan_table(const Model& model, const ProfileTables& profiles,
                                       const SiteIndex& sites);

// ---------------------------------------------------------------- ranking

// The candidates in the order of the exchange sort by value (highest first),
// then thinned: a candidate fewer than min_distance positions from a retained
// better one is dropped. The result holds the npred predicted promoters.
std::vector<Candidate> ranksup(std::vector<Candidate> candidates,
                               int32_t min_distance = kMinDistance);

// The candidates in exactly the order the exchange sort by value leaves them
// (the first step of ranksup, without the thinning).
std::vector<Candidate> exchange_order(std::vector<Candidate> candidates);

}  // namespace quvel
