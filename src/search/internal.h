// Helpers shared by the files of the search room (not part of its interface).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "model/model.h"
#include "search/search.h"

namespace quvel::search_detail {

// The search takes a model within the limits the model room names
// (limits_problem): loadmod holds every model it reads to them, the trainer
// builds its models within them. So it clamps nothing; a model outside them
// is the caller's fault and stops the phase with std::invalid_argument
// before any table is read.
inline void require_limits(const Model& model) {
  if (std::string problem = limits_problem(model); !problem.empty()) {
    throw std::invalid_argument("model outside its limits: " + problem);
  }
}

// lm(k): 0..kMaxColumns, the columns the weight table holds.
inline int columns(const Model& model, int k) { return model.lm[k]; }

// tbsp, tb10 or tb35 at an index. The search's indexes stay within
// 1..kTableSize: box offsets index tb10 and tb35, and the spacer length
// ip10 - ip35 - lm(2) is at least kBox10From - kBox35To - kMaxBox35Columns = 1.
static_assert(kBox10From - kBox35To - kMaxBox35Columns >= 1 &&
              kBox10To - kBox35From <= kTableSize && kBox10To + 1 <= kTableSize);
inline int32_t table_at(const std::array<int32_t, kTableSize + 1>& table, int64_t index) {
  return table[index];
}

// The discriminant's weights and constant term as the scan uses them.
struct Coefficients {
  int count = 0;  // weighted features, 0..kMaxCoefficients
  std::array<float, kMaxCoefficients + 1>
      value{};  // value[0..count-1] weights, value[count] constant
};

inline Coefficients coefficients(const Model& model) {
  Coefficients c;
  c.count = model.ncoef;
  for (int k = 0; k <= c.count; ++k) c.value[k] = model.cdf[k];
  return c;
}

// The best of row(k, p) over p = from..to (ascending, strictly greater
// replaces, start kNoScore) and the lowest position that has it; `from`
// with kNoScore when no score exceeds kNoScore.
template <class Row>
BoxHit best_of(const Row& row, int k, int64_t from, int64_t to) {
  BoxHit hit;
  hit.pos = static_cast<int32_t>(from);
  for (int64_t p = from; p <= to; ++p) {
    const int32_t score = row(k, p);
    if (score > hit.score) {
      hit.score = score;
      hit.pos = static_cast<int32_t>(p);
    }
  }
  return hit;
}

// The greater of kNoScore and the highest row(k, p) over p = from..to.
template <class Row>
int32_t range_max(const Row& row, int k, int64_t from, int64_t to) {
  int32_t best = kNoScore;
  for (int64_t p = from; p <= to; ++p) best = std::max<int32_t>(best, row(k, p));
  return best;
}

// Profile rows read one value at a time, row(k, p), for features_of_window.
template <class Row>
struct RowReader {
  const Row& row;
  BoxHit best(int k, int64_t from, int64_t to) const { return best_of(row, k, from, to); }
  int32_t max_over(int k, int64_t from, int64_t to) const { return range_max(row, k, from, to); }
};
template <class Row>
RowReader(const Row&) -> RowReader<Row>;

// The features that the boxes of window i (positions i .. i + kWindow - 1)
// fix, from the boxes as best_of finds them: xf(1), xf(2) and the spacer
// length's xf(6). The others are left 0.
// Written field by field into f (which may lie in a table): a whole struct
// formed on the stack and copied is read back wider than it was written,
// which stalls the copy.
inline void window_boxes_into(const Model& model, int64_t i, const BoxHit& box10,
                              const BoxHit& box35, WindowFeatures& f) {
  const int lm2 = columns(model, 2);
  f.ip10 = box10.pos;
  f.ip35 = box35.pos;
  const int64_t ip10 = box10.pos, ip35 = box35.pos;
  f.xf[0] = static_cast<float>(int64_t{box10.score} + table_at(model.tb10, table_index(ip10 - i)));
  f.xf[1] = static_cast<float>(int64_t{box35.score} + table_at(model.tb35, table_index(ip35 - i)));
  f.xf[2] = 0.0f;
  f.xf[3] = 0.0f;
  f.xf[4] = 0.0f;
  f.xf[5] = static_cast<float>(table_at(model.tbsp, ip10 - ip35 - lm2));
  f.xf[6] = 0.0f;
}
inline WindowFeatures window_boxes_of(const Model& model, int64_t i, const BoxHit& box10,
                                      const BoxHit& box35) {
  WindowFeatures f;
  window_boxes_into(model, i, box10, box35, f);
  return f;
}

// The same, the boxes found in the profile rows as `rows` offers them
// (rows.best(k, from, to) as best_of, rows.max_over(k, from, to) as
// range_max; k = 1..5).
template <class Rows>
WindowFeatures window_boxes(const Model& model, const Rows& rows, int64_t i) {
  return window_boxes_of(model, i, rows.best(1, i + kBox10From, i + kBox10To),
                         rows.best(2, i + kBox35From, i + kBox35To));
}

// The range features xf(3) to xf(5) of window i, whose boxes f holds.
template <class Rows>
void window_ranges(const Model& model, const Rows& rows, int64_t i, WindowFeatures& f) {
  const int lm1 = columns(model, 1), lm2 = columns(model, 2);
  const int lm3 = columns(model, 3), lm4 = columns(model, 4);
  const int64_t ip10 = f.ip10, ip35 = f.ip35;
  // Upstream: elements that end before the -35 box.
  f.xf[2] = static_cast<float>(rows.max_over(3, i, ip35 - lm3));
  // Downstream: from the last letter of the -10 box to an end on i + kDownstreamTo.
  f.xf[3] = static_cast<float>(rows.max_over(4, ip10 + lm1 - 1, i + kDownstreamTo + 1 - lm4));
  // Spacer: from the last letter of the -35 box to just before the -10 box.
  f.xf[4] = static_cast<float>(rows.max_over(5, ip35 + lm2 - 1, ip10 - 1));
}

// The seven features of window i and its boxes, given the window's site sum
// (sites that start at offsets 0 .. kSiteSumTo of the window).
// window_features and the scan's exact scoring both use these.
template <class Rows>
WindowFeatures features_of_window(const Model& model, const Rows& rows, float site_sum, int64_t i) {
  WindowFeatures f = window_boxes(model, rows, i);
  window_ranges(model, rows, i, f);
  f.xf[6] = site_sum;
  return f;
}

}  // namespace quvel::search_detail
