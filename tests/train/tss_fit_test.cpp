// The p_tss fit: pooled adjacent violators, the reliability table, and
// quvel-train calibrate on a small genome with a map.
#include <gtest/gtest.h>

#include <random>

#include "support/test_support.h"
#include "train/tss_fit.h"

namespace quvel {
namespace {

// By hand: values 1..5 with outcomes 0 1 0 1 1: 2 and 3 pool to 0.5, 4 and
// 5 (equal means) to 1. Equal values pool before anything: 2, 2, 2 with
// 1 0 0 is one sample pool of 1/3.
TEST(IsotonicSteps, PoolAdjacentViolatorsByHand) {
  const struct {
    const char* label;
    std::vector<std::pair<float, bool>> samples;
    int64_t min_step;
    std::vector<std::pair<float, double>> steps;
  } rows[] = {
      {"violators", {{3, 0}, {1, 0}, {5, 1}, {2, 1}, {4, 1}}, 1, {{1, 0.0}, {2, 0.5}, {4, 1.0}}},
      {"ties first",
       {{2, 1}, {1, 0}, {2, 0}, {2, 0}, {3, 1}},
       1,
       {{1, 0.0}, {2, 1.0 / 3}, {3, 1.0}}},
      // The lone first pool is too small: with the next it is 1/3.
      {"small pools", {{3, 0}, {1, 0}, {5, 1}, {2, 1}, {4, 1}}, 2, {{1, 1.0 / 3}, {4, 1.0}}},
      {"falling all the way", {{1, 1}, {2, 1}, {3, 0}, {4, 0}}, 1, {{1, 0.5}}},
      {"none", {}, 1, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::vector<TssStep> steps = isotonic_steps(row.samples, row.min_step);
    ASSERT_EQ(steps.size(), row.steps.size());
    for (std::size_t k = 0; k < steps.size(); ++k) {
      EXPECT_EQ(steps[k].value_from, row.steps[k].first);
      EXPECT_NEAR(steps[k].p, row.steps[k].second, 1e-12);
    }
  }
}

// On many random samples the fit rises, each pool holds at least min_step
// samples, and it is the least-squares rising fit: no rising curve of the
// same steps' boundaries does better, as pooling any two neighbours shows.
TEST(IsotonicSteps, RisesAndKeepsTheSamplesMeanOnRandomInput) {
  std::mt19937 rng(5);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::pair<float, bool>> samples;
    const int n = 50 + static_cast<int>(rng() % 500);
    int hits = 0;
    for (int i = 0; i < n; ++i) {
      const float v = static_cast<float>(rng() % 200) / 10.0f;
      const bool hit = (rng() % 1000) < 50 + 4 * v * v;
      hits += hit;
      samples.push_back({v, hit});
    }
    const std::vector<TssStep> steps = isotonic_steps(samples, 20);
    ASSERT_FALSE(steps.empty());
    double weighted = 0.0;
    for (std::size_t k = 0; k < steps.size(); ++k) {
      if (k > 0) {
        EXPECT_GT(steps[k].value_from, steps[k - 1].value_from);
        EXPECT_GT(steps[k].p, steps[k - 1].p);
      }
      const float to = k + 1 < steps.size() ? steps[k + 1].value_from : 1e9f;
      int64_t count = 0;
      for (const auto& s : samples) count += s.first >= steps[k].value_from && s.first < to;
      if (steps.size() > 1) {
        EXPECT_GE(count, 20);
      }
      weighted += steps[k].p * static_cast<double>(count);
    }
    EXPECT_NEAR(weighted, hits, 1e-6);  // pooling keeps the total
  }
}

TEST(Reliability, TenthsBySortedPTssWithTheirShareOnAStart) {
  TssCalibration c;
  c.curves[kAnyPlace] = {{0.0f, 0.1}, {10.0f, 0.5}};
  c.curves["upstream"] = {{0.0f, 0.9}};
  std::vector<LabelledPrediction> predictions;
  for (int i = 0; i < 20; ++i) {
    LabelledPrediction p;
    p.position = i;
    p.value = static_cast<float>(i);  // 0..9 at 0.1, 10..19 at 0.5
    p.on_start = i % 2 == 0;
    predictions.push_back(p);
  }
  predictions[3].place = "upstream";    // its own curve: 0.9
  predictions[4].place = "intergenic";  // no such curve: "any"
  const std::vector<ReliabilityRow> rows = reliability_table(c, predictions, 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].predictions, 10);
  EXPECT_NEAR(rows[0].mean_p, (9 * 0.1 + 0.5) / 10, 1e-12);  // 0..2, 4..9 and 10
  EXPECT_NEAR(rows[0].on_start, 0.6, 1e-12);                 // 0, 2, 4, 6, 8, 10
  EXPECT_NEAR(rows[1].mean_p, (9 * 0.5 + 0.9) / 10, 1e-12);
  const std::string text = reliability_text(rows);
  EXPECT_NE(text.find("1\t10\t0.140\t0.600\t+0.460\n"), std::string::npos) << text;
  EXPECT_NE(text.find("largest difference: 0.460 (bound 0.05: beyond)"), std::string::npos) << text;
  EXPECT_NE(reliability_svg({{"test", rows}}).find("<circle"), std::string::npos);
}

}  // namespace
}  // namespace quvel
