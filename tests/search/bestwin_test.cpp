// The best window of ranges against every window scored directly.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oracle.h"
#include "search/scankern.h"

namespace quvel {
namespace {

using search_detail::ScanKernels;
using search_detail::supported_kernels;

// Each range's best window from the direct value of every window: the
// highest value, the first of equal ones, NaN never; idp 0 for none.
std::vector<Candidate> direct_best(const Model& model, const Sequence& sequence,
                                   const std::vector<WindowRange>& ranges) {
  const testing::DirectProfiles sc5 = testing::direct_boxprof(model, sequence);
  const std::vector<Occurrence> occ = testing::direct_findocc(model, sequence);
  std::vector<Candidate> best(ranges.size());
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    for (int64_t i = std::max<int64_t>(ranges[r].first, 1);
         i <= std::min<int64_t>(ranges[r].last, sequence.lseq - (kWindow - 1)); ++i) {
      const WindowFeatures f = testing::direct_window(model, sc5, occ, static_cast<int32_t>(i));
      const float value = testing::direct_df(f.xf.data(), model.cdf.data(), model.ncoef);
      if (std::isnan(value)) continue;
      if (best[r].idp == 0 || value > best[r].dfn) {
        best[r] = Candidate{static_cast<int32_t>(i + kStartOffset), value};
      }
    }
  }
  return best;
}

// Ranges anywhere around the sequence: overlapping, nested, empty, past
// either end, some longer than a block of the scan.
std::vector<WindowRange> random_ranges(std::mt19937_64& rng, int64_t length, int64_t longest) {
  auto pick = [&rng](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  std::vector<WindowRange> ranges(static_cast<std::size_t>(pick(0, 12)));
  for (WindowRange& r : ranges) {
    r.first = pick(-100, length + 20);
    r.last = r.first + pick(-3, pick(0, 4) == 0 ? longest : 400);
  }
  return ranges;
}

void expect_same(const std::vector<Candidate>& got, const std::vector<Candidate>& want,
                 const std::vector<WindowRange>& ranges, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t r = 0; r < got.size(); ++r) {
    ASSERT_TRUE(got[r].idp == want[r].idp && testing::same_bits(got[r].dfn, want[r].dfn))
        << what << ", range " << ranges[r].first << ".." << ranges[r].last << ": "
        << testing::describe(got[r]) << " vs " << testing::describe(want[r]);
  }
}

// The thresholds tried first change how much is scored, never the result:
// none, far above every value, around the random models' values, far below.
const std::vector<std::vector<float>> kTries = {
    {}, {1e30f}, {0.2f, -0.5f, -3.0f}, {-1e30f}, {std::numeric_limits<float>::infinity()}};

void check(std::mt19937_64& rng, int iterations, int64_t max_length, int threads) {
  Workers workers(threads);
  for (int iteration = 0; iteration < iterations; ++iteration) {
    const testing::RandomCase rc = testing::random_case(rng, max_length);
    const std::vector<WindowRange> ranges = random_ranges(rng, rc.sequence.lseq, 5000);
    const Profiles profiles = boxprof(rc.model, rc.sequence);
    const Occurrences occ = findocc(rc.model, rc.sequence);
    const std::vector<Candidate> want = direct_best(rc.model, rc.sequence, ranges);
    for (const ScanKernels* k : supported_kernels()) {
      for (std::size_t t = 0; t < kTries.size(); ++t) {
        const std::vector<Candidate> got = search_detail::best_windows_with(
            *k, rc.model, rc.sequence, profiles, occ, ranges, kTries[t], workers);
        expect_same(got, want, ranges,
                    std::string(k->name) + " iteration " + std::to_string(iteration) + " tries " +
                        std::to_string(t));
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

TEST(BestWindows, MatchEveryWindowScoredOnRandomInputs) {
  std::mt19937_64 rng(31);
  check(rng, 400, 700, 1);
}

TEST(BestWindows, MatchAcrossBlocksAndThreads) {
  std::mt19937_64 rng(313);
  check(rng, 12, 9000, 3);
}

}  // namespace
}  // namespace quvel
