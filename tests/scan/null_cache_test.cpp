// The nulls kept between runs: a kept null is the measured one exactly, a
// damaged or foreign file is never taken, and runs side by side share one
// folder safely.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <vector>

#include "helpers.h"
#include "scan/null_cache.h"
#include "scan/significance.h"

namespace quvel::scan {
namespace {

namespace fs = std::filesystem;

const std::string kShippedModel = std::string(QUVEL_SOURCE_DIR) + "/data";

// The whole of two nulls, field by field, and the rates read from them.
void expect_same_null(const NullCurve& got, const NullCurve& expected) {
  EXPECT_EQ(got.gc, expected.gc);
  EXPECT_EQ(got.letters, expected.letters);
  EXPECT_EQ(got.predictions.floor(), expected.predictions.floor());
  EXPECT_EQ(got.predictions.values(), expected.predictions.values());
  EXPECT_EQ(got.block_windows, expected.block_windows);
  EXPECT_EQ(got.blocks, expected.blocks);
  EXPECT_EQ(got.block_best.floor(), expected.block_best.floor());
  EXPECT_EQ(got.block_best.values(), expected.block_best.values());
  for (float v = -12.0f; v <= 20.0f; v += 0.125f) {
    ASSERT_EQ(got.fp_per_10kb(v), expected.fp_per_10kb(v)) << v;
    ASSERT_EQ(got.p_region(v, 350), expected.p_region(v, 350)) << v;
    ASSERT_EQ(got.p_region(v, 90), expected.p_region(v, 90)) << v;
  }
}

// Measured, kept by one run and taken by the next, the null of a class is
// the one measure_null gives, with and without gene regions; another
// setting or another model finds nothing kept for it.
TEST(NullCache, KeptNullIsTheMeasuredOne) {
  const Model model = read_model(kShippedModel);
  const ModelTables tables = model_tables(model);
  scantest::ScratchDir dir;
  const std::string folder = dir.file("cache/quvel/null");
  Workers workers(4);
  for (const int64_t region_windows : {int64_t{0}, int64_t{350}}) {
    SCOPED_TRACE(region_windows);
    const ScanSettings settings;
    const NullCache cache(folder, kShippedModel, settings, region_windows);
    ASSERT_TRUE(cache.enabled());
    EXPECT_FALSE(cache.load(37).has_value());
    const NullCurve fresh = measure_null(model, tables, settings, 37, region_windows, workers);
    {
      Significance first(model, tables, settings, 4, region_windows, cache);
      expect_same_null(first.curve(37), fresh);
    }
    ASSERT_TRUE(fs::is_regular_file(cache.path(37)));
    const std::optional<NullCurve> kept = cache.load(37);
    ASSERT_TRUE(kept.has_value());
    expect_same_null(*kept, fresh);
    Significance second(model, tables, settings, 1, region_windows, cache);
    expect_same_null(second.curve(37), fresh);
  }

  ScanSettings other;
  other.min_distance = 200;
  EXPECT_FALSE(NullCache(folder, kShippedModel, other, 0).load(37).has_value());
  other = ScanSettings();
  other.threshold = 1.0f;
  EXPECT_FALSE(NullCache(folder, kShippedModel, other, 0).load(37).has_value());
  EXPECT_FALSE(NullCache(folder, kShippedModel, ScanSettings(), 351).load(37).has_value());
  EXPECT_FALSE(NullCache(folder, kShippedModel, ScanSettings(), 0).load(38).has_value());

  // A model of other bytes (one site score changed) is another key.
  const std::string changed = dir.file("model");
  fs::create_directory(changed);
  for (const char* name : {"ldfb.zel", "five.mat", "bs.list"}) {
    fs::copy_file(kShippedModel + "/" + name, changed + "/" + name);
  }
  std::string sites = scantest::read_file(changed + "/bs.list");
  const std::size_t digit = sites.find_last_of("0123456789");
  sites[digit] = sites[digit] == '9' ? '8' : static_cast<char>(sites[digit] + 1);
  scantest::write_file(changed + "/bs.list", sites);
  EXPECT_FALSE(NullCache(folder, changed, ScanSettings(), 0).load(37).has_value());
  // No model files: no cache at all.
  EXPECT_FALSE(NullCache(folder, dir.file("none"), ScanSettings(), 0).enabled());
}

// A kept file damaged in any way, or one of another key put in its place,
// is not taken; the null is measured again, the same as before, and the
// file replaced by a whole one.
TEST(NullCache, DamagedOrForeignFileIsMeasuredAgainAndReplaced) {
  const Model model = read_model(kShippedModel);
  const ModelTables tables = model_tables(model);
  scantest::ScratchDir dir;
  const std::string folder = dir.file("null");
  const ScanSettings settings;
  const NullCache cache(folder, kShippedModel, settings, 0);
  Workers workers(4);
  const NullCurve fresh = measure_null(model, tables, settings, 55, 0, workers);
  cache.store(fresh);
  const std::string whole = scantest::read_file(cache.path(55));
  ASSERT_GT(whole.size(), 100u);

  ScanSettings lower;
  lower.threshold = -1.0f;
  const NullCache other(folder, kShippedModel, lower, 0);
  other.store(measure_null(model, tables, lower, 55, 0, workers));
  const std::string foreign = scantest::read_file(other.path(55));
  ASSERT_NE(other.path(55), cache.path(55));

  // The lowest bit of a value near the end: still a sorted, finite sample.
  std::string flipped = whole;
  flipped[whole.size() - 44] ^= 0x01;
  std::string checksum_only = whole;
  checksum_only.back() ^= 1;
  const struct {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"empty", ""},
      {"truncated", whole.substr(0, whole.size() - 9)},
      {"a byte flipped", flipped},
      {"the checksum changed", checksum_only},
      {"a byte more", whole + "x"},
      {"another key's file", foreign},
      {"another class's file",
       [&] {
         const NullCurve c = measure_null(model, tables, settings, 54, 0, workers);
         cache.store(c);
         return scantest::read_file(cache.path(54));
       }()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    scantest::write_file(cache.path(55), row.bytes);
    EXPECT_FALSE(cache.load(55).has_value());
    Significance significance(model, tables, settings, 2, 0, cache);
    expect_same_null(significance.curve(55), fresh);
    EXPECT_EQ(scantest::read_file(cache.path(55)), whole);
  }
  // A folder in the file's place: measured, nothing kept, no failure.
  fs::remove(cache.path(55));
  fs::create_directory(cache.path(55));
  Significance significance(model, tables, settings, 2, 0, cache);
  expect_same_null(significance.curve(55), fresh);
}

// Many records of many classes: runs that start together on an empty
// cache, and later runs that take every null from it, all write what a run
// without any cache writes (no writable cache folder: a file where the
// folder would be), and leave only whole files.
TEST(NullCache, RunsSideBySideShareOneFolder) {
  scantest::ScratchDir dir;
  std::mt19937 rng(11);
  std::string text;
  for (int r = 0; r < 40; ++r) {
    // Records of about 20% to 80% C and G.
    const int gc = 20 + 60 * r / 39;
    std::string letters(2'000 + 300 * static_cast<std::size_t>(r % 7), 'A');
    for (char& c : letters) {
      const int pick = static_cast<int>(rng() % 200);
      c = pick < gc ? 'C' : pick < 2 * gc ? 'G' : pick < 100 + gc ? 'A' : 'T';
    }
    text += scantest::fasta("r" + std::to_string(r), letters);
  }
  const std::string input = dir.file("in.fa");
  scantest::write_file(input, text);
  scantest::write_file(dir.file("not-a-folder"), "");
  const std::string args =
      " -q -f tsv -m " + scantest::quoted(kShippedModel) + " " + scantest::quoted(input);
  auto command = [&](const std::string& cache, const std::string& threads) {
    return "XDG_CACHE_HOME=" + scantest::quoted(cache) + " " + scantest::quoted(QUVEL_SCAN_BINARY) +
           " -j " + threads + args;
  };
  const scantest::RunResult uncached = scantest::run_shell(command(dir.file("not-a-folder"), "2"));
  ASSERT_EQ(uncached.status, 0) << uncached.err;
  ASSERT_GT(scantest::lines_of(uncached.out).size(), 20u);

  // The kept files by name, each with its inode and time of change: a file
  // that a run did not take is measured again and renamed into place.
  const std::string shared = dir.file("shared");
  auto kept_files = [&] {
    std::map<std::string, std::pair<ino_t, int64_t>> files;
    for (const auto& entry : fs::directory_iterator(shared + "/quvel/null")) {
      struct stat status {};
      EXPECT_EQ(::stat(entry.path().c_str(), &status), 0);
      files[entry.path().filename().string()] = {
          status.st_ino, int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec};
    }
    return files;
  };
  std::map<std::string, std::pair<ino_t, int64_t>> after_first;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "on an empty cache" : "on a full cache");
    constexpr int kRuns = 6;
    std::string together;
    for (int k = 0; k < kRuns; ++k) {
      together += command(shared, k % 2 == 0 ? "1" : "3") + " >" +
                  scantest::quoted(dir.file("out" + std::to_string(k))) + " & ";
    }
    ASSERT_EQ(scantest::run_shell(together + "wait").status, 0);
    for (int k = 0; k < kRuns; ++k) {
      EXPECT_TRUE(test_support::same_text(scantest::read_file(dir.file("out" + std::to_string(k))),
                                          uncached.out))
          << k;
    }
    if (round == 0) after_first = kept_files();
  }
  EXPECT_GE(after_first.size(), 20u);
  for (const auto& [name, file] : after_first) {
    EXPECT_NE(name[0], '.') << "a temporary file left: " << name;
  }
  EXPECT_EQ(kept_files(), after_first) << "the second round measured again";
}

}  // namespace
}  // namespace quvel::scan
