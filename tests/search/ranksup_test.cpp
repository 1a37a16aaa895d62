// Ranking and suppression against the exchange sort and the direct
// suppression.
#include <gtest/gtest.h>

#include "oracle.h"

namespace quvel {
namespace {

using testing::describe;
using testing::same_bits;

// ASSERT macros return only from this helper, so a caller that must stop at the first mismatch has
// to check HasFatalFailure itself.
void expect_same(const std::vector<Candidate>& got, const std::vector<Candidate>& want,
                 const std::string& what) {
  // Sizes are compared first because the loop indexes want by the positions of got.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t p = 0; p < got.size(); ++p) {
    ASSERT_TRUE(got[p].idp == want[p].idp && same_bits(got[p].dfn, want[p].dfn))
        << what << " at " << p << ": " << describe(got[p]) << " vs " << describe(want[p]);
  }
}

// Each step adds at least 1, so positions are distinct, and the optional shuffle keeps them so.
// Even 400 steps of 3000 from 1000 reach only 1,201,000, well inside int32_t.
std::vector<Candidate> random_candidates(std::mt19937_64& rng, std::size_t n) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int distinct = pick(1, 6) == 1 ? 1000000 : pick(1, 8);  // few values: many ties
  // Steps of up to 5 crowd many candidates within a distance of 300, while steps of up to 3000
  // leave most of them apart.
  const int spread = pick(0, 2) == 0 ? 5 : pick(0, 1) ? 100 : 3000;
  std::vector<Candidate> c(n);
  int32_t idp = pick(-1000, 1000);
  for (auto& x : c) {
    idp += pick(1, spread);
    x.idp = idp;
    // With distinct = 8 this draws from -3 to 7; with distinct = 1 it is always 0, so the whole
    // list ties.
    const int v = pick(-(distinct - 1) / 2, distinct - 1);
    x.dfn = v == 0 && pick(0, 1) ? -0.0f : 0.25f * static_cast<float>(v);  // -0 ties with 0
  }
  if (pick(0, 3) == 0) std::shuffle(c.begin(), c.end(), rng);  // positions in any order
  return c;
}

TEST(Ranksup, ExchangeOrderMatchesTheExchangeSort) {
  std::mt19937_64 rng(66);
  for (int iteration = 0; iteration < 6000; ++iteration) {
    const std::size_t n =
        std::uniform_int_distribution<std::size_t>(0, iteration < 5000 ? 40 : 400)(rng);
    const std::vector<Candidate> c = random_candidates(rng, n);
    const std::vector<Candidate> sorted = testing::direct_exchange_sort(c);
    expect_same(exchange_order(c), sorted, "iteration " + std::to_string(iteration));
    for (int32_t d : {300, 1, 7, 0}) {
      expect_same(ranksup(c, d), testing::direct_suppress(sorted, d),
                  "iteration " + std::to_string(iteration) + " d " + std::to_string(d));
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(Ranksup, WorstOrders) {
  // Ascending values, long runs of equal values, alternating ties.
  const std::size_t n = 3000;
  std::vector<std::vector<Candidate>> lists(4, std::vector<Candidate>(n));
  for (std::size_t p = 0; p < n; ++p) {
    const int32_t idp = static_cast<int32_t>(61 + 7 * p);
    lists[0][p] = {idp, static_cast<float>(p)};
    lists[1][p] = {idp, static_cast<float>(p / 500)};
    lists[2][p] = {idp, static_cast<float>(p % 2)};
    lists[3][p] = {idp, static_cast<float>((p % 3) * (p / 1000))};
  }
  for (std::size_t l = 0; l < lists.size(); ++l) {
    const std::vector<Candidate> sorted = testing::direct_exchange_sort(lists[l]);
    expect_same(exchange_order(lists[l]), sorted, "list " + std::to_string(l));
    expect_same(ranksup(lists[l]), testing::direct_suppress(sorted, 300),
                "list " + std::to_string(l));
  }
}

TEST(Ranksup, Examples) {
  struct Row {
    const char* what;
    std::vector<Candidate> input;
    std::vector<Candidate> expected;
  };
  const Row rows[] = {
      {"none", {}, {}},
      {"one", {{500, 0.3f}}, {{500, 0.3f}}},
      {"ties change order",
       {{1000, 0.5f}, {2000, 0.7f}, {3000, 0.7f}, {4000, 0.9f}},
       {{4000, 0.9f}, {3000, 0.7f}, {2000, 0.7f}, {1000, 0.5f}}},
      {"chain", {{1250, 0.8f}, {1000, 0.9f}, {1500, 0.7f}}, {{1000, 0.9f}, {1500, 0.7f}}},
      {"300 apart", {{1000, 0.5f}, {1300, 0.9f}}, {{1300, 0.9f}, {1000, 0.5f}}},
      {"299 apart", {{1000, 0.5f}, {1299, 0.9f}}, {{1299, 0.9f}}},
      {"299 apart, equal values: the first after sorting",
       {{1000, 0.5f}, {1299, 0.5f}},
       {{1000, 0.5f}}},
  };
  for (const Row& row : rows) {
    expect_same(ranksup(row.input), row.expected, row.what);
    expect_same(testing::direct_suppress(testing::direct_exchange_sort(row.input), 300),
                row.expected, std::string("oracle: ") + row.what);
  }
}

}  // namespace
}  // namespace quvel
