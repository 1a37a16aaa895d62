// Helpers shared by the files of the search room (not part of its interface).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "model/model.h"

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

}  // namespace quvel::search_detail
