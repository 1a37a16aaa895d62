// quvel-train on a map of starts, as a user runs it: 150 kb of the MG1655
// chromosome with the 78 starts mapped in it, trained the same for any
// number of threads and read by quvel-scan; a bad map named with its line.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using quvel::test_support::read_file;
using quvel::test_support::read_file_if_any;
using quvel::test_support::TempDir;
using quvel::test_support::write_file;

const fs::path kFixtures = fs::path(QUVEL_TEST_DIR) / "fixtures";
const std::string kGenome = (kFixtures / "mg1655_150kb.fa.gz").string();
const std::string kMap = (kFixtures / "mg1655_150kb_tss.bed").string();

struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome run(const TempDir& dir, const std::string& program, const std::string& args) {
  const std::string cmd =
      program + " " + args + " >" + dir.file("stdout") + " 2>" + dir.file("stderr");
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file_if_any(dir.file("stdout")),
          read_file_if_any(dir.file("stderr"))};
}

// Smaller draws than the defaults: the figures do not matter here, only
// that the same run gives the same files.
const std::string kQuick = " --calibration-length 200000 --rank-contexts 2";

TEST(MapCommand, TrainsTheSameForAnyThreadsAndQuvelScanReadsTheModel) {
  TempDir dir("quvel-tss-train");
  const std::string common = "train --tss " + kMap + " --genome " + kGenome + kQuick;
  const Outcome one = run(dir, QUVEL_TRAIN_BINARY, common + " --threads 1 --out " + dir.file("j1"));
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.out.find("map: 78 starts"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("boxes found: -10 NNN"), std::string::npos) << one.out;
  EXPECT_NE(one.err.find("quvel-train: training on "), std::string::npos)
      << "progress: " << one.err;
  const Outcome eight =
      run(dir, QUVEL_TRAIN_BINARY, common + " --threads 8 --out " + dir.file("j8"));
  ASSERT_EQ(eight.status, 0) << eight.err;
  for (const char* file : {"ldfb.zel", "five.mat", "bs.list"})
    EXPECT_EQ(read_file(dir.file(std::string("j1/") + file)),
              read_file(dir.file(std::string("j8/") + file)))
        << file;
  EXPECT_EQ(read_file(dir.file("j1/bs.list")), read_file(dir.file("j8/bs.list")));
  // The p_tss curve of the training half comes with the model.
  EXPECT_NE(read_file(dir.file("j1/p_tss.tsv")).find("\nany\t"), std::string::npos);
  EXPECT_EQ(read_file(dir.file("j1/p_tss.tsv")), read_file(dir.file("j8/p_tss.tsv")));

  const Outcome scan =
      run(dir, QUVEL_SCAN_BINARY, "-m " + dir.file("j1") + " --format bed -q " + kGenome);
  ASSERT_EQ(scan.status, 0) << scan.err;
  EXPECT_NE(scan.out.find("NC_000913.2\t"), std::string::npos) << "no prediction: " << scan.out;

  // One half trains on fewer windows than the whole.
  const Outcome half =
      run(dir, QUVEL_TRAIN_BINARY, common + " --half second --out " + dir.file("h2"));
  ASSERT_EQ(half.status, 0) << half.err;
  EXPECT_NE(half.out.find("in the second half"), std::string::npos) << half.out;
  EXPECT_NE(read_file(dir.file("h2/five.mat")), read_file(dir.file("j1/five.mat")));
}

TEST(MapCommand, BadMapsAndMissingInputsFailClearly) {
  TempDir dir("quvel-tss-bad");
  write_file(dir.file("bad.bed"),
             "NC_000913.2\t99\t100\ta\t0\t+\nNC_000913.2\t149999\t150001\tb\t0\t+\n");
  const Outcome bad = run(
      dir, QUVEL_TRAIN_BINARY,
      "train --tss " + dir.file("bad.bed") + " --genome " + kGenome + " --out " + dir.file("m"));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("quvel-train: " + dir.file("bad.bed") + " line 2: a start is one letter"),
            std::string::npos)
      << bad.err;
  EXPECT_FALSE(fs::exists(dir.file("m/ldfb.zel")));

  struct Case {
    std::string args, first_line;
  };
  const Case cases[] = {
      {"train --tss " + kMap + " --out " + dir.file("m"), "quvel-train: missing --genome"},
      {"train --tss " + kMap + " --genome " + kGenome + " --half middle --out " + dir.file("m"),
       "quvel-train: invalid value 'middle' for --half (first or second expected)"},
      {"train --tss " + kMap + " --genome " + kGenome + " --background x --out " + dir.file("m"),
       "quvel-train: --background and --tss exclude each other"},
      {"eval --tss " + kMap + " --genome " + kGenome + " --half first",
       "quvel-train: option '--half' belongs to train, not eval"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(dir, QUVEL_TRAIN_BINARY, c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.err, c.first_line + "\nTry 'quvel-train --help' for more information.\n") << c.args;
  }
}

// Every shipped model: listed by quvel-scan, found by its name as by its
// folder, and a model folder quvel reads as its ZEL_DATA.
TEST(ShippedModels, FoundByNameAndReadByBothPrograms) {
  TempDir dir("quvel-shipped");
  const Outcome list = run(dir, QUVEL_SCAN_BINARY, "--list-models");
  ASSERT_EQ(list.status, 0) << list.err;
  const std::string data = std::string(QUVEL_SOURCE_DIR) + "/data";
  EXPECT_EQ(list.out.rfind("escherichia-coli\t" + data + "\tdefault\n", 0), 0u) << list.out;
  const std::string lambda = std::string(QUVEL_SOURCE_DIR) + "/examples/lambda-5k.seq";
  int named = 0;
  for (const auto& entry : fs::directory_iterator(data + "/models")) {
    const std::string name = entry.path().filename().string(), folder = entry.path().string();
    EXPECT_NE(list.out.find(name + "\t" + folder + "\n"), std::string::npos) << list.out;
    const Outcome by_name =
        run(dir, QUVEL_SCAN_BINARY, "-q --format tsv --model " + name + " " + kGenome);
    ASSERT_EQ(by_name.status, 0) << by_name.err;
    const Outcome by_folder =
        run(dir, QUVEL_SCAN_BINARY, "-q --format tsv -m " + folder + " " + kGenome);
    ASSERT_EQ(by_folder.status, 0) << by_folder.err;
    // The command line shown in the output differs; the predictions do not.
    EXPECT_EQ(by_name.out.substr(by_name.out.find("\nNC_")),
              by_folder.out.substr(by_folder.out.find("\nNC_")))
        << name;
    const Outcome report =
        run(dir, "ZEL_DATA=" + folder + " " + QUVEL_BINARY, lambda + " " + dir.file("report"));
    EXPECT_EQ(report.status, 0) << name << ": " << report.out << report.err;
    EXPECT_NE(read_file_if_any(dir.file("report")).find("Number of predicted promoters"),
              std::string::npos)
        << name;
    ++named;
  }
  EXPECT_GE(named, 1);
  const Outcome unknown = run(dir, QUVEL_SCAN_BINARY, "--model no-such-bacterium " + kGenome);
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err.rfind("quvel-scan: no model folder or shipped model named "
                              "'no-such-bacterium' (shipped: escherichia-coli, ",
                              0),
            0u)
      << unknown.err;
}

}  // namespace
