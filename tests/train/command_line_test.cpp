// quvel-train's command line, run as a user runs it: help and version on
// standard output with status 0, usage errors on standard error with status
// 2 before any input is read, and the output folder made when missing.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(QUVEL_TEST_DIR) / "fixtures";

// A file that cannot be opened gives "", the same as an empty one.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The result of one run. A status of -1 means the program did not exit by itself, which no exit
// status can be confused with, as those run from 0 to 255.
struct Outcome {
  int status = -1;
  std::string out, err;
};

class TrainerCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep tests apart when they run at the same time,
    // in one process after another or in several.
    dir_ = fs::temp_directory_path() /
           ("quvel_train_cli_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by an interrupted run may carry the same name; its
    // files must not pass for output of this test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The arguments are pasted into a shell command, so a value with a space needs its own quotes.
  // Each run overwrites the captured output of the one before, which is why both streams are read
  // before returning.
  Outcome run(const std::string& args) const {
    const std::string cmd = std::string(QUVEL_TRAIN_BINARY) + " " + args + " >" +
                            (dir_ / "stdout").string() + " 2>" + (dir_ / "stderr").string();
    const int raw = std::system(cmd.c_str());
    Outcome r;
    // std::system returns a wait status and not the exit status; the macros unpack it, and a run
    // ended by a signal becomes -1.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(dir_ / "stdout");
    r.err = slurp(dir_ / "stderr");
    return r;
  }

  // Inputs that exist, so that only the option under test can be wrong.
  static std::string inputs() {
    return " --promoters " + (kFixtures / "promoters.tsv").string() + " --sites " +
           (kFixtures / "sites.tsv").string() + " --background " +
           (kFixtures / "background.fa").string();
  }

  fs::path dir_;
};

