// Helpers shared by the files of the search room (not part of its interface).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "model/model.h"

namespace quvel::search_detail {

// lm(k) as the search uses it: the weight table holds columns 1..15 only.
inline int columns(const Model& model, int k) {
  return std::clamp(model.lm[k], 0, kMaxColumns);
}

// tbsp, tb10 or tb35 at an index; an index outside 1..80 (only possible with
// lm(2) above 10) reads as an entry the model file did not set.
inline int32_t table_at(const std::array<int32_t, kTableSize + 1>& table, int64_t index) {
  return index >= 1 && index <= kTableSize ? table[index] : -100;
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

// How many parts `items` are split into for up to `threads` threads: each
// part holds at least `min_per_part` items, and there is at least one.
inline int part_count(int64_t items, int threads, int64_t min_per_part) {
  const int64_t most = std::max<int64_t>(1, items / std::max<int64_t>(1, min_per_part));
  return static_cast<int>(std::clamp<int64_t>(threads, 1, most));
}

// Runs part(0) .. part(parts - 1), each on a thread of its own (part 0 on
// the calling one), and returns when all have ended; the first exception a
// part threw is then thrown again. A thread that cannot be started leaves
// its part to the calling thread. The parts write only their own results.
template <class F>
void run_parts(int parts, F&& part) {
  if (parts <= 1) {
    part(0);
    return;
  }
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(parts));
  std::vector<std::thread> workers;
  workers.reserve(static_cast<std::size_t>(parts));
  std::vector<int> left_over;
  for (int t = 1; t < parts; ++t) {
    try {
      workers.emplace_back([&part, &errors, t] {
        try {
          part(t);
        } catch (...) {
          errors[t] = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      left_over.push_back(t);
    }
  }
  for (int t : left_over) {
    try {
      part(t);
    } catch (...) {
      errors[t] = std::current_exception();
    }
  }
  try {
    part(0);
  } catch (...) {
    errors[0] = std::current_exception();
  }
  for (std::thread& worker : workers) worker.join();
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace quvel::search_detail
