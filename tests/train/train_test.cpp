// The trainer: weights from counts, the site words, open reading frames, the
// model files read back by the loader, and byte-identical reruns.
//
// Fixtures: 16 promoters and 4 non-promoters of the aligned E. coli set,
// 8 CRP sites, and 30 kb of the MG1655 chromosome (positions 1000001-1030000).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/records.h"
#include "support/test_support.h"
#include "train/train.h"

namespace quvel {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(QUVEL_TEST_DIR) / "fixtures";

using test_support::read_file;
using test_support::TempDir;

// Counts with one pseudocount spread over the codes by the background:
// p = (n + q) / (N + 1), weight = round(scale * log2(p / q)).
TEST(LogOdds, HandCheckedAlignment) {
  const std::vector<std::string> rows = {"ACGT", "ACGA", "ACTT", "TCGT"};
  const Frequencies uniform = {0, 0.25, 0.25, 0.25, 0.25};
  const Frequencies skewed = {0, 0.4, 0.1, 0.1, 0.4};
  struct Case {
    const char* what;
    Frequencies q;
    double scale;
    std::vector<std::array<int32_t, 5>> want;  // [column][code], code 0 unused
  };
  const Case cases[] = {
      // 3 of 4 A: log2((3.25/5)/0.25) = 1.379; none: log2(0.05/0.25) = -2.322;
      // 4 of 4: log2((4.25/5)/0.25) = 1.766; 1 of 4: log2(0.25/0.25) = 0.
      {"uniform, 100 per bit",
       uniform,
       100,
       {{0, 138, -232, -232, 0},
        {0, -232, 177, -232, -232},
        {0, -232, -232, 138, 0},
        {0, 0, -232, -232, 138}}},
      // A: (3 + 0.4)/5 / 0.4 -> 0.766 bit; C absent: (0.1/5)/0.1 -> -2.322;
      // column 2 C: (4.1/5)/0.1 -> 3.036; T once: (1.4/5)/0.4 -> -0.515.
      {"skewed background, 10 per bit",
       skewed,
       10,
       {{0, 8, -23, -23, -5}, {0, -23, 30, -23, -23}, {0, -23, -23, 26, -5}, {0, -5, -23, -23, 8}}},
      // Weights past the four-column field are clamped to -999.
      {"clamped",
       uniform,
       1000,
       {{0, 1379, -999, -999, 0},
        {0, -999, 1766, -999, -999},
        {0, -999, -999, 1379, 0},
        {0, 0, -999, -999, 1379}}},
  };
  for (const Case& c : cases) {
    const auto w = log_odds(count_columns(rows), c.q, 1.0, c.scale);
    ASSERT_EQ(w.size(), 4u) << c.what;
    for (size_t j = 0; j < 4; ++j)
      for (int r = 1; r <= 4; ++r)
        EXPECT_EQ(w[j][r], c.want[j][r]) << c.what << " column " << j + 1 << " code " << r;
  }
}

TEST(SiteList, WordsComeWithTheirReverseComplementAndPositiveScores) {
  const std::vector<std::string> sites = {"AAATGTGATCTAGATCACATTT", "TTTTGTGATCTAGATCACAAAA",
                                          "AAATGTGATCGCGATCACATTT", "ATTTGTGATCTAGATCACAAAT"};
  TrainOptions opt;
  opt.max_sites = 3;
  opt.site_name = "CRP";
  const Frequencies q = {0, 0.25, 0.25, 0.25, 0.25};
  const std::vector<Site> list = site_list(sites, q, opt);
  ASSERT_FALSE(list.empty());
  ASSERT_LE(list.size(), 6u);
  std::string all;
  for (const auto& s : sites) all += s + " " + reverse_complement(s) + " ";
  for (size_t i = 0; i < list.size(); ++i) {
    const Site& s = list[i];
    EXPECT_EQ(s.sname, "CRP   ");
    ASSERT_EQ(s.sseq.size(), 8u);
    EXPECT_GT(s.sscore, 0);
    EXPECT_NE(all.find(s.sseq), std::string::npos) << s.sseq << " occurs in no site";
    for (size_t m = 0; m < 8; ++m)
      EXPECT_EQ(s.scode[m], site_code(static_cast<unsigned char>(s.sseq[m])));
  }
  // Each word is followed by its reverse complement with the same score,
  // the pairs ranked best first.
  for (size_t i = 0; i + 1 < list.size(); i += 2) {
    EXPECT_EQ(list[i + 1].sseq, reverse_complement(list[i].sseq));
    EXPECT_EQ(list[i + 1].sscore, list[i].sscore);
    if (i >= 2) {
      EXPECT_LE(list[i].sscore, list[i - 2].sscore);
    }
  }
  // The best word holds the conserved TGTGA half-site or its complement.
  EXPECT_TRUE(list[0].sseq.find("TGTGA") != std::string::npos ||
              list[0].sseq.find("TCACA") != std::string::npos)
      << list[0].sseq;
}

TEST(LongOrfs, BothStrandsFromFirstStartToStop) {
  auto seq = [](const std::string& letters) {
    Sequence s;
    append_letters(s, letters);
    return s;
  };
  struct Case {
    const char* what;
    std::string letters;
    int32_t min_length;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one frame, first ATG to the stop", "CCATGAAAATGCCCTAAGG", 9, {"ATGAAAATGCCCTAA"}},
      {"too short", "CCATGAAAATGCCCTAAGG", 16, {}},
      {"no stop: not an ORF", "ATGAAAAAAAAA", 3, {}},
      {"minus strand, sense orientation", "TTAGGGCATTTTCAT", 9, {"ATGAAAATGCCCTAA"}},
      {"two in one frame", "ATGAAATAGATGCCCTGA", 9, {"ATGAAATAG", "ATGCCCTGA"}},
  };
  for (const Case& c : cases) EXPECT_EQ(long_orfs(seq(c.letters), c.min_length), c.want) << c.what;
}

// A random ranking problem: dense columns, two one-hot groups, a few groups
// of windows and shared rows.
RankProblem random_problem(Rng& rng, int32_t groups, int32_t shared, double weight) {
  RankProblem p;
  p.dense = 3;
  p.hot_groups = 2;
  p.columns = p.dense + 4 + 3;
  auto add_row = [&](bool good) {
    for (int32_t j = 0; j < p.dense; ++j)
      p.values.push_back(rng.unit() * 2 - 1 + (good && j == 0 ? 1.5 : 0));
    p.hot.push_back(p.dense + static_cast<int32_t>(good ? 1 : rng.below(4)));
    p.hot.push_back(p.dense + 4 + static_cast<int32_t>(rng.below(3)));
  };
  for (int32_t g = 0; g < groups; ++g) {
    p.group_begin.push_back(p.rows());
    add_row(true);
    const int32_t others = 1 + static_cast<int32_t>(rng.below(6));
    for (int32_t k = 0; k < others; ++k) add_row(false);
  }
  p.shared_begin = p.rows();
  p.group_begin.push_back(p.shared_begin);
  for (int32_t k = 0; k < shared; ++k) add_row(false);
  p.shared_weight = weight;
  return p;
}

// The loss written out directly from its definition, on dense rows.
double plain_loss(const RankProblem& p, const std::vector<double>& w, double ridge) {
  auto score = [&](int32_t r) {
    double s = 0;
    for (int32_t j = 0; j < p.dense; ++j)
      s += w[static_cast<size_t>(j)] * p.values[static_cast<size_t>(r * p.dense + j)];
    for (int32_t g = 0; g < p.hot_groups; ++g)
      s += w[static_cast<size_t>(p.hot[static_cast<size_t>(r * p.hot_groups + g)])];
    return s;
  };
  double shared = 0;
  for (int32_t r = p.shared_begin; r < p.rows(); ++r) shared += std::exp(score(r));
  double loss = 0;
  for (size_t g = 0; g + 1 < p.group_begin.size(); ++g) {
    double z = p.shared_weight * shared;
    for (int32_t r = p.group_begin[g]; r < p.group_begin[g + 1]; ++r) z += std::exp(score(r));
    loss += std::log(z) - score(p.group_begin[g]);
  }
  for (double v : w) loss += 0.5 * ridge * v * v;
  return loss;
}

TEST(RankingFit, LossGradientAndMinimumAgainstThePlainDefinition) {
  struct Case {
    const char* what;
    int32_t groups, shared;
    double weight, ridge;
  };
  const Case cases[] = {
      {"groups and shared rows", 12, 20, 0.5, 0.1},
      {"no shared rows", 8, 0, 1.0, 1.0},
      {"heavy shared rows", 5, 30, 40.0, 0.01},
  };
  Rng rng(11);
  for (const Case& c : cases) {
    const RankProblem p = random_problem(rng, c.groups, c.shared, c.weight);
    std::vector<double> w(static_cast<size_t>(p.columns));
    for (double& v : w) v = rng.unit() * 2 - 1;
    std::vector<double> grad;
    const double loss = ranking_loss(p, w, c.ridge, &grad);
    EXPECT_NEAR(loss, plain_loss(p, w, c.ridge), 1e-9 * (1 + std::abs(loss))) << c.what;
    for (size_t j = 0; j < w.size(); ++j) {
      std::vector<double> up = w, down = w;
      up[j] += 1e-6;
      down[j] -= 1e-6;
      const double numeric = (plain_loss(p, up, c.ridge) - plain_loss(p, down, c.ridge)) / 2e-6;
      EXPECT_NEAR(grad[j], numeric, 1e-5 * (1 + std::abs(numeric))) << c.what << " column " << j;
    }
    // The fit is a minimum: no step along any column lowers the loss, and
    // the gradient there vanishes.
    const std::vector<double> best = fit_ranking(p, c.ridge, 50);
    const double at_best = ranking_loss(p, best, c.ridge, &grad);
    EXPECT_LT(at_best, plain_loss(p, std::vector<double>(w.size(), 0.0), c.ridge)) << c.what;
    for (size_t j = 0; j < best.size(); ++j) {
      EXPECT_NEAR(grad[j], 0.0, 1e-6) << c.what << " column " << j;
      for (double step : {-1e-3, 1e-3}) {
        std::vector<double> moved = best;
        moved[j] += step;
        EXPECT_GE(plain_loss(p, moved, c.ridge), at_best - 1e-12) << c.what << " column " << j;
      }
    }
    // The true rows carry the planted signal: dense column 0 and one-hot column 1.
    EXPECT_GT(best[0], 0.0) << c.what;
    EXPECT_GT(best[static_cast<size_t>(p.dense + 1)], best[static_cast<size_t>(p.dense)]) << c.what;
  }
}

std::string run_trainer(const TempDir& out) {
  const std::string cmd =
      std::string(QUVEL_TRAIN_BINARY) + " train" + " --promoters " +
      (kFixtures / "promoters.tsv").string() + " --sites " + (kFixtures / "sites.tsv").string() +
      " --background " + (kFixtures / "background.fa").string() + " --out " + out.path() +
      " --calibration-length 100000 --seed 7 > " + out.file("log.txt") + " 2>&1";
  const int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(out.file("log.txt"));
  return read_file(out.file("ldfb.zel")) + read_file(out.file("five.mat")) +
         read_file(out.file("bs.list"));
}

TEST(Trainer, SameInputsSameBytesAndAWorkingModel) {
  const TempDir a("quvel-train"), b("quvel-train");
  const std::string first = run_trainer(a);
  const std::string second = run_trainer(b);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, second);

