// Box score profiles and the box re-search, against the full direct table.
#include <gtest/gtest.h>

#include "oracle.h"
#include "search/boxprof_kern.h"

namespace quvel {
namespace {

using testing::direct_boxprof;
using testing::make_sequence;

TEST(Boxprof, MatchesDirectTableOnRandomInputs) {
  std::mt19937_64 rng(11);
  for (int iteration = 0; iteration < 3000; ++iteration) {
    const testing::RandomCase rc = testing::random_case(rng, 400);
    const Profiles profiles = boxprof(rc.model, rc.sequence);
    const testing::DirectProfiles direct = direct_boxprof(rc.model, rc.sequence);
    const int64_t lseq = rc.sequence.lseq;
    for (int k = 1; k <= 5; ++k) {
      for (int64_t i = -3; i <= lseq + 20; ++i) {
        ASSERT_EQ(profiles.sc5(k, i), direct.at(k, i))
            << "iteration " << iteration << " k " << k << " i " << i << " lseq " << lseq;
      }
    }
    // Runs of one row from an arbitrary start, across either end.
    for (int k = 1; k <= 5; ++k) {
      const int64_t run_from = std::uniform_int_distribution<int64_t>(-20, lseq + 5)(rng);
      const int run_count = std::uniform_int_distribution<int>(0, Profiles::kRunMost)(rng);
      int32_t run[Profiles::kRunMost];
      profiles.sc5_run(k, run_from, run_count, run);
      for (int x = 0; x < run_count; ++x) {
        ASSERT_EQ(run[x], direct.at(k, run_from + x))
            << "iteration " << iteration << " k " << k << " run from " << run_from << " + " << x;
      }
    }
    // Block rows from an arbitrary start, across the end of the sequence.
    const int64_t from = std::uniform_int_distribution<int64_t>(-5, lseq + 5)(rng);
    const int64_t count = std::uniform_int_distribution<int64_t>(0, 1200)(rng);
    std::vector<int32_t> rows[5];
    for (auto& r : rows) r.assign(count, 7);
    profiles.fill_rows(
        from, count,
        {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data(), rows[4].data()});
    for (int k = 1; k <= 5; ++k) {
      for (int64_t t = 0; t < count; ++t) {
        ASSERT_EQ(rows[k - 1][t], direct.at(k, from + t))
            << "iteration " << iteration << " k " << k << " position " << from + t;
      }
    }
  }
}

// Every run kernel this processor runs sums each start's table entries as
// the letters say, for every run length, group count, stride and lane, with
// letters of either case, the other IUPAC ones, the pad's '\0' and arbitrary
// bytes; the letters are held in exactly the bytes the kernel may read.
TEST(Boxprof, RunKernelsEqualDirectSumsOnRandomInputs) {
  std::mt19937_64 rng(12);
  const std::string alphabet = std::string("ACGTacgtRrUuNnYyx-") + '\0';
  std::vector<int32_t> table(3 * 4096 * 4);
  for (int32_t& entry : table) entry = std::uniform_int_distribution<int32_t>(-5000, 5000)(rng);
  for (const auto kernel : search_detail::run_sums_kernels()) {
    for (int iteration = 0; iteration < 600; ++iteration) {
      const int count = 1 + iteration % Profiles::kRunMost;
      const int groups = 1 + iteration / Profiles::kRunMost % 3;
      const int stride = iteration % 2 == 0 ? 1 : 4;
      const int lane = stride == 1 ? 0 : iteration / 7 % 4;
      std::vector<char> letters(static_cast<std::size_t>(count + 6 * groups - 1));
      for (char& c : letters) {
        c = iteration % 5 == 4
                ? static_cast<char>(rng())
                : alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
      }
      int32_t out[Profiles::kRunMost + 1];
      std::fill(std::begin(out), std::end(out), 77);
      kernel(table.data(), stride, lane, letters.data(), count, groups, out);
      for (int x = 0; x <= Profiles::kRunMost; ++x) {
        if (x >= count) {
          ASSERT_EQ(out[x], 77) << "written past the run at " << x;
          continue;
        }
        int32_t sum = 0;
        for (int g = 0; g < groups; ++g) {
          uint32_t code = 0;
          for (int m = 0; m < 6; ++m) code |= letter_bits(letters[x + 6 * g + m]) << (2 * m);
          sum += table[(static_cast<std::size_t>(g) * 4096 + code) * stride + lane];
        }
        ASSERT_EQ(out[x], sum) << "iteration " << iteration << " start " << x;
      }
    }
  }
}

TEST(Boxprof, LastScoredStartIsLseqMinusWidth) {
  struct Row {
    int lm;
    int lseq;
    int last_scored;  // sc5 is 0 after it
  };
  const Row rows[] = {{6, 10, 4}, {1, 10, 9}, {0, 10, 0}, {10, 10, 0}, {12, 10, 0}, {15, 16, 1}};
  for (const Row& row : rows) {
    Model model = testing::blank_model(row.lm, 0, 0, 0, 0);
    for (int j = 1; j <= kMaxColumns; ++j) model.wm[1][1][j] = 1;  // 1 per A
    const Sequence sequence = make_sequence(std::string(row.lseq, 'A'));
    const Profiles profiles = boxprof(model, sequence);
    for (int i = 0; i <= row.lseq + 2; ++i) {
      const int expected = i >= 1 && i <= row.last_scored ? row.lm : 0;
      EXPECT_EQ(profiles.sc5(1, i), expected)
          << "lm " << row.lm << " lseq " << row.lseq << " i " << i;
    }
  }
}

TEST(Boxprof, BoxSearchTakesLowestPositionOfBestScore) {
  // -10 box: one column, scores by letter A 5, C 9, G 9, T -3.
  Model model = testing::blank_model(1, 1, 0, 0, 0);
  const int32_t score[5] = {0, 5, 9, 9, -3};
  for (int c = 1; c <= 4; ++c) model.wm[1][c][1] = model.wm[2][c][1] = score[c];
  struct Row {
    std::string letters;  // positions 1..
    int32_t from, to;
    BoxHit expected;
  };
  const Row rows[] = {
      {"AGACGA", 1, 5, {2, 9}},         // G at 2 and C at 4 tie: 2
      {"ATTTTT", 2, 5, {2, -3}},        // all equal: the first
      {"ACGTAA", 3, 3, {3, 9}},         // one position
      {"ACGTAA", 4, 3, {4, kNoScore}},  // empty range
  };
  for (const Row& row : rows) {
    const Sequence sequence = make_sequence(row.letters);
    const Profiles profiles = boxprof(model, sequence);
    const BoxHit hit = best_box(profiles, 1, row.from, row.to);
    EXPECT_EQ(hit.pos, row.expected.pos) << row.letters << " " << row.from << ".." << row.to;
    EXPECT_EQ(hit.score, row.expected.score) << row.letters;
  }
}

TEST(Boxprof, BoxWithNoScoreAboveNoScoreIsLowestPosition) {
  // Eleven columns of -999: every placement scores -10989.
  Model model = testing::blank_model(11, 6, 0, 0, 0);
  for (int c = 1; c <= 4; ++c) {
    for (int j = 1; j <= 11; ++j) model.wm[1][c][j] = -999;
  }
  const Sequence sequence = make_sequence(std::string(200, 'C'));
  const Profiles profiles = boxprof(model, sequence);
  const PromoterBoxes boxes = promoter_boxes(profiles, 100);
  EXPECT_EQ(boxes.box10.pos, 79);
  EXPECT_EQ(boxes.box10.score, kNoScore);
  EXPECT_EQ(boxes.box35.pos, 60);  // row 2 is all 0 here: 0 > -10000 at the first position
  EXPECT_EQ(boxes.box35.score, 0);
}

TEST(Boxprof, PromoterBoxesSearchTheirRanges) {
  // A one-column -10 matrix scoring only T, a -35 one scoring only G.
  Model model = testing::blank_model(1, 1, 0, 0, 0);
  model.wm[1][4][1] = 10;
  model.wm[2][3][1] = 20;
  std::string letters(200, 'A');
  const int32_t p0 = 120;
  letters[p0 - 22 - 1] = 'T';  // just before the -10 range
  letters[p0 - 11 - 1] = 'T';  // just after it
  letters[p0 - 12 - 1] = 'T';  // its last position
  letters[p0 - 41 - 1] = 'G';
  letters[p0 - 40 - 1] = 'G';  // first position of the -35 range
  letters[p0 - 32 - 1] = 'G';
  const Sequence sequence = make_sequence(letters);
  const Profiles profiles = boxprof(model, sequence);
  const PromoterBoxes boxes = promoter_boxes(profiles, p0);
  EXPECT_EQ(boxes.box10.pos, p0 - 12);
  EXPECT_EQ(boxes.box10.score, 10);
  EXPECT_EQ(boxes.box35.pos, p0 - 40);
  EXPECT_EQ(boxes.box35.score, 20);
}

}  // namespace
}  // namespace quvel
