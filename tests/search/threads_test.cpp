// The search split over threads gives what one thread gives: the same
// occurrences and the same candidates, in the same order, for any count.
#include <gtest/gtest.h>

#include <limits>

#include "oracle.h"

namespace quvel {
namespace {

using testing::make_sequence;
using testing::same_bits;

// Long enough for many stretches: the search splits only sequences of some
// hundred thousand positions or more.
constexpr int64_t kLength = 1'300'000;
constexpr int kThreadCounts[] = {2, 3, 5, 8, 16};

// A random model (from the small random cases) on a long sequence whose
// letters come from the first `alphabet` codes, with site entries copied
// from the sequence so that they match often.
testing::RandomCase long_case(std::mt19937_64& rng, int alphabet) {
  testing::RandomCase rc;
  do {
    rc = testing::random_case(rng, 500);
  } while (rc.model.ncoef == 0);
  std::uniform_int_distribution<int> letter(1, alphabet);
  std::vector<uint8_t> codes(kLength);
  for (auto& c : codes) c = static_cast<uint8_t>(letter(rng));
  rc.sequence = make_sequence(codes);
  rc.model.sites.clear();
  std::uniform_int_distribution<int> start(0, static_cast<int>(kLength) - 8);
  std::uniform_int_distribution<int> score(-999, 999);
  for (int s = 0; s < 40; ++s) {
    Site site;
    site.sname = "S" + std::to_string(s);
    site.sscore = score(rng);
    const int at = start(rng);
    for (int m = 0; m < 8; ++m) site.scode[m] = codes[at + m];
    rc.model.sites.push_back(site);
  }
  return rc;
}

void expect_same(const std::vector<Candidate>& got, const std::vector<Candidate>& want,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t p = 0; p < got.size(); ++p) {
    ASSERT_TRUE(got[p].idp == want[p].idp && same_bits(got[p].dfn, want[p].dfn))
        << what << " candidate " << p;
  }
}

TEST(Threads, OccurrencesAreTheSameForAnyCount) {
  std::mt19937_64 rng(71);
  for (int alphabet : {2, 4}) {
    const testing::RandomCase rc = long_case(rng, alphabet);
    const Occurrences one = findocc(rc.model, rc.sequence);
    ASSERT_GT(one.nocc(), 500) << "the case must have occurrences all along";
    const std::vector<Occurrence> want = one.all();
    for (int threads : kThreadCounts) {
      const std::string what =
          "alphabet " + std::to_string(alphabet) + ", " + std::to_string(threads) + " threads";
      Workers workers(threads);
      ASSERT_EQ(workers.threads(), threads);
      const Occurrences got = findocc(rc.model, rc.sequence, workers);
      ASSERT_EQ(got.nocc(), one.nocc()) << what;
      ASSERT_EQ(got.positions(), one.positions()) << what;
      const std::vector<Occurrence> all = got.all();
      ASSERT_EQ(all.size(), want.size()) << what;
      for (std::size_t k = 0; k < all.size(); ++k) {
        ASSERT_TRUE(all[k].npos == want[k].npos && all[k].nns == want[k].nns) << what << " " << k;
      }
    }
  }
}

TEST(Threads, CandidatesAreTheSameForAnyCount) {
  std::mt19937_64 rng(72);
  // Every window a candidate (so each stretch's first and last windows are
  // compared), and a threshold that keeps a scattering of them.
  const float thresholds[] = {-std::numeric_limits<float>::infinity(), kThreshold};
  for (int round = 0; round < 3; ++round) {
    const testing::RandomCase rc = long_case(rng, 4);
    const Profiles profiles = boxprof(rc.model, rc.sequence);
    const Occurrences occ = findocc(rc.model, rc.sequence);
    for (float threshold : thresholds) {
      const std::vector<Candidate> want =
          scanwin(rc.model, rc.sequence, profiles, occ, threshold, one_thread());
      if (threshold < kThreshold) {
        ASSERT_EQ(want.size(), static_cast<std::size_t>(kLength - 79));
      }
      for (int threads : kThreadCounts) {
        Workers workers(threads);
        expect_same(scanwin(rc.model, rc.sequence, profiles, occ, threshold, workers), want,
                    "round " + std::to_string(round) + ", threshold " + std::to_string(threshold) +
                        ", " + std::to_string(threads) + " threads");
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace quvel