TEST_F(TrainerCommand, HelpAndVersionOnStandardOutput) {
  // Help must win without a command, after one whose required options are absent, and behind
  // another option.
  for (const char* args : {"--help", "-h", "train --help", "eval --folds 3 --help"}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << args;
    // rfind with position 0 looks only at the start of the text, so this checks a prefix.
    EXPECT_EQ(r.out.rfind("Usage: quvel-train train ", 0), 0u) << args << ": " << r.out;
    EXPECT_NE(r.out.find("--fp-per-10kb X"), std::string::npos) << args;
    EXPECT_EQ(r.err, "") << args;
  }
  for (const char* args : {"--version", "-V"}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_EQ(r.out.rfind("quvel-train ", 0), 0u) << r.out;
    // The first line feed must also be the last character, which means one line, properly ended.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// Each bad command line gives exactly two lines on standard error, the first
// naming what is wrong, and nothing on standard output. The inputs are
// valid, so a run that got past the options would train (status 0 or 1).
TEST_F(TrainerCommand, UsageErrorsExitTwoWithOneClearLine) {
  const std::string out = " --out " + (dir_ / "model").string();
  struct Case {
    std::string args;
    std::string first_line;
  };
  const Case cases[] = {
      {"", "quvel-train: no command (train or eval)"},
      {"fit" + inputs(), "quvel-train: unknown command 'fit' (train or eval)"},
      {"train" + inputs(), "quvel-train: missing --out"},
      {"eval --sites x --background y", "quvel-train: missing --promoters"},
      {"train" + inputs() + out + " --bogus 1", "quvel-train: unrecognized option '--bogus'"},
      {"train" + inputs() + out + " --seed", "quvel-train: option '--seed' requires a value"},
      {"train" + inputs() + out + " stray", "quvel-train: unexpected argument 'stray'"},
      {"train" + inputs() + out + " --lda=1", "quvel-train: option '--lda' takes no value"},
      {"train" + inputs() + out + " --seed 1 --seed 2", "quvel-train: option '--seed' given twice"},
      {"eval" + inputs() + out, "quvel-train: option '--out' belongs to train, not eval"},
      {"train" + inputs() + out + " --svg p.svg",
       "quvel-train: option '--svg' belongs to eval, not train"},
      {"train" + inputs() + " --out=", "quvel-train: empty value for --out"},
      // Numbers: not a number, not finite, out of range, malformed.
      {"train" + inputs() + out + " --fp-per-10kb nan",
       "quvel-train: invalid value 'nan' for --fp-per-10kb (a number more than 0 and at most 10000 "
       "expected)"},
      {"train" + inputs() + out + " --fp-per-10kb=inf",
       "quvel-train: invalid value 'inf' for --fp-per-10kb (a number more than 0 and at most 10000 "
       "expected)"},
      {"train" + inputs() + out + " --fp-per-10kb 0",
       "quvel-train: invalid value '0' for --fp-per-10kb (a number more than 0 and at most 10000 "
       "expected)"},
      {"train" + inputs() + out + " --rank-ridge -1",
       "quvel-train: invalid value '-1' for --rank-ridge (a number more than 0 and at most "
       "1000000000 expected)"},
      {"train" + inputs() + out + " --hard-fraction 1.5",
       "quvel-train: invalid value '1.5' for --hard-fraction (a number more than 0 and at most 1 "
       "expected)"},
      {"train" + inputs() + out + " --pseudocount 1e999",
       "quvel-train: invalid value '1e999' for --pseudocount (a number more than 0 and at most "
       "1000000 expected)"},
      {"train" + inputs() + out + " --pseudocount 0.5x",
       "quvel-train: invalid value '0.5x' for --pseudocount (a number more than 0 and at most "
       "1000000 expected)"},
      {"train" + inputs() + out + " --seed -1",
       "quvel-train: invalid value '-1' for --seed (an integer from 0 to 9223372036854775807 "
       "expected)"},
      {"train" + inputs() + out + " --seed 99999999999999999999",
       "quvel-train: invalid value '99999999999999999999' for --seed (an integer from 0 to "
       "9223372036854775807 expected)"},
      {"train" + inputs() + out + " --upstream 16",
       "quvel-train: invalid value '16' for --upstream (an integer from 1 to 15 expected)"},
      {"train" + inputs() + out + " --upstream 6.0",
       "quvel-train: invalid value '6.0' for --upstream (an integer from 1 to 15 expected)"},
      {"train" + inputs() + out + " '--calibration-length= 20000'",
       "quvel-train: invalid value ' 20000' for --calibration-length (an integer from 10000 to "
       "1000000000 expected)"},
      {"train" + inputs() + out + " --site-name TOOLONG",
       "quvel-train: invalid value 'TOOLONG' for --site-name (1 to 6 characters expected)"},
      {"train" + inputs() + out + " --site-name 'C\nRP'",
       "quvel-train: invalid value 'C\\nRP' for --site-name (a control character cannot be "
       "written into bs.list)"},
      {"train" + inputs() + out + " --site-name 'C\tP'",
       "quvel-train: invalid value 'C\\tP' for --site-name (a control character cannot be "
       "written into bs.list)"},
      {"train" + inputs() + out + " --start-column 0",
       "quvel-train: invalid value '0' for --start-column (an integer from 1 to 100000 expected)"},
      {"eval" + inputs() + " --folds 1",
       "quvel-train: invalid value '1' for --folds (an integer from 2 to 1000 expected)"},
      {"eval" + inputs() + " --repeats 0",
       "quvel-train: invalid value '0' for --repeats (an integer from 1 to 100 expected)"},
      {"eval" + inputs() + " --mismatches 6",
       "quvel-train: invalid value '6' for --mismatches (an integer from 0 to 5 expected)"},
      {"train" + inputs() + out + " --rank-native 101",
       "quvel-train: invalid value '101' for --rank-native (an integer from 0 to 100 expected)"},
      {"train" + inputs() + out + " --box10 TGNTAXAAT",
       "quvel-train: invalid value 'TGNTAXAAT' for --box10 (1 to 15 of the letters A, C, G, T, N "
       "expected)"},
      {"train" + inputs() + out + " --box35 NNNNTTGACANNNNNN",
       "quvel-train: invalid value 'NNNNTTGACANNNNNN' for --box35 (1 to 15 of the letters A, C, G, "
       "T, N expected)"},
      {"eval" + inputs() + " --embeddings abc",
       "quvel-train: invalid value 'abc' for --embeddings (an integer from 1 to 1000 expected)"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(r.err, c.first_line + "\nTry 'quvel-train --help' for more information.\n") << c.args;
  }
  EXPECT_FALSE(fs::exists(dir_ / "model")) << "a refused command line made its output folder";
}

TEST_F(TrainerCommand, OutputFolderMadeWhenMissingAndRefusedWhenAFile) {
  const fs::path nested = dir_ / "new" / "model";
  const Outcome made =
      run("train" + inputs() + " --out " + nested.string() + " --calibration-length 20000");
  ASSERT_EQ(made.status, 0) << made.err;
  for (const char* file : {"ldfb.zel", "five.mat", "bs.list"})
    EXPECT_TRUE(fs::exists(nested / file)) << file;

  std::ofstream(dir_ / "plain") << "x\n";
  const Outcome file = run("train" + inputs() + " --out " + (dir_ / "plain").string() +
                           " --calibration-length 20000");
  EXPECT_EQ(file.status, 1);
  EXPECT_EQ(file.err, "quvel-train: cannot write the model into " + (dir_ / "plain").string() +
                          ": it exists and is not a folder\n");
  EXPECT_EQ(slurp(dir_ / "plain"), "x\n");

  const Outcome under = run("train" + inputs() + " --out " + (dir_ / "plain" / "sub").string() +
                            " --calibration-length 20000");
  EXPECT_EQ(under.status, 1);
  EXPECT_EQ(
      under.err.rfind(
          "quvel-train: cannot create the folder " + (dir_ / "plain" / "sub").string() + ": ", 0),
      0u)
      << under.err;
}

// No output may replace an input, whatever name leads to it; the refusal
// comes before anything is read or written.
TEST_F(TrainerCommand, RefusesAnOutputThatIsAnInput) {
  const fs::path promoters = dir_ / "p.tsv";
  fs::copy_file(kFixtures / "promoters.tsv", promoters);
  const std::string original = slurp(promoters);
  fs::create_directories(dir_ / "model");
  fs::create_hard_link(promoters, dir_ / "model" / "five.mat");
  fs::create_symlink(promoters, dir_ / "link.svg");
  const std::string in = " --promoters " + promoters.string() + " --sites " +
                         (kFixtures / "sites.tsv").string() + " --background " +
                         (kFixtures / "background.fa").string();
  struct Case {
    std::string args, output, input;
  };
  const Case cases[] = {
      {"eval" + in + " --svg " + promoters.string(), promoters.string(), promoters.string()},
      {"eval" + in + " --info-svg " + (dir_ / "link.svg").string(), (dir_ / "link.svg").string(),
       promoters.string()},
      {"eval" + in + " --per-promoter " + (kFixtures / "sites.tsv").string(),
       (kFixtures / "sites.tsv").string(), (kFixtures / "sites.tsv").string()},
      {"train" + in + " --out " + (dir_ / "model").string(), (dir_ / "model" / "five.mat").string(),
       promoters.string()},
      // calibrate: its plot over the map it reads.
      {"calibrate --model " + (dir_ / "model").string() + " --genome " +
           (kFixtures / "background.fa").string() + " --tss " + promoters.string() + " --svg " +
           promoters.string(),
       promoters.string(), promoters.string()},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(r.err, "quvel-train: the output file '" + c.output + "' is the input file '" +
                         c.input + "'\nTry 'quvel-train --help' for more information.\n")
        << c.args;
  }
  EXPECT_EQ(slurp(promoters), original);
  EXPECT_FALSE(fs::exists(dir_ / "model" / "ldfb.zel"));
}

// A run that fails leaves the model it would have replaced byte for byte,
// and no temporary file; a run that succeeds replaces all three files, a
// linked one through its link.
TEST_F(TrainerCommand, ReplacesTheModelWholeOrNotAtAll) {
  const fs::path model = dir_ / "model";
  const std::string train =
      "train" + inputs() + " --calibration-length 20000 --out " + model.string();
  const Outcome first = run(train + " --site-name OLD");
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string names[] = {"ldfb.zel", "five.mat", "bs.list"};
  std::map<std::string, std::string> before;
  for (const std::string& n : names) before[n] = slurp(model / n);
  const auto unchanged = [&](const std::string& what) {
    for (const std::string& n : names) {
      if (fs::is_regular_file(model / n)) {
        EXPECT_EQ(slurp(model / n), before[n]) << what << ": " << n;
      }
    }
    std::size_t entries = 0;
    for (auto it = fs::directory_iterator(model); it != fs::directory_iterator(); ++it) ++entries;
    EXPECT_EQ(entries, 3u) << what << ": a temporary file left behind";
  };

  const Outcome control = run(train + " --site-name 'N\nEW'");
  EXPECT_EQ(control.status, 2) << control.err;
  unchanged("a site name with a line break");

  // five.mat taken by a folder: refused before any file is replaced.
  fs::rename(model / "five.mat", dir_ / "five.kept");
  fs::create_directory(model / "five.mat");
  const Outcome folder = run(train + " --site-name NEW --seed 7");
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.err,
            "quvel-train: cannot write " + (model / "five.mat").string() + ": it is a folder\n");
  EXPECT_EQ(folder.out, "");
  unchanged("five.mat a folder");
  fs::remove(model / "five.mat");

  // bs.list a link: the file it leads to gets the new list, the link stays.
  fs::rename(dir_ / "five.kept", model / "five.mat");
  fs::rename(model / "bs.list", dir_ / "sites.list");
  fs::create_symlink(dir_ / "sites.list", model / "bs.list");
  const Outcome again = run(train + " --site-name NEW");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(fs::is_symlink(model / "bs.list"));
  const std::string list = slurp(dir_ / "sites.list");
  EXPECT_NE(list, before["bs.list"]);
  EXPECT_EQ(list.substr(4, 6), "NEW   ") << list;
  EXPECT_EQ(slurp(model / "ldfb.zel"), before["ldfb.zel"]) << "same training, same tables";
}

// A table without line ends is refused at the line-length bound, within a
// memory limit far below what reading it whole would take.
TEST_F(TrainerCommand, EndlessTablesAreRefusedWithFileAndLine) {
  // AddressSanitizer cannot start under an address-space limit: there the
  // bound on the line is checked without it.
#if defined(__SANITIZE_ADDRESS__)
  const std::string memory_limit;
#else
  const std::string memory_limit = "ulimit -v 300000; ";
#endif
  const std::string sites = " --sites " + (kFixtures / "sites.tsv").string();
  const std::string promoters = " --promoters " + (kFixtures / "promoters.tsv").string();
  const std::string background = " --background " + (kFixtures / "background.fa").string();
  for (const std::string& args : {"--promoters /dev/zero" + sites + background,
                                  "--sites /dev/zero" + promoters + background}) {
    const std::string line = memory_limit + std::string(QUVEL_TRAIN_BINARY) + " train " + args +
                             " --out " + (dir_ / "model").string();
    const int raw = std::system((line + " 2>" + (dir_ / "stderr").string()).c_str());
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1) << args;
    EXPECT_EQ(slurp(dir_ / "stderr"),
              "quvel-train: /dev/zero line 1: a line longer than 1048576 bytes (a table of "
              "tab-separated text expected)\n")
        << args;
  }
  // The background's title line never ends either (a run that would read
  // on for ever is stopped by the time limit).
  const std::string line = memory_limit + "timeout 60 " + std::string(QUVEL_TRAIN_BINARY) +
                           " train" + promoters + sites + " --background /dev/zero --out " +
                           (dir_ / "model").string();
  const int raw = std::system((line + " 2>" + (dir_ / "stderr").string()).c_str());
  EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1);
  EXPECT_EQ(slurp(dir_ / "stderr"),
            "quvel-train: /dev/zero line 1: a line longer than 1048576 bytes (a FASTA file of one "
            "record expected)\n");
}

}  // namespace
