// Window features, the discriminant and the window scan against the direct
// per-window computation.
#include <cmath>

#include <gtest/gtest.h>

#include "oracle.h"

namespace quvel {
namespace {

using testing::describe;
using testing::make_sequence;
using testing::make_site;
using testing::same_bits;

void expect_same_candidates(const std::vector<Candidate>& got, const std::vector<Candidate>& want,
                            const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t p = 0; p < got.size(); ++p) {
    ASSERT_TRUE(got[p].idp == want[p].idp && same_bits(got[p].dfn, want[p].dfn))
        << what << " candidate " << p << ": " << describe(got[p]) << " vs " << describe(want[p]);
  }
}

void check_case(const testing::RandomCase& rc, const std::string& what, bool all_windows) {
  const Profiles profiles = boxprof(rc.model, rc.sequence);
  const Occurrences occ = findocc(rc.model, rc.sequence);
  if (all_windows) {
    const testing::DirectProfiles sc5 = testing::direct_boxprof(rc.model, rc.sequence);
    const std::vector<Occurrence> direct_occ = testing::direct_findocc(rc.model, rc.sequence);
    for (int32_t i = 1; i <= rc.sequence.lseq - 79; ++i) {
      const WindowFeatures got = window_features(rc.model, profiles, occ, i);
      const WindowFeatures want = testing::direct_window(rc.model, sc5, direct_occ, i);
      ASSERT_EQ(got.ip10, want.ip10) << what << " window " << i;
      ASSERT_EQ(got.ip35, want.ip35) << what << " window " << i;
      for (int k = 0; k < 7; ++k) {
        ASSERT_TRUE(same_bits(got.xf[k], want.xf[k])) << what << " window " << i << " xf(" << k + 1
                                                      << ") " << got.xf[k] << " vs " << want.xf[k];
      }
      ASSERT_TRUE(
          same_bits(df(got.xf.data(), rc.model.cdf.data(), rc.model.ncoef),
                    testing::direct_df(want.xf.data(), rc.model.cdf.data(), rc.model.ncoef)));
    }
  }
  expect_same_candidates(scanwin(rc.model, rc.sequence, profiles, occ, kThreshold, one_thread()),
                         testing::direct_scanwin(rc.model, rc.sequence), what);
}

TEST(Scanwin, MatchesDirectScanOnRandomInputs) {
  std::mt19937_64 rng(33);
  for (int iteration = 0; iteration < 2500; ++iteration) {
    check_case(testing::random_case(rng, 500), "iteration " + std::to_string(iteration), true);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(Scanwin, MatchesDirectScanAcrossBlocks) {
  std::mt19937_64 rng(44);
  for (int iteration = 0; iteration < 40; ++iteration) {
    testing::RandomCase rc = testing::random_case(rng, 9000);
    check_case(rc, "long iteration " + std::to_string(iteration), false);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(Scanwin, ValuesAtAndJustBelowThreshold) {
  struct Row {
    int lseq;
    float constant;
    std::vector<int32_t> idp;
  };
  const float below = std::nextafter(kThreshold, 0.0f);
  const Row rows[] = {
      {79, kThreshold, {}},           {80, kThreshold, {61}}, {80, below, {}},
      {82, kThreshold, {61, 62, 63}}, {82, below, {}},        {0, kThreshold, {}},
  };
  for (const Row& row : rows) {
    Model model = testing::blank_model();
    model.cdf = {row.constant};
    const Sequence sequence = make_sequence(std::string(row.lseq, 'G'));
    const std::vector<Candidate> got = scanwin(model, sequence, boxprof(model, sequence),
                                               findocc(model, sequence), kThreshold, one_thread());
    std::vector<int32_t> idp;
    for (const Candidate& c : got) {
      idp.push_back(c.idp);
      EXPECT_TRUE(same_bits(c.dfn, row.constant));
    }
    EXPECT_EQ(idp, row.idp) << "lseq " << row.lseq << " constant " << row.constant;
  }
}

TEST(Scanwin, CandidateThatOnlyTheExtendedSumReaches) {
  // xf(1) = xf(2) = 2^10 (zero weights, position tables 1024). The value is
  // 0.2f + 2^40 - 2^40: the extended sum keeps 0.2f to 2^-23 and rounds up
  // to 3 units above thr, a double sum would fall to 0.19995.
  Model model = testing::blank_model();
  model.tb10.fill(1024);
  model.tb35.fill(1024);
  model.ncoef = 2;
  model.cdf = {0x1p30f, -0x1p30f, kThreshold};
  const Sequence sequence = make_sequence(std::string(80, 'A'));
  const std::vector<Candidate> got = scanwin(model, sequence, boxprof(model, sequence),
                                             findocc(model, sequence), kThreshold, one_thread());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].idp, 61);
  EXPECT_EQ(got[0].dfn, 13421776 * 0x1p-26f);
  expect_same_candidates(got, testing::direct_scanwin(model, sequence), "extended sum");
}

TEST(Scanwin, SitesCountWhenTheyStartInTheFirst72Positions) {
  // Window 1 alone (lseq 80); one site placed at offset `at`.
  struct Row {
    int32_t at;
    float xf7;
  };
  const Row rows[] = {{1, 25}, {71, 25}, {72, 25}, {73, 0}};  // positions i, i+70, i+71, i+72
  for (const Row& row : rows) {
    Model model = testing::blank_model();
    model.sites.push_back(make_site("ACGTTGCA", 25));
    std::string letters(80, 'C');
    letters.replace(row.at - 1, 8, "ACGTTGCA");
    letters.resize(80, 'C');
    const Sequence sequence = make_sequence(letters);
    const Profiles profiles = boxprof(model, sequence);
    const Occurrences occ = findocc(model, sequence);
    EXPECT_EQ(window_features(model, profiles, occ, 1).xf[6], row.xf7) << "site at " << row.at;
    // Weight only the site feature: the window is a candidate exactly when it counts.
    model.ncoef = 7;
    model.cdf = {0, 0, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(scanwin(model, sequence, profiles, occ, kThreshold, one_thread()).size(),
              row.xf7 > 0 ? 1u : 0u);
  }
}

TEST(Scanwin, SiteSumsAroundThirtyTwoBits) {
  // Two sites 40 letters apart, so windows hold neither, one or both; every
  // window a candidate whose value is its site sum. The block's summed
  // |score| decides whether its sums are formed in 32 or 64 bits.
  struct Row {
    int32_t first, second;
  };
  const int32_t most = INT32_MAX;
  const Row rows[] = {
      {1 << 30, (1 << 30) - 1},  // 2^31 - 1 at most: 32 bits, the sum rounds to 2^31
      {1 << 30, 1 << 30},        // 2^31: 64 bits
      {most, most},
      {-most, -most},
      {most, -most},
      {-(1 << 30), -(1 << 30)},
      {most, 0},
  };
  for (const Row& row : rows) {
    Model model = testing::blank_model();
    model.sites.push_back(make_site("ACGTACGT", row.first, "ONE"));
    model.sites.push_back(make_site("TTGACAAT", row.second, "TWO"));
    model.ncoef = 7;
    model.cdf = {0, 0, 0, 0, 0, 0, 1, 0};
    std::string letters(300, 'C');
    letters.replace(100, 8, "ACGTACGT");
    letters.replace(140, 8, "TTGACAAT");
    const Sequence sequence = make_sequence(letters);
    const std::vector<Candidate> got = scanwin(model, sequence, boxprof(model, sequence),
                                               findocc(model, sequence), -INFINITY, one_thread());
    const std::string what =
        "scores " + std::to_string(row.first) + ", " + std::to_string(row.second);
    expect_same_candidates(got, testing::direct_scanwin(model, sequence, -INFINITY), what);
    ASSERT_EQ(got.size(), 221u) << what;
    // Window 80 (positions 80 .. 159) holds both starts, 101 and 141.
    EXPECT_TRUE(same_bits(got[79].dfn, static_cast<float>(int64_t{row.first} + row.second)))
        << what;
  }
}

TEST(Scanwin, SiteSumsDecideOverManyGroups) {
  // Only the site feature weighs, sites lie scattered over a few thousand
  // letters, and the constant puts one window's sum right at the threshold:
  // whether a window is a candidate turns on which starts it holds, at
  // every place a start can take within a group of windows.
  std::mt19937_64 rng(66);
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iteration = 0; iteration < 60; ++iteration) {
    Model model = testing::blank_model();
    model.sites.push_back(make_site("ACGTTGCA", pick(-300, 300), "ONE"));
    model.sites.push_back(make_site("TTGACAGG", pick(-300, 300), "TWO"));
    std::string letters(pick(1000, 5000), 'C');
    for (int k = pick(1, 40); k > 0; --k) {
      letters.replace(pick(0, static_cast<int>(letters.size()) - 8), 8,
                      pick(0, 1) ? "ACGTTGCA" : "TTGACAGG");
    }
    const Sequence sequence = make_sequence(letters);
    const testing::DirectProfiles sc5 = testing::direct_boxprof(model, sequence);
    const std::vector<Occurrence> occ = testing::direct_findocc(model, sequence);
    const int32_t at = pick(1, sequence.lseq - 79);
    const float sum = testing::direct_window(model, sc5, occ, at).xf[6];
    model.ncoef = 7;
    model.cdf = {0, 0, 0, 0, 0, 0, 1, kThreshold - sum};
    expect_same_candidates(scanwin(model, sequence, boxprof(model, sequence),
                                   findocc(model, sequence), kThreshold, one_thread()),
                           testing::direct_scanwin(model, sequence),
                           "iteration " + std::to_string(iteration));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(Scanwin, EqualBoxScoresGoToTheLowestPosition) {
  // One-column boxes scoring T: every T in a range ties.
  Model model = testing::blank_model(1, 1, 1, 1, 1);
  model.wm[1][4][1] = 7;
  model.wm[2][4][1] = 3;
  for (int j = 1; j <= kTableSize; ++j) model.tb10[j] = j * 100, model.tb35[j] = j * 1000;
  std::string letters(80, 'A');
  for (int p : {42, 45, 49}) letters[p - 1] = 'T';  // -10 range 40..49
  for (int p : {23, 29}) letters[p - 1] = 'T';      // -35 range 21..29
  const Sequence sequence = make_sequence(letters);
  const Profiles profiles = boxprof(model, sequence);
  const WindowFeatures f = window_features(model, profiles, findocc(model, sequence), 1);
  EXPECT_EQ(f.ip10, 42);
  EXPECT_EQ(f.ip35, 23);
  EXPECT_EQ(f.xf[0], 7 + 42 * 100);
  EXPECT_EQ(f.xf[1], 3 + 23 * 1000);
}

TEST(Scanwin, PositionTableEntriesAtTheEndsOfTheirRanges) {
  // One-column boxes: T scores 10 as -10 box, G 10 as -35 box, in the single
  // window of 80 letters. Only one feature weighs, and only the table entry
  // that the box placement reaches lifts the value over the threshold.
  struct Row {
    int table;     // 1 tb10 (xf(1)), 2 tb35 (xf(2)), 6 tbsp (xf(6))
    int p10, p35;  // box positions
    int index;     // the entry reached
    float value;
  };
  const Row rows[] = {
      {1, 40, 25, 40, 0.5f}, {1, 49, 25, 49, 0.5f}, {2, 45, 21, 21, 0.5f}, {2, 45, 29, 29, 0.5f},
      {6, 40, 29, 10, 0.5f}, {6, 49, 21, 27, 0.5f}, {6, 45, 25, 19, 0.5f},
  };
  for (const Row& row : rows) {
    Model model = testing::blank_model(1, 1, 0, 0, 0);
    model.wm[1][4][1] = 10;
    model.wm[2][3][1] = 10;
    auto& table = row.table == 1 ? model.tb10 : row.table == 2 ? model.tb35 : model.tbsp;
    table.fill(-100);
    table[row.index] = 500;
    model.ncoef = row.table;
    model.cdf.assign(row.table + 1, 0.0f);
    model.cdf[row.table - 1] = 1;
    model.cdf[row.table] = row.table == 6 ? -499.5f : -509.5f;
    std::string letters(80, 'A');
    letters[row.p10 - 1] = 'T';
    letters[row.p35 - 1] = 'G';
    const Sequence sequence = make_sequence(letters);
    const std::vector<Candidate> got = scanwin(model, sequence, boxprof(model, sequence),
                                               findocc(model, sequence), kThreshold, one_thread());
    ASSERT_EQ(got.size(), 1u) << "table " << row.table << " index " << row.index;
    EXPECT_EQ(got[0].idp, 61);
    EXPECT_EQ(got[0].dfn, row.value);
  }
}

TEST(Scanwin, RangesWithoutScoreAboveNoScore) {
  // lm(1) = 11 of -999 and the other rows -999 per column: no -10 box scores
  // above -10000 (lowest position), upstream/downstream/spacer give -10000.
  Model model = testing::blank_model(11, 1, 15, 15, 15);
  for (int k = 1; k <= 5; ++k) {
    for (int c = 1; c <= 4; ++c) {
      for (int j = 1; j <= kMaxColumns; ++j) model.wm[k][c][j] = k == 2 ? 5 : -999;
    }
  }
  const Sequence sequence = make_sequence(std::string(100, 'T'));
  const Profiles profiles = boxprof(model, sequence);
  const Occurrences occ = findocc(model, sequence);
  for (int32_t i = 1; i <= 21; ++i) {
    const WindowFeatures f = window_features(model, profiles, occ, i);
    EXPECT_EQ(f.ip10, i + 39);
    EXPECT_EQ(f.xf[0], kNoScore);  // tb10 0
    EXPECT_EQ(f.ip35, i + 20);
    EXPECT_EQ(f.xf[2], kNoScore);
    EXPECT_EQ(f.xf[3], kNoScore);
    EXPECT_EQ(f.xf[4], kNoScore);
  }
  model.ncoef = 7;
  model.cdf = {1, 0, 1, 1, 1, 0, 0, 40000.5f};  // -40000 + 40000.5 >= thr
  const std::vector<Candidate> got =
      scanwin(model, sequence, profiles, occ, kThreshold, one_thread());
  expect_same_candidates(got, testing::direct_scanwin(model, sequence), "no scores");
  EXPECT_EQ(got.size(), 21u);
}

TEST(Scanwin, DiscriminantSumsInExtendedPrecision) {
  // Constant 1, then + 2^e, then - 2^e: a 64-bit significand keeps the 1 up
  // to e = 63 (double would lose it from e = 53) and loses it at e = 64.
  struct Row {
    float big;
    float expected;
  };
  const Row rows[] = {{0x1p52f, 1.0f}, {0x1p60f, 1.0f}, {0x1p63f, 1.0f}, {0x1p64f, 0.0f}};
  const float features[2] = {1.0f, 1.0f};
  for (const Row& row : rows) {
    const float coefficients[3] = {row.big, -row.big, 1.0f};
    EXPECT_EQ(df(features, coefficients, 2), row.expected) << row.big;
  }
  // Products are exact before the sum: 3 * (1 + 2^-23) - 3 = 3 * 2^-23.
  const float f3[2] = {3.0f, -3.0f};
  const float c3[3] = {1.0f + 0x1p-23f, 1.0f, 0.0f};
  EXPECT_EQ(df(f3, c3, 2), 3 * 0x1p-23f);
  const float c0[1] = {0.2f};
  EXPECT_TRUE(same_bits(df(f3, c0, 0), 0.2f));
}

TEST(Scanwin, ThresholdParameter) {
  std::mt19937_64 rng(55);
  for (int iteration = 0; iteration < 200; ++iteration) {
    const testing::RandomCase rc = testing::random_case(rng, 400);
    const Profiles profiles = boxprof(rc.model, rc.sequence);
    const Occurrences occ = findocc(rc.model, rc.sequence);
    for (float threshold : {-INFINITY, -1.0f, 0.0f, 1e6f, INFINITY}) {
      expect_same_candidates(scanwin(rc.model, rc.sequence, profiles, occ, threshold, one_thread()),
                             testing::direct_scanwin(rc.model, rc.sequence, threshold),
                             "threshold " + std::to_string(threshold));
    }
    EXPECT_TRUE(scanwin(rc.model, rc.sequence, profiles, occ, NAN, one_thread()).empty());
  }
  // Every window across several blocks.
  for (int iteration = 0; iteration < 12; ++iteration) {
    const testing::RandomCase rc = testing::random_case(rng, 7000);
    const Profiles profiles = boxprof(rc.model, rc.sequence);
    const Occurrences occ = findocc(rc.model, rc.sequence);
    expect_same_candidates(scanwin(rc.model, rc.sequence, profiles, occ, -INFINITY, one_thread()),
                           testing::direct_scanwin(rc.model, rc.sequence, -INFINITY),
                           "long, threshold -inf, iteration " + std::to_string(iteration));
  }
}

}  // namespace
}  // namespace quvel
