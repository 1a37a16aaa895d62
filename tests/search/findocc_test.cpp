// Binding-site occurrences against the direct search.
#include <gtest/gtest.h>

#include "oracle.h"
#include "search/findocc_kern.h"

namespace quvel {
namespace {

using testing::make_sequence;
using testing::make_site;

// Reduces occurrences to (position, entry number) pairs, which compare with ==. The order is kept,
// so a comparison of two lists also fails when the same matches come in another order.
std::vector<std::pair<int32_t, int32_t>> pairs(const std::vector<Occurrence>& occ) {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (const Occurrence& o : occ) out.emplace_back(o.npos, o.nns);
  return out;
}

// Draws random models and sequences from a fixed seed and holds the full list, the count and 20
// ranges of each against the direct search. A failed ASSERT returns from here, so the remaining
// iterations are skipped.
void check_random_inputs(uint64_t seed, int iterations, int64_t max_length,
                         SiteListing listing = SiteListing::when_short) {
  std::mt19937_64 rng(seed);
  Workers one;
  for (int iteration = 0; iteration < iterations; ++iteration) {
    const testing::RandomCase rc = testing::random_case(rng, max_length);
    const Occurrences occ = findocc(rc.model, rc.sequence, one, listing);
    const std::vector<Occurrence> direct = testing::direct_findocc(rc.model, rc.sequence);
    ASSERT_EQ(pairs(occ.all()), pairs(direct)) << "iteration " << iteration;
    ASSERT_EQ(occ.nocc(), static_cast<int64_t>(direct.size()));
    for (int r = 0; r < 20; ++r) {
      // Ranges may start before position 1 or past the end of the sequence.
      const int32_t from = std::uniform_int_distribution<int32_t>(-10, rc.sequence.lseq + 5)(rng);
      // Both ends are inclusive: an offset of 0 is one position, and -1 or -2 is an empty range,
      // which must sum to 0 and visit nothing.
      const int32_t to = from + std::uniform_int_distribution<int32_t>(-2, 120)(rng);
      int64_t sum = 0;
      std::vector<Occurrence> in_range;
      for (const Occurrence& o : direct) {
        if (from <= o.npos && o.npos <= to) {
          // nns counts entries from 1, the vector from 0.
          sum += rc.model.sites[o.nns - 1].sscore;
          in_range.push_back(o);
        }
      }
      ASSERT_EQ(occ.score_sum(from, to), sum) << "iteration " << iteration;
      std::vector<Occurrence> visited;
      occ.for_each_in(from, to, [&](const Occurrence& o) { visited.push_back(o); });
      ASSERT_EQ(pairs(visited), pairs(in_range)) << "iteration " << iteration;
    }
  }
}

TEST(Findocc, MatchesDirectSearchOnRandomInputs) { check_random_inputs(22, 3000, 600); }

// A short sequence whose starts are not listed (a scan that only scores
// windows) answers the same, each start tested when asked.
TEST(Findocc, ShortSequenceUnlistedAnswersTheSame) {
  check_random_inputs(24, 1000, 600, SiteListing::never);
}

// Past about a million positions the matches are found when asked for, not
// listed in advance: the same occurrences, sums and ranges.
TEST(Findocc, LongSequenceTestedWhenAsked) {
  std::mt19937_64 rng(23);
  testing::RandomCase rc = testing::random_case(rng, 100);
  // The largest start is size - 9, so the eight codes copied from it stay inside the vector.
  std::uniform_int_distribution<int> letter(1, 4), start(0, (1 << 20) + 999 - 8);
  std::vector<uint8_t> codes((1 << 20) + 1000);
  for (auto& c : codes) c = static_cast<uint8_t>(letter(rng));
  rc.sequence = make_sequence(codes);
  rc.model.sites.clear();
  for (int s = 0; s < 12; ++s) {
    // The letters are placeholders, overwritten below. Scores run from -30 to 47 and all differ,
    // so a sum that takes the wrong entry shows.
    Site site = make_site("AAAAAAAA", s * 7 - 30);
    const int at = start(rng);
    for (int m = 0; m < 8; ++m) site.scode[m] = codes[at + m];
    rc.model.sites.push_back(site);
  }
  const Occurrences occ = findocc(rc.model, rc.sequence);
  const std::vector<Occurrence> direct = testing::direct_findocc(rc.model, rc.sequence);
  // Each entry is cut from the sequence and so matches at least once. More than 12 pairs means
  // chance repeats too: about 2^20 starts over 4^8 = 65536 words gives some 16 per entry.
  ASSERT_GT(direct.size(), 12u);
  ASSERT_EQ(pairs(occ.all()), pairs(direct));
  EXPECT_EQ(occ.nocc(), static_cast<int64_t>(direct.size()));
  for (const Occurrence& o : direct) {
    int64_t sum = 0;
    for (const Occurrence& p : direct) {
      // A window of 72 positions, 40 before the match to 31 after it, both ends included.
      if (o.npos - 40 <= p.npos && p.npos <= o.npos + 31) sum += rc.model.sites[p.nns - 1].sscore;
    }
    ASSERT_EQ(occ.score_sum(o.npos - 40, o.npos + 31), sum) << "around " << o.npos;
  }
}

TEST(Findocc, MatchesDirectSearchAcrossChunks) {
  // Sequences longer than the search's chunk of starts (4096).
  check_random_inputs(23, 40, 20000);
}

// Every bitmap-test kernel this processor runs gives each start's code and
// bit as the letters and the bitmap say, for every run length, with letters
// of either case, the other IUPAC ones, the pad's '\0' and arbitrary bytes;
// the letters are held in exactly the bytes the kernel may read.
TEST(Findocc, MatchKernelsEqualDirectTestOnRandomInputs) {
  std::mt19937_64 rng(25);
  const std::string alphabet = std::string("ACGTacgtRrUuNnYyx-") + '\0';
  std::vector<uint64_t> present(1 << 10);
  for (const auto kernel : search_detail::match_bits_kernels()) {
    for (int iteration = 0; iteration < 600; ++iteration) {
      const int count = 1 + iteration % search_detail::kMatchMost;
      const bool sparse = iteration % 3 == 0;
      for (uint64_t& word : present) word = sparse ? rng() & rng() & rng() : rng();
      std::vector<char> letters(static_cast<std::size_t>(count) + 7);
      for (char& c : letters) {
        c = iteration % 5 == 4
                ? static_cast<char>(rng())
                : alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
      }
      uint32_t codes[search_detail::kMatchMost];
      uint64_t bits[2] = {~uint64_t{0}, ~uint64_t{0}};
      kernel(present.data(), letters.data(), count, codes, bits);
      for (int x = 0; x < search_detail::kMatchMost; ++x) {
        const uint64_t bit = (bits[x / 64] >> (x % 64)) & 1u;
        if (x >= count) {
          ASSERT_EQ(bit, 0u) << "start past the run " << x;
          continue;
        }
        uint32_t code = 0;
        for (int m = 0; m < 8; ++m) code |= letter_bits(letters[x + m]) << (2 * m);
        ASSERT_EQ(codes[x], code) << "iteration " << iteration << " start " << x;
        ASSERT_EQ(bit, (present[code >> 6] >> (code & 63)) & 1u)
            << "iteration " << iteration << " start " << x;
      }
    }
  }
}

TEST(Findocc, EdgeCases) {
  struct Row {
    const char* what;
    std::string sequence;
    std::vector<std::string> sites;
    std::vector<std::pair<int32_t, int32_t>> expected;
  };
  const Row rows[] = {
      {"no entries", "AAAAAAAAA", {}, {}},
      {"sequence shorter than 8", "AAAAAAA", {"AAAAAAAA"}, {}},
      {"nine A's", "AAAAAAAAA", {"AAAAAAAA"}, {{1, 1}, {2, 1}}},
      {"equal entries, lower index first",
       "CAAAAAAAAG",
       {"CCCCCCCC", "AAAAAAAA", "AAAAAAAA"},
       {{2, 2}, {2, 3}}},
      {"last eight positions", "GGACGTACGT", {"ACGTACGT"}, {{3, 1}}},
      {"first seven letters at the end", "GGGACGTACG", {"ACGTACGT"}, {}},
      {"position 1", "ACGTACGTT", {"ACGTACGT", "CGTACGTT"}, {{1, 1}, {2, 2}}},
      {"overlapping matches of two entries",
       "ACACACACACAC",
       {"CACACACA", "ACACACAC"},
       {{1, 2}, {2, 1}, {3, 2}, {4, 1}, {5, 2}}},
  };
  for (const Row& row : rows) {
    Model model = testing::blank_model();
    for (const std::string& s : row.sites) model.sites.push_back(make_site(s, 10));
    const Sequence sequence = make_sequence(row.sequence);
    const Occurrences occ = findocc(model, sequence);
    EXPECT_EQ(pairs(occ.all()), row.expected) << row.what;
    EXPECT_EQ(occ.nocc(), static_cast<int64_t>(row.expected.size())) << row.what;
    EXPECT_EQ(pairs(testing::direct_findocc(model, sequence)), row.expected) << row.what;
  }
}

TEST(Findocc, EntryWithCodeOutsideOneToFourMatchesNowhere) {
  // Code 0 would equal the zero code past the end of the sequence.
  Model model = testing::blank_model();
  Site site = make_site("AAAAAAAA", 5);
  site.scode[7] = 0;
  model.sites.push_back(site);
  // The seven A's at 3 to 9 equal the entry's first seven codes, and its eighth would fall on
  // position 10, past the end.
  const Sequence sequence = make_sequence("CCAAAAAAA");
  const Occurrences occ = findocc(model, sequence);
  EXPECT_EQ(occ.nocc(), 0);
}

TEST(Findocc, CountsPairsWithoutListingThem) {
  // Every position matches 500 equal entries: the count is of pairs.
  Model model = testing::blank_model();
  for (int s = 0; s < 500; ++s) model.sites.push_back(make_site("AAAAAAAA", 1));
  // 100007 letters leave 100000 starts of eight.
  const Sequence sequence = make_sequence(std::string(100007, 'A'));
  const Occurrences occ = findocc(model, sequence);
  EXPECT_EQ(occ.nocc(), int64_t{100000} * 500);
  // Positions are listed once each, however many entries match there.
  EXPECT_EQ(occ.positions().size(), 100000u);
  EXPECT_EQ(occ.score_sum(1, 72), 72 * 500);
}

}  // namespace
}  // namespace quvel