  const Model m = read_model(a.path());
  EXPECT_EQ(m.ncoef, 7);
  EXPECT_EQ(m.lm[1], 9);
  EXPECT_EQ(m.lm[2], 6);
  EXPECT_GT(m.nsite(), 0);
  // The -10 box matrix learnt TATAAT in its last six columns.
  const char* const tataat = "TATAAT";
  for (int j = 0; j < 6; ++j) {
    const int code = nucleotide_code(static_cast<unsigned char>(tataat[j]));
    for (int r = 1; r <= 4; ++r)
      if (r != code) {
        EXPECT_GT(m.wm[1][code][4 + j], m.wm[1][r][4 + j]) << "column " << 4 + j;
      }
  }
  // A sequence of the training promoters scores them above random windows:
  // every promoter window gets a higher value than the median random one.
  Rng rng(3);
  Sequence random;
  append_letters(random, random_letters(rng, 20000));
  const SearchTables tables = search_tables(m, model_tables(m), random);
  std::vector<float> values;
  for (int32_t i = 1; i + 79 <= random.lseq; i += 7) {
    const WindowFeatures f = window_features(m, tables, i);
    values.push_back(df(f.xf.data(), m.cdf.data(), m.ncoef));
  }
  std::sort(values.begin(), values.end());
  const float median = values[values.size() / 2];
  const AlignedSet set = read_aligned((kFixtures / "promoters.tsv").string(), 51);
  int above = 0;
  for (const std::string& p : set.promoters) {
    Sequence s;
    append_letters(s, std::string(10, 'C') + p + std::string(13, 'C'));
    const WindowFeatures f = window_features(m, search_tables(m, model_tables(m), s), 1);
    if (df(f.xf.data(), m.cdf.data(), m.ncoef) > median) ++above;
  }
  EXPECT_GE(above, static_cast<int>(set.promoters.size()) - 1);
}

}  // namespace
}  // namespace quvel
