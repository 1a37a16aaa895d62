// Training from a map of starts: boxes planted at known starts of a
// synthetic genome are found again, at their places; the windows keep to
// their half and to the rules for close starts, record ends and other
// letters.
#include "train/tss_train.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search/geometry.h"
#include "search/pipeline.h"
#include "train/train.h"
#include "train/tss_eval.h"

namespace quvel {
namespace {

// The letter of the most weight in each column of matrix k.
std::string consensus(const Model& m, int k) {
  std::string s;
  for (int32_t j = 1; j <= m.lm[k]; ++j) {
    int best = 1;
    for (int r = 2; r <= 4; ++r)
      if (m.wm[k][r][j] > m.wm[k][best][j]) best = r;
    s.push_back("?ACGT"[best]);
  }
  return s;
}

// A random genome of 60% G+C with promoters planted at known starts, on
// both strands: a -35 box and a -10 box, neither of them E. coli's, each
// letter kept with probability 0.85, at spacers of 15 to 18 letters and
// with the -10 box 11 to 13 letters before the start.
struct Planted {
  std::vector<GenomeRecord> genome;
  TssMap map;
  std::vector<int32_t> core10;  // window offset (0-based) of each promoter's -10 box
};

constexpr char kBox35[] = "GACTCA";
constexpr char kBox10[] = "TAAGCT";

Planted planted_genome(int32_t promoters) {
  Rng rng(20240517);
  const Frequencies q = {0, 0.2, 0.3, 0.3, 0.2};
  Planted p;
  const int64_t spacing = 1200;
  std::string letters = random_letters(rng, spacing * (promoters + 1), q);
  p.map.records.resize(1);
  auto noisy = [&](const char* box) {
    std::string s = box;
    for (char& c : s)
      if (rng.unit() > 0.85) c = "ACGT"[rng.below(4)];
    return s;
  };
  for (int32_t i = 0; i < promoters; ++i) {
    const bool minus = i % 2 == 1;
    const int64_t start = spacing * (i + 1);
    std::string window = random_letters(rng, kWindow, q);
    const int32_t core = kStartOffset - 11 - static_cast<int32_t>(rng.below(3));
    const int32_t spacer = 15 + static_cast<int32_t>(rng.below(4));
    window.replace(static_cast<size_t>(core), 6, noisy(kBox10));
    window.replace(static_cast<size_t>(core - spacer - 6), 6, noisy(kBox35));
    if (minus) {
      letters.replace(static_cast<size_t>(start - 1 - (kWindow - kStartOffset - 1)), kWindow,
                      reverse_complement(window));
      p.map.records[0].minus.push_back(start);
    } else {
      letters.replace(static_cast<size_t>(start - 1 - kStartOffset), kWindow, window);
      p.map.records[0].plus.push_back(start);
    }
    p.core10.push_back(core);
  }
  p.genome.push_back({"synthetic", letters});
  return p;
}

TEST(MapTraining, FindsPlantedBoxesAndTheirPlaces) {
  const Planted p = planted_genome(300);
  const TssTrainingSet set = tss_training_set(p.genome, p.map, Half::whole, TssWindowRules{});
  ASSERT_EQ(set.aligned.promoters.size(), 300u);
  const BoxSeeds seeds = find_box_seeds(set.aligned.promoters, set.background, 1);
  EXPECT_EQ(seeds.box10, std::string("NNN") + kBox10);
  EXPECT_EQ(seeds.box35, kBox35);

  TrainOptions opt = tss_train_options(TrainOptions{}, false, false);
  opt.seed10 = seeds.box10;
  opt.seed35 = seeds.box35;
  opt.rank_contexts = 2;
  opt.calibration_length = 200000;
  opt.genomic_negatives = opt.random_negatives = 3000;
  opt.pool_random_length = 200000;
  opt.rank_random_length = 50000;
  TrainInputs in;
  in.aligned = set.aligned;
  in.background = &set.background;
  in.contexts = set.contexts;
  const Model m = train_model(in, opt, nullptr);
  EXPECT_EQ(consensus(m, 1).substr(3), kBox10);
  EXPECT_EQ(consensus(m, 2), kBox35);
  EXPECT_TRUE(m.sites.empty());

  // The model's -10 box in each training window where it was planted (the
  // windows come in the direction of transcription: plus starts ascending,
  // then minus starts descending).
  std::string letters;
  for (const std::string& w : set.aligned.promoters) letters += w;
  Sequence packed;
  append_letters(packed, letters);
  const SearchTables tables = search_tables(m, model_tables(m), packed);
  std::vector<int32_t> want;
  for (size_t i = 0; i < p.core10.size(); i += 2) want.push_back(p.core10[i]);
  for (size_t i = p.core10.size() - 1; i < p.core10.size(); i -= 2) want.push_back(p.core10[i]);
  int32_t placed = 0;
  for (size_t w = 0; w < want.size(); ++w) {
    const int32_t start = 1 + kWindow * static_cast<int32_t>(w);
    const WindowFeatures f = window_features(m, tables, start);
    placed += f.ip10 - start + 3 == want[w];  // the box's core follows three open columns
  }
  EXPECT_GE(placed, 270) << "of 300 windows";
}

TEST(MapTraining, WindowsKeepToTheirHalfAndTheRules) {
  Rng rng(99);
  const int64_t length = 40001;  // the first half ends at 20000
  std::vector<GenomeRecord> genome{{"r", random_letters(rng, length)}};
  genome[0].letters[29950 - 1] = 'N';  // in the window of the plus start at 30000 alone
  TssMap map;
  map.records.resize(1);
  for (int64_t p = 1000; p <= 39000; p += 1000)
    map.records[0].plus.push_back(p), map.records[0].minus.push_back(p + 7);
  map.records[0].plus.push_back(1010);  // 10 after a kept start: too close
  map.records[0].plus.push_back(
      20010);  // second half; its window crosses the middle (as 20000's and 20007's do)
  map.records[0].minus.push_back(39990);  // its window runs past the record's end
  for (auto* v : {&map.records[0].plus, &map.records[0].minus}) std::sort(v->begin(), v->end());

  const std::string& all = genome[0].letters;
  for (const Half half : {Half::first, Half::second}) {
    const TssTrainingSet set = tss_training_set(genome, map, half, TssWindowRules{});
    const bool first = half == Half::first;
    EXPECT_EQ(set.in_half, first ? 40 : 41) << first;
    EXPECT_EQ(set.close, first ? 1 : 0);
    EXPECT_EQ(set.near_end, first ? 1 : 3);
    EXPECT_EQ(set.not_acgt, first ? 0 : 1);
    EXPECT_EQ(static_cast<int64_t>(set.aligned.promoters.size()), first ? 38 : 37);
    EXPECT_EQ(set.background.lseq, 20000);  // the second half's 20001 letters less the N
    // Every window lies in the half, on one strand or the other.
    for (const std::string& w : set.aligned.promoters) {
      size_t at = all.find(w);
      if (at == std::string::npos) at = all.find(reverse_complement(w));
      ASSERT_NE(at, std::string::npos);
      const int64_t from = static_cast<int64_t>(at) + 1, to = from + kWindow - 1;
      EXPECT_TRUE(span_in_half(from, to, length, half)) << from << ".." << to;
    }
    for (const std::string& c : set.contexts) {
      size_t at = all.find(c);
      if (at == std::string::npos) at = all.find(reverse_complement(c));
      ASSERT_NE(at, std::string::npos);
      EXPECT_TRUE(span_in_half(static_cast<int64_t>(at) + 1, static_cast<int64_t>(at + c.size()),
                               length, half));
    }
  }
  // A plus window reads the 60 letters before its start, the start and 19 after.
  const TssTrainingSet whole = tss_training_set(genome, map, Half::whole, TssWindowRules{});
  EXPECT_EQ(whole.aligned.promoters.front(), all.substr(1000 - 61, kWindow));
  EXPECT_EQ(whole.aligned.promoters.front()[kTssStartColumn - 1], all[1000 - 1]);
}

// The evaluation by halves on the planted genome: the model trained on one
// half finds the other half's planted starts, the E. coli model and a peer
// that starts from E. coli's boxes find few; the intervals hold their
// figures and the paired differences are those of the figures.
TEST(MapEvaluation, TrainedOnOneHalfFindsTheOthersPlantedStarts) {
  const Planted p = planted_genome(300);
  std::vector<GeneStart> genes;
  for (size_t i = 0; i < p.map.records[0].plus.size(); ++i)
    genes.push_back({"synthetic", p.map.records[0].plus[i] + 40, false});
  for (size_t i = 0; i < p.map.records[0].minus.size(); ++i)
    genes.push_back({"synthetic", p.map.records[0].minus[i] - 40, true});
  TrainOptions opt;
  opt.rank_contexts = 2;
  opt.calibration_length = 200000;
  opt.genomic_negatives = opt.random_negatives = 3000;
  opt.pool_random_length = 200000;
  opt.rank_random_length = 50000;
  opt = tss_train_options(opt, false, false);
  TssEvalOptions o;
  o.threads = 4;
  o.bootstrap = 200;
  const TssEvaluation e =
      evaluate_tss(p.genome, p.map, genes, read_model(QUVEL_SOURCE_DIR "/data"), opt, o);
  EXPECT_EQ(e.starts, 300);
  EXPECT_EQ(e.genes_with_start, 300);
  for (size_t f = 0; f < 2; ++f) EXPECT_EQ(e.boxes10[f], std::string("NNN") + kBox10) << f;
  const size_t loose = 2;  // 3 predictions per 10 kb
  EXPECT_GT(e.recall[loose][0].value(), 0.6);
  EXPECT_LT(e.recall[loose][1].value(), 0.2);
  EXPECT_GT(e.gene_hit[0].value(), 0.6);
  EXPECT_GT(e.precision[loose][0].value(), 0.5);
  for (size_t l = 0; l < 3; ++l)
    for (int m = 0; m < kModels; ++m) {
      const Share& r = e.recall[l][m];
      EXPECT_EQ(r.den, 300);
      EXPECT_LE(r.low, r.value());
      EXPECT_GE(r.high, r.value());
    }
  for (size_t k = 0; k < kPairs.size(); ++k)
    EXPECT_DOUBLE_EQ(e.recall_diff[loose][k].num, e.recall[loose][kPairs[k].first].value() -
                                                      e.recall[loose][kPairs[k].second].value());
  EXPECT_GT(e.recall_diff[loose][0].low, 0) << "trained - shipped";
  // The same report for any number of threads.
  TssEvalOptions one = o;
  one.threads = 1;
  EXPECT_EQ(tss_evaluation_report(evaluate_tss(p.genome, p.map, genes,
                                               read_model(QUVEL_SOURCE_DIR "/data"), opt, one),
                                  one),
            tss_evaluation_report(e, o));
}

}  // namespace
}  // namespace quvel
