// The promoter search: box score profiles, binding-site occurrences, window
// scoring with the linear discriminant, ranking and suppression.
//
// Each phase takes its inputs as const references and returns its own table.
// The Model and the Sequence given to boxprof and findocc must outlive the
// tables they return.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "model/model.h"
#include "sequence/sequence.h"

namespace quvel {

inline constexpr int32_t kWindow = 80;
inline constexpr float kThreshold = 0.2f;       // thr
inline constexpr int32_t kMinDistance = 300;    // suppression distance
inline constexpr int32_t kNoScore = -10000;     // start of every running maximum

// ------------------------------------------------------------ profiles

// sc5(k, i): the score of matrix k placed with its first column on position
// i, for i = 1..lseq - lm(k) (not lseq - lm(k) + 1); 0 everywhere else.
class Profiles {
 public:
  Profiles() = default;
  Profiles(const Model& model, const Sequence& sequence);
  int32_t sc5(int k, int64_t i) const;

 private:
  const Model* model_ = nullptr;
  const Sequence* sequence_ = nullptr;
  // Filled by the search room; see boxprof.cpp.
  std::vector<int32_t> table_;
};

Profiles boxprof(const Model& model, const Sequence& sequence);

// The best score of profile row k over positions from..to (ascending,
// strictly greater replaces, start kNoScore) and the lowest position that
// has it. When no score exceeds kNoScore the box is `from` with kNoScore.
struct BoxHit {
  int32_t pos = 0;
  int32_t score = kNoScore;
};
BoxHit best_box(const Profiles& profiles, int k, int32_t from, int32_t to);

// The -10 and -35 boxes of the promoter at p0 (window start p0 - 60).
struct PromoterBoxes {
  BoxHit box10;  // over p0 - 21 .. p0 - 12
  BoxHit box35;  // over p0 - 40 .. p0 - 32
};
PromoterBoxes promoter_boxes(const Profiles& profiles, int32_t p0);

// ---------------------------------------------------------- occurrences

// One exact match of site-list entry nns (1-based) starting at npos.
struct Occurrence {
  int32_t npos = 0;
  int32_t nns = 0;
};

// Every (position, entry) match, ordered by position, then entry index.
class Occurrences {
 public:
  int64_t nocc() const;

  // Calls f(const Occurrence&) for every occurrence with from <= npos <= to,
  // in stored order.
  template <class F>
  void for_each_in(int32_t from, int32_t to, F&& f) const;

  // The exact sum of sscore over the occurrences with from <= npos <= to.
  int64_t score_sum(int32_t from, int32_t to) const;

  // All occurrences in stored order (tests, small inputs).
  std::vector<Occurrence> all() const;

 private:
  friend Occurrences findocc(const Model&, const Sequence&);
  // Filled by findocc; see findocc.cpp.
};

Occurrences findocc(const Model& model, const Sequence& sequence);

// ------------------------------------------------------ window scoring

struct Candidate {
  int32_t idp = 0;   // window start + 60
  float dfn = 0.0f;  // discriminant value
};

// The seven features of window i (positions i..i+79) and its boxes.
struct WindowFeatures {
  std::array<float, 7> xf{};
  int32_t ip10 = 0;
  int32_t ip35 = 0;
};
WindowFeatures window_features(const Model& model, const Profiles& profiles,
                               const Occurrences& occurrences, int32_t i);

// The discriminant: coefficients[count] plus the sum of features[k] *
// coefficients[k] for k = 0..count-1, in extended precision, rounded once.
float df(const float* features, const float* coefficients, int count);

// Every window whose value reaches `threshold`, in window order.
std::vector<Candidate> scanwin(const Model& model, const Sequence& sequence,
                               const Profiles& profiles, const Occurrences& occurrences,
                               float threshold = kThreshold);

// ---------------------------------------------------------------- ranking

// The candidates in the order of the exchange sort by value (highest first),
// then thinned: a candidate fewer than min_distance positions from a retained
// better one is dropped. The result holds the npred predicted promoters.
std::vector<Candidate> ranksup(std::vector<Candidate> candidates,
                               int32_t min_distance = kMinDistance);

}  // namespace quvel
