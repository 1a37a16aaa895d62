// fp_per_10kb: the null it is read from, and its calibration on fresh
// random sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "helpers.h"
#include "records/records.h"
#include "scan/significance.h"

namespace quvel::scan {
namespace {

const std::string kShippedModel = std::string(QUVEL_SOURCE_DIR) + "/data";

Model load(const std::string& dir) {
  const Model model = read_model(dir);
  check_model(model, dir);
  return model;
}

// i.i.d. letters from a generator of its own, not the null's.
std::string fresh_letters(std::mt19937_64& rng, int gc, std::size_t n) {
  std::string s(n, 'A');
  for (char& c : s) {
    const int r = static_cast<int>(rng() % 200);
    c = r < gc ? 'C' : r < 2 * gc ? 'G' : r < 100 + gc ? 'A' : 'T';
  }
  return s;
}

TEST(RandomLetters, AreSeededAndHaveTheCompositionOfTheirClass) {
  EXPECT_EQ(random_letters(40, 7, 1000), random_letters(40, 7, 1000));
  EXPECT_NE(random_letters(40, 7, 1000), random_letters(40, 8, 1000));
  EXPECT_EQ(random_letters(40, 7, 999), random_letters(40, 7, 1000).substr(0, 999));
  for (int gc : {0, 30, 71, 100}) {
    const std::string s = random_letters(gc, 1, 400'000);
    std::map<char, double> share;
    for (char c : s) share[c] += 1.0 / static_cast<double>(s.size());
    EXPECT_EQ(share.size(), gc == 0 || gc == 100 ? 2u : 4u) << gc;
    EXPECT_NEAR(share['C'], gc / 200.0, 0.003) << gc;
    EXPECT_NEAR(share['G'], gc / 200.0, 0.003) << gc;
    EXPECT_NEAR(share['A'], (100 - gc) / 200.0, 0.003) << gc;
    EXPECT_NEAR(share['T'], (100 - gc) / 200.0, 0.003) << gc;
  }
}

TEST(TailCount, CountsUpToTheTailAndFitsAnExponentialBeyond) {
  std::vector<float> values;
  for (int v = 200; v >= 1; --v) values.push_back(static_cast<float>(v));
  std::swap(values[3], values[150]);  // any order
  const TailCount count(values, 0.5f);
  // The 50th largest is 151; the 49 above it exceed it by 25 on average.
  const struct {
    float v;
    double expected;
  } rows[] = {
      {0.2f, 200},  // below the floor: what the sample holds
      {0.5f, 200},
      {1.0f, 200},
      {1.5f, 199},
      {100.0f, 101},
      {150.5f, 50},
      {151.0f, 50},
      {176.0f, 50 * std::exp(-1.0)},
      {251.0f, 50 * std::exp(-4.0)},
  };
  for (const auto& row : rows) EXPECT_NEAR(count.at_least(row.v), row.expected, 1e-9) << row.v;

  // Fewer values than the tail needs: plain counts, none beyond the largest.
  const TailCount few({3.0f, 1.0f, 2.0f}, 0.0f);
  EXPECT_EQ(few.at_least(2.0f), 2.0);
  EXPECT_EQ(few.at_least(3.5f), 0.0);
}

// The null is the scan's own pipeline run on the null's letters, and does
// not depend on the number of threads that measure it.
TEST(MeasureNull, IsTheScanOfItsChunksForAnyThreadCount) {
  const Model model = load(kShippedModel);
  const ScanSettings settings;
  std::vector<float> scanned;
  for (int c = 0; c < kNullChunks; ++c) {
    for (const Prediction& p :
         scan_strand(model, null_chunk_letters(42, c), Strand::plus, settings)) {
      scanned.push_back(p.value);
    }
  }
  ASSERT_GE(scanned.size(), static_cast<std::size_t>(TailCount::kTailPoints));
  std::sort(scanned.begin(), scanned.end());
  Workers one(1);
  Workers four(4);
  const NullCurve a = measure_null(model, model_tables(model), settings, 42, 0, one);
  const NullCurve b = measure_null(model, model_tables(model), settings, 42, 0, four);
  EXPECT_EQ(a.letters, kNullChunks * kNullChunkLetters);
  EXPECT_EQ(a.predictions.size(), scanned.size());
  EXPECT_EQ(a.predictions.floor(), settings.threshold);
  // Up to the tail (the 50 best) the rate is the count of scanned values.
  const float tail_from = scanned[scanned.size() - TailCount::kTailPoints];
  for (std::size_t i = 0; i < scanned.size(); ++i) {
    const float v = scanned[i];
    EXPECT_EQ(a.predictions.at_least(v), b.predictions.at_least(v)) << v;
    if (v > tail_from) continue;
    const auto at_least = scanned.end() - std::lower_bound(scanned.begin(), scanned.end(), v);
    EXPECT_EQ(a.predictions.at_least(v), static_cast<double>(at_least)) << v;
  }
}

// A chunk's sequence formed in reused tables is the one append_letters
// makes of the chunk's letters, whatever the tables held before.
TEST(NullChunk, FormedInReusedTablesIsTheAppendedSequence) {
  Sequence reused;
  append_letters(reused, "ACGT");
  for (const auto& [gc, chunk] :
       {std::pair{50, 0}, std::pair{50, 7}, std::pair{0, 3}, std::pair{100, 1}, std::pair{37, 2}}) {
    SCOPED_TRACE(std::to_string(gc) + "/" + std::to_string(chunk));
    Sequence appended;
    append_letters(appended, null_chunk_letters(gc, chunk));
    form_null_chunk(reused, gc, chunk);
    EXPECT_EQ(reused.lseq, appended.lseq);
    EXPECT_TRUE(reused.se == appended.se);
  }
}

// Each part scans the chunks it draws in one sequence, its own or a room
// the caller gives (whatever the room held, and with rooms for only some
// of the parts): with any number of threads, lowered rounds included (gene
// regions), the null is the one measured on one thread; and a run's workers
// give the run's null the same as its own threads do.
TEST(MeasureNull, IsTheSameOnAnyWorkersLoweredRoundsIncluded) {
  const Model model = load(kShippedModel);
  const ScanSettings settings;
  Workers one(1);
  for (const int64_t region_windows : {int64_t{0}, int64_t{350}}) {
    SCOPED_TRACE(region_windows);
    const NullCurve plain =
        measure_null(model, model_tables(model), settings, 44, region_windows, one);
    for (int threads : {3, 8}) {
      SCOPED_TRACE(threads);
      Workers workers(threads);
      std::vector<Sequence> rooms(2);
      form_null_chunk(rooms[0], 60, 3);
      append_letters(rooms[1], "ACGT");
      Significance significance(model, model_tables(model), settings, 1, region_windows);
      const NullCurve& shared = significance.curve(44, workers, rooms);
      EXPECT_EQ(&significance.curve(44), &shared);
      EXPECT_EQ(shared.letters, plain.letters);
      EXPECT_EQ(shared.predictions.size(), plain.predictions.size());
      EXPECT_EQ(shared.predictions.floor(), plain.predictions.floor());
      EXPECT_EQ(shared.blocks, plain.blocks);
      EXPECT_EQ(shared.block_best.size(), plain.block_best.size());
      for (float v = -8.0f; v <= 16.0f; v += 0.25f) {
        EXPECT_EQ(shared.fp_per_10kb(v), plain.fp_per_10kb(v)) << v;
        EXPECT_EQ(shared.p_region(v, 350), plain.p_region(v, 350)) << v;
      }
    }
  }
}

// A high threshold leaves too few predictions for the tail: the null is
// scanned lower, which changes no rate above the threshold.
TEST(MeasureNull, LowersItsThresholdUntilTheTailCanBeFitted) {
  const Model model = load(kShippedModel);
  Workers workers(4);
  ScanSettings high;
  high.threshold = 6.0f;
  ScanSettings low;
  low.threshold = -4.0f;
  const NullCurve a = measure_null(model, model_tables(model), high, 50, 0, workers);
  const NullCurve b = measure_null(model, model_tables(model), low, 50, 0, workers);
  EXPECT_LT(a.predictions.floor(), high.threshold);
  EXPECT_GE(a.predictions.size(), static_cast<std::size_t>(TailCount::kTailPoints));
  for (float v : {6.0f, 7.5f, 9.0f, 12.0f, 20.0f})
    EXPECT_EQ(a.fp_per_10kb(v), b.fp_per_10kb(v)) << v;
}

// Gene regions need the null much lower; it is scanned lower and only its
// best candidates are ranked, which changes no rate above the least of them.
TEST(MeasureNull, ForGeneRegionsKeepsTheRatesAndReachesLower) {
  const Model model = load(kShippedModel);
  Workers workers(4);
  const ScanSettings settings;
  const NullCurve plain = measure_null(model, model_tables(model), settings, 50, 0, workers);
  const NullCurve regions = measure_null(model, model_tables(model), settings, 50, 350, workers);
  EXPECT_LT(regions.predictions.floor(), -5.0f);
  EXPECT_EQ(regions.blocks, kNullChunks * ((kNullChunkLetters - 79) / 350));
  EXPECT_GE(static_cast<double>(regions.block_best.size()),
            0.95 * static_cast<double>(regions.blocks));
  for (float v : {0.2f, 1.0f, 3.0f, 6.0f, 12.0f}) {
    EXPECT_EQ(regions.fp_per_10kb(v), plain.fp_per_10kb(v)) << v;
  }
  // Lower values: more predictions, up to the saturation of the thinning.
  EXPECT_GT(regions.fp_per_10kb(-5.0f), plain.fp_per_10kb(0.2f));
  EXPECT_LE(regions.fp_per_10kb(regions.predictions.floor()), 1e4 / settings.min_distance);
  EXPECT_NEAR(regions.p_region(-1000.0f, 350), 1.0, 0.05);
  EXPECT_LT(regions.p_region(5.0f, 350), 0.05);
  EXPECT_LT(regions.p_region(5.0f, 100), regions.p_region(5.0f, 350));
}

// On fresh random sequence of three GC contents, both strands, the number
// of predictions with fp_per_10kb <= X is within a factor of 2 of X per 10 kb.
TEST(FpPer10kb, IsCalibratedOnFreshRandomSequence) {
  const Model model = load(kShippedModel);
  ScanSettings settings;
  settings.threshold = -15.0f;  // low enough to reach 3 per 10 kb at every GC content
  Significance significance(model, model_tables(model), settings, 4);
  std::mt19937_64 rng(2026);
  constexpr std::size_t kLength = 2'500'000;
  for (int gc : {30, 50, 70}) {
    SCOPED_TRACE(gc);
    const std::string letters = fresh_letters(rng, gc, kLength);
    ASSERT_EQ(gc_class(letters), gc);
    std::vector<Prediction> predictions = scan_strand(model, letters, Strand::plus, settings);
    for (Prediction& p : scan_strand(model, letters, Strand::minus, settings)) {
      predictions.push_back(std::move(p));
    }
    significance.annotate(letters, predictions);
    const double units = 2.0 * static_cast<double>(kLength) / 1e4;
    for (double x : {0.1, 1.0, 3.0}) {
      const auto seen = std::count_if(predictions.begin(), predictions.end(),
                                      [x](const Prediction& p) { return p.fp_per_10kb <= x; });
      const double per_10kb = static_cast<double>(seen) / units;
      EXPECT_GE(per_10kb, x / 2) << "X = " << x << ": " << per_10kb << " per 10 kb";
      EXPECT_LE(per_10kb, x * 2) << "X = " << x << ": " << per_10kb << " per 10 kb";
    }
  }
}

// Records of several GC contents: the same output for any thread count and
// any record order, and --max-fp keeps exactly the rows at or below it.
TEST(QuvelScan, SignificanceIsTheSameWhateverTheThreadsAndTheRecordOrder) {
  scantest::ScratchDir dir;
  std::mt19937_64 rng(5);
  std::vector<std::string> records;
  for (int gc : {30, 45, 50, 62, 70}) {
    records.push_back(scantest::fasta("gc" + std::to_string(gc), fresh_letters(rng, gc, 60'000)));
  }
  std::string forward;
  std::string backward;
  for (std::size_t i = 0; i < records.size(); ++i) {
    forward += records[i];
    backward += records[records.size() - 1 - i];
  }
  scantest::write_file(dir.file("f.fa"), forward);
  scantest::write_file(dir.file("b.fa"), backward);

  auto rows_by_record = [](const std::string& out) {
    std::map<std::string, std::vector<std::string>> rows;
    for (const std::string& line : scantest::lines_of(out)) {
      rows[line.substr(0, line.find('\t'))].push_back(line);
    }
    return rows;
  };
  const std::vector<std::string> common = {"-m", kShippedModel, "-f", "tsv", "-t", "-3"};
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = common;
    args.insert(args.end(), extra.begin(), extra.end());
    const scantest::RunResult r = scantest::run_scan(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  const std::string base = run({"-j", "1", dir.file("f.fa")});
  EXPECT_EQ(run({"-j", "8", dir.file("f.fa")}), base);
  EXPECT_EQ(rows_by_record(run({"-j", "8", dir.file("b.fa")})), rows_by_record(base));
  EXPECT_EQ(rows_by_record(run({"-j", "1", dir.file("b.fa")})), rows_by_record(base));

  const std::vector<scantest::TsvRow> all = scantest::parse_tsv(base);
  ASSERT_GT(all.size(), 50u);
  // (The '# chance:' lines differ: chance_test.cpp checks them.)
  const std::string kept = run({"--max-fp", "1", dir.file("f.fa")});
  std::string expected;
  for (const std::string& line : scantest::lines_of(base)) {
    const std::vector<std::string> f = scantest::split(line, '\t');
    if (line[0] != '#' && (f[0] == "record" || std::stod(f[5]) <= 1.0)) expected += line + "\n";
  }
  EXPECT_EQ(kept.substr(kept.find('\n') + 1), expected);
  EXPECT_LT(scantest::parse_tsv(kept).size(), all.size());
  EXPECT_GT(scantest::parse_tsv(kept).size(), 0u);
}

}  // namespace
}  // namespace quvel::scan
