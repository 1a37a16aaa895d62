// The whole search in one call against the direct phases chained by hand:
// the same promoters in the same order, with the boxes and nearby sites
// worked out from the full profile table and the whole occurrence list.
#include <gtest/gtest.h>

#include <limits>

#include "oracle.h"
#include "search/pipeline.h"

namespace quvel {
namespace {

using testing::same_bits;

// The table the search should return, from the direct phases.
Predictions direct_predict(const Model& model, const Sequence& sequence,
                           const SearchSettings& settings) {
  const std::vector<Candidate> ranked = testing::direct_suppress(
      testing::direct_exchange_sort(testing::direct_scanwin(model, sequence, settings.threshold)),
      settings.min_distance);
  const testing::DirectProfiles sc5 = testing::direct_boxprof(model, sequence);
  const std::vector<Occurrence> occ = testing::direct_findocc(model, sequence);
  auto box = [&](int k, int64_t from, int64_t to) {
    PromoterBox b{static_cast<int32_t>(from), kNoScore, model.lm[k]};
    for (int64_t p = from; p <= to; ++p) {
      if (sc5.at(k, p) > b.score) b = {static_cast<int32_t>(p), sc5.at(k, p), model.lm[k]};
    }
    return b;
  };
  Predictions want;
  want.settings = settings;
  for (const Candidate& c : ranked) {
    Promoter p;
    p.rank = static_cast<int32_t>(want.promoters.size() + 1);
    p.idp = c.idp;
    p.value = c.dfn;
    p.box10 = box(1, c.idp - 21, c.idp - 12);
    p.box35 = box(2, c.idp - 40, c.idp - 32);
    p.first_site = static_cast<int64_t>(want.sites.size());
    for (const Occurrence& o : occ) {
      if (o.npos >= c.idp - 60 && o.npos <= c.idp + 20) want.sites.push_back({o.nns, o.npos});
    }
    p.site_count = static_cast<int64_t>(want.sites.size()) - p.first_site;
    want.promoters.push_back(p);
  }
  return want;
}

bool same_box(const PromoterBox& a, const PromoterBox& b) {
  return a.pos == b.pos && a.score == b.score && a.width == b.width;
}

void expect_same(const Predictions& got, const Predictions& want, const std::string& what) {
  ASSERT_TRUE(same_bits(got.settings.threshold, want.settings.threshold)) << what;
  ASSERT_EQ(got.settings.min_distance, want.settings.min_distance) << what;
  ASSERT_EQ(got.promoters.size(), want.promoters.size()) << what;
  for (std::size_t i = 0; i < got.promoters.size(); ++i) {
    const Promoter& g = got.promoters[i];
    const Promoter& w = want.promoters[i];
    ASSERT_TRUE(g.rank == w.rank && g.idp == w.idp && same_bits(g.value, w.value))
        << what << " promoter " << i << ": " << g.idp << " vs " << w.idp;
    ASSERT_TRUE(same_box(g.box10, w.box10) && same_box(g.box35, w.box35))
        << what << " boxes of promoter " << i;
    const auto gs = got.sites_of(g), ws = want.sites_of(w);
    ASSERT_EQ(gs.size(), ws.size()) << what << " sites of promoter " << i;
    for (std::size_t s = 0; s < gs.size(); ++s) {
      ASSERT_TRUE(gs[s].entry == ws[s].entry && gs[s].pos == ws[s].pos)
          << what << " site " << s << " of promoter " << i;
    }
  }
  ASSERT_EQ(got.sites.size(), want.sites.size()) << what << ": sites belonging to no promoter";
}

TEST(Pipeline, PredictsWhatTheDirectPhasesGive) {
  std::mt19937_64 rng(16);
  const SearchSettings settings_rows[] = {
      {},                                            // quvel's own
      {-std::numeric_limits<float>::infinity(), 1},  // every window, barely thinned
      {kThreshold, 0},                               // no thinning
      {-5.0f, 90},
  };
  int with_sites = 0;
  for (int iteration = 0; iteration < 150; ++iteration) {
    const testing::RandomCase rc = testing::random_case(rng, 3000);
    for (const SearchSettings& settings : settings_rows) {
      const Predictions got =
          predict(rc.model, model_tables(rc.model), rc.sequence, settings, one_thread());
      expect_same(got, direct_predict(rc.model, rc.sequence, settings),
                  "iteration " + std::to_string(iteration) + " threshold " +
                      std::to_string(settings.threshold) + " distance " +
                      std::to_string(settings.min_distance));
      if (::testing::Test::HasFatalFailure()) return;
      with_sites += got.sites.empty() ? 0 : 1;
    }
  }
  EXPECT_GT(with_sites, 100) << "the cases must list nearby sites";
}

// One model's tables, built once, serve sequence after sequence (as
// quvel-scan's records share them): each gets the table of its own search,
// for models whose scores fit the narrow scan and for models whose do not.
TEST(Pipeline, ModelTablesServeManySequences) {
  std::mt19937_64 rng(17);
  int narrow = 0, wide = 0;
  for (int iteration = 0; iteration < 60; ++iteration) {
    const testing::RandomCase rc = testing::random_case(rng, 2000);
    const ModelTables tables = model_tables(rc.model);
    (tables.narrow->empty() ? wide : narrow) += 1;
    Workers one;
    for (int s = 0; s < 4; ++s) {
      std::vector<uint8_t> codes(static_cast<std::size_t>(rng() % 3000));
      for (auto& c : codes) c = static_cast<uint8_t>(1 + rng() % (s == 3 ? 5 : 4));
      const Sequence sequence = testing::make_sequence(codes);
      const SearchSettings settings{s == 0 ? kThreshold : -5.0f, 90};
      expect_same(predict(rc.model, tables, sequence, settings, one),
                  direct_predict(rc.model, sequence, settings),
                  "iteration " + std::to_string(iteration) + " sequence " + std::to_string(s));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  EXPECT_GT(narrow, 0);
  EXPECT_GT(wide, 0);
}

// A long sequence, searched in stretches and described in parts, gives the
// table one thread gives.
TEST(Pipeline, SameTableOnAnyNumberOfThreads) {
  std::mt19937_64 rng(61);
  testing::RandomCase rc;
  do {
    rc = testing::random_case(rng, 500);
  } while (rc.model.ncoef == 0);
  constexpr int64_t kLength = 1'000'000;
  std::uniform_int_distribution<int> letter(1, 4);
  std::vector<uint8_t> codes(kLength);
  for (auto& c : codes) c = static_cast<uint8_t>(letter(rng));
  rc.sequence = testing::make_sequence(codes);
  rc.model.sites.clear();
  std::uniform_int_distribution<int> start(0, static_cast<int>(kLength) - 8);
  for (int s = 0; s < 2000; ++s) {
    Site site;
    site.sname = "S" + std::to_string(s);
    site.sscore = s;
    const int at = start(rng);
    for (int m = 0; m < 8; ++m) site.scode[m] = codes[at + m];
    rc.model.sites.push_back(site);
  }
  const SearchSettings settings{-std::numeric_limits<float>::infinity(), 100};
  const Predictions one =
      predict(rc.model, model_tables(rc.model), rc.sequence, settings, one_thread());
  ASSERT_GT(one.promoters.size(), 5000u);
  ASSERT_GT(one.sites.size(), 1000u);
  for (int threads : {2, 3, 8}) {
    Workers workers(threads);
    expect_same(predict(rc.model, model_tables(rc.model), rc.sequence, settings, workers), one,
                std::to_string(threads) + " threads");
  }
}

// The search clamps nothing, so it refuses a model the loader would not
// return before it reads any table with it.
TEST(Pipeline, RefusesModelsOutsideTheLimits) {
  const Sequence sequence = testing::make_sequence(std::string(200, 'A'));
  const struct {
    const char* what;
    void (*change)(Model&);
  } rows[] = {
      {"a 16-column matrix", [](Model& m) { m.lm[3] = 16; }},
      {"an 11-column -35 box", [](Model& m) { m.lm[2] = 11; }},
      {"eight weights",
       [](Model& m) {
         m.ncoef = 8;
         m.cdf.assign(9, 0.0f);
       }},
      {"no constant term",
       [](Model& m) {
         m.ncoef = 2;
         m.cdf.assign(2, 0.0f);
       }},
  };
  const Model good = testing::blank_model();
  const Profiles good_profiles = boxprof(good, sequence);
  for (const auto& row : rows) {
    Model model = good;
    row.change(model);
    EXPECT_THROW(predict(model, model_tables(model), sequence, {}, one_thread()),
                 std::invalid_argument)
        << row.what;
    // Profiles of another model do not let it through the scan.
    EXPECT_THROW(
        scanwin(model, sequence, good_profiles, findocc(model, sequence), kThreshold, one_thread()),
        std::invalid_argument)
        << row.what;
  }
  EXPECT_NO_THROW(predict(good, model_tables(good), sequence, {}, one_thread()));
}

}  // namespace
}  // namespace quvel
