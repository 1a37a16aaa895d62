// Helpers shared by the files of the search room (not part of its interface).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "model/model.h"
#include "search/search.h"

namespace quvel::search_detail {

// lm(k) as the search uses it: the weight table holds columns 1..15 only.
inline int columns(const Model& model, int k) {
  return std::clamp(model.lm[k], 0, kMaxColumns);
}

// tbsp, tb10 or tb35 at an index; an index outside 1..80 (only possible with
// lm(2) above 10) reads as an entry the model file did not set.
inline int32_t table_at(const std::array<int32_t, kTableSize + 1>& table, int64_t index) {
  return index >= 1 && index <= kTableSize ? table[index] : kUnsetTableEntry;
}

// The discriminant's weights and constant term as the scan uses them: at most
// seven weighted features; coefficients the model lacks read as 0.
struct Coefficients {
  int count = 0;                 // weighted features, 0..7
  std::array<float, 8> value{};  // value[0..count-1] weights, value[count] constant
};

inline Coefficients coefficients(const Model& model) {
  Coefficients c;
  c.count = std::clamp(model.ncoef, 0, 7);
  for (int k = 0; k <= c.count; ++k) {
    c.value[k] = k < static_cast<int>(model.cdf.size()) ? model.cdf[k] : 0.0f;
  }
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
  for (int64_t p = from; p <= to; ++p) best = std::max(best, row(k, p));
  return best;
}

// The seven features of window i (positions i .. i + kWindow - 1) and its boxes, from
// the profile rows as row(k, p) (k = 1..5, position p) and the window's
// site sum. window_features and the scan's exact scoring both use it.
template <class Row>
WindowFeatures features_of_window(const Model& model, const Row& row, float site_sum, int64_t i) {
  const int lm1 = columns(model, 1), lm2 = columns(model, 2);
  const int lm3 = columns(model, 3), lm4 = columns(model, 4);
  const BoxHit box10 = best_of(row, 1, i + kBox10From, i + kBox10To);
  const BoxHit box35 = best_of(row, 2, i + kBox35From, i + kBox35To);
  WindowFeatures f;
  f.ip10 = box10.pos;
  f.ip35 = box35.pos;
  const int64_t ip10 = box10.pos, ip35 = box35.pos;
  f.xf[0] = static_cast<float>(int64_t{box10.score} + table_at(model.tb10, table_index(ip10 - i)));
  f.xf[1] = static_cast<float>(int64_t{box35.score} + table_at(model.tb35, table_index(ip35 - i)));
  // Upstream: elements that end before the -35 box.
  f.xf[2] = static_cast<float>(range_max(row, 3, i, ip35 - lm3));
  // Downstream: from the last letter of the -10 box to an end on i + kDownstreamTo.
  f.xf[3] = static_cast<float>(range_max(row, 4, ip10 + lm1 - 1, i + kDownstreamTo + 1 - lm4));
  // Spacer: from the last letter of the -35 box to just before the -10 box.
  f.xf[4] = static_cast<float>(range_max(row, 5, ip35 + lm2 - 1, ip10 - 1));
  f.xf[5] = static_cast<float>(table_at(model.tbsp, ip10 - ip35 - lm2));
  // Sites that start at offsets 0 .. kSiteSumTo of the window.
  f.xf[6] = site_sum;
  return f;
}

}  // namespace quvel::search_detail
