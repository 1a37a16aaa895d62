// The command line, the data directory and the failure reports of whole runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "harness.h"

namespace quvel::e2e {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;
using Files = std::map<std::string, std::string>;

// The whole of standard output is compared with this text, so its leading space and its newline
// count. The cases expect it with status 1 and nothing on standard error.
const std::string kUsage = " use: quvel seqfile outfile\n";
// Expected on standard output when ZEL_DATA is unset, empty or only spaces. A value that names a
// wrong directory gives an open failure on standard error instead.
const std::string kSetup =
    "  \n"
    " Please setup environmental variable ZEL_DATA with\n"
    " the name of directory where data files are located\n"
    "  for example:\n"
    "  setenv ZEL_DATA /... directory with zelb datafiles!\n"
    "  \n";

// Keys are paths relative to the run's working directory. The tests use the same map to lay out
// the input and to build the expected files, so a run that altered a model file would fail the
// comparison.
Files model_files(const std::string& dir) {
  return {{dir + "/ldfb.zel", fixture("model/ldfb.zel")},
          {dir + "/five.mat", fixture("model/five.mat")},
          {dir + "/bs.list", fixture("model/bs.list")}};
}

const std::string kShortSeq = "short\nACGT\n";
const std::string kEmptyReport = "short" + std::string(75, ' ') + "\n" +
                                 " Length of sequence-         4\n"
                                 " Threshold for promoters -  0.20\n"
                                 " Number of predicted promoters -      0\n";

struct Case {
  std::string name;
  std::vector<std::string> args;
  Env env;
  Files files;  // besides the inputs: the model is always in model/
  int status;
  std::string out;
  std::string err;
  Files left;  // files expected afterwards besides the model
};

// GoogleTest prints a failing parameter through this operator. It has to stay in the namespace of
// Case to be found there; without it the parameter would be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class CommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLine, PrintsExitsAndLeavesFiles) {
  const Case& c = GetParam();
  Sandbox box;
  Invocation run = quvel_run(c.args, c.env, model_files("model"));
  // Assignment through the index lets a case replace a model file of the same name, where insert
  // would keep the old content.
  for (const auto& [name, content] : c.files) run.files[name] = content;
  const RunResult result = box.run(run);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  // Starting from the model again makes each case check that the model files survive, which
  // matters most where the report name leads to one of them.
  Files expected = model_files("model");
  for (const auto& [name, content] : c.left) expected[name] = content;
  // Comparing whole maps catches a stray file and a missing one as well as wrong content.
  EXPECT_EQ(result.files, expected);
}

const Env kModel{{"ZEL_DATA", "model"}};
const Files kSeq{{"in.seq", kShortSeq}};
const Files kSeqAndReport{{"in.seq", kShortSeq}, {"out.rep", kEmptyReport}};

// Builds the exact text of standard error. For example, kMissing, "9 named none.seq" and kReading
// give the open error, then "apparent state: unit 9 named none.seq", then "lately reading
// sequential formatted external IO". The "last format" line appears only when a format is given,
// as for a failed read or write. In these tests unit 1 is a model file, 8 the report and 9 the
// sequence.
std::string failure(const std::string& first, const std::string& unit, const std::string& lately,
                    const std::string& format = "") {
  return first + "\napparent state: unit " + unit + "\n" +
         (format.empty() ? "" : "last format: " + format + "\n") + "lately " + lately +
         " external IO\n";
}
// The "lately" words when the first model file cannot be opened. Once that file has been read,
// failures to open carry kReading instead.
const std::string kBefore = "writing direct unformatted";
const std::string kReading = "reading sequential formatted";
const std::string kWriting = "writing sequential formatted";
const std::string kMissing = "open: No such file or directory";

INSTANTIATE_TEST_SUITE_P(
    ArgumentCount, CommandLine,
    ::testing::Values(
        Case{"none", {}, kModel, kSeq, 1, kUsage, "", kSeq},
        Case{"one", {"in.seq"}, kModel, kSeq, 1, kUsage, "", kSeq},
        Case{"two", {"in.seq", "out.rep"}, kModel, kSeq, 0, "", "", kSeqAndReport},
        Case{"three", {"in.seq", "out.rep", "x"}, kModel, kSeq, 0, "", "", kSeqAndReport},
        Case{"four", {"in.seq", "out.rep", "x", "y"}, kModel, kSeq, 0, "", "", kSeqAndReport},
        Case{"five", {"in.seq", "out.rep", "x", "y", "z"}, kModel, kSeq, 1, kUsage, "", kSeq},
        Case{"six", {"a", "b", "c", "d", "e", "f"}, kModel, kSeq, 1, kUsage, "", kSeq},
        Case{"usage before setup",
             {"in.seq"},
             {{"ZEL_DATA", std::nullopt}},
             kSeq,
             1,
             kUsage,
             "",
             kSeq}),
    test_support::CaseName());

INSTANTIATE_TEST_SUITE_P(
    DataDirectory, CommandLine,
    ::testing::Values(
        Case{"unset",
             {"in.seq", "out.rep"},
             {{"ZEL_DATA", std::nullopt}},
             kSeq,
             1,
             kSetup,
             "",
             kSeq},
        Case{"empty", {"in.seq", "out.rep"}, {{"ZEL_DATA", ""}}, kSeq, 1, kSetup, "", kSeq},
        Case{"spaces", {"in.seq", "out.rep"}, {{"ZEL_DATA", "   "}}, kSeq, 1, kSetup, "", kSeq},
        Case{"trailing spaces",
             {"in.seq", "out.rep"},
             {{"ZEL_DATA", "model   "}},
             kSeq,
             0,
             "",
             "",
             kSeqAndReport},
        Case{"trailing slash",
             {"in.seq", "out.rep"},
             {{"ZEL_DATA", "model/"}},
             kSeq,
             0,
             "",
             "",
             kSeqAndReport},
        Case{"leading spaces",
             {"in.seq", "out.rep"},
             {{"ZEL_DATA", "  model"}},
             kSeq,
             1,
             "",
             failure(kMissing, "1 named   model/ldfb.zel", kBefore),
             kSeq},
        Case{"trailing tab",
             {"in.seq", "out.rep"},
             {{"ZEL_DATA", "model\t"}},
             kSeq,
             1,
             "",
             failure(kMissing, "1 named model\t/ldfb.zel", kBefore),
             kSeq}),
    test_support::CaseName());

INSTANTIATE_TEST_SUITE_P(
    OpenFailures, CommandLine,
    ::testing::Values(
        Case{"no model",
             {"in.seq", "out.rep"},
             {{"ZEL_DATA", "elsewhere"}},
             kSeq,
             1,
             "",
             failure(kMissing, "1 named elsewhere/ldfb.zel", kBefore),
             kSeq},
        Case{"missing sequence",
             {"none.seq", "out.rep"},
             kModel,
             {},
             1,
             "",
             failure(kMissing, "9 named none.seq", kReading),
             {{"out.rep", ""}}},
        Case{"missing sequence keeps report",
             {"none.seq", "out.rep"},
             kModel,
             {{"out.rep", "old report\n"}},
             1,
             "",
             failure(kMissing, "9 named none.seq", kReading),
             {{"out.rep", "old report\n"}}},
        Case{"empty sequence name",
             {"", "out.rep"},
             kModel,
             kSeq,
             1,
             "",
             failure("open: null file name", "9 named ", kReading),
             {{"in.seq", kShortSeq}, {"out.rep", ""}}},
        Case{"blank report name",
             {"in.seq", "   "},
             kModel,
             kSeq,
             1,
             "",
             failure("open: null file name", "8 named ", kReading),
             kSeq},
        Case{"report name too long",
             {"in.seq", std::string(1025, 'r')},
             kModel,
             kSeq,
             1,
             "",
             failure("open: File name too long", "8 named " + std::string(1025, 'r'), kReading),
             kSeq},
        Case{"sequence is a directory",
             {"model", "out.rep"},
             kModel,
             {},
             1,
             "",
             failure("read: Is a directory", "9 named model", kReading, "(a)"),
             {{"out.rep", ""}}},
        Case{"longer report cut",
             {"in.seq", "out.rep"},
             kModel,
             {{"in.seq", kShortSeq}, {"out.rep", std::string(5000, 'x') + "\n"}},
             0,
             "",
             "",
             kSeqAndReport},
        // The report would replace an input: refused before anything is
        // written, by the file's identity rather than its name.
        Case{"same file for sequence and report",
             {"in.seq", "in.seq"},
             kModel,
             kSeq,
             1,
             "",
             failure("open: Same file as the report", "9 named in.seq", kReading),
             kSeq},
        Case{"report names the sequence another way",
             {"in.seq", "./in.seq"},
             kModel,
             kSeq,
             1,
             "",
             failure("open: Same file as the report", "9 named in.seq", kReading),
             kSeq},
        Case{"report is a model file",
             {"in.seq", "model/five.mat"},
             kModel,
             kSeq,
             1,
             "",
             failure("open: Same file as a model file", "8 named model/five.mat", kReading),
             kSeq},
        Case{"report is a model file by another path",
             {"in.seq", "model/../model/bs.list"},
             kModel,
             kSeq,
             1,
             "",
             failure("open: Same file as a model file", "8 named model/../model/bs.list", kReading),
             kSeq}),
    test_support::CaseName());

// Links to an input are the input itself: the report is refused through a
// symbolic link and a hard link alike, and the input keeps its bytes.
TEST(ReportFile, LinkToAnInputIsRefused) {
  struct LinkCase {
    std::string target;  // what the report name leads to
    bool hard;
    std::string first_line;
    std::string unit;
  };
  // The unit tells which open was refused: a clash with the sequence is reported on the sequence
  // file, a clash with a model file on the report.
  const LinkCase cases[] = {
      {"in.seq", false, "open: Same file as the report", "9 named in.seq"},
      {"in.seq", true, "open: Same file as the report", "9 named in.seq"},
      {"model/ldfb.zel", false, "open: Same file as a model file", "8 named out.rep"},
      {"model/ldfb.zel", true, "open: Same file as a model file", "8 named out.rep"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.target + (c.hard ? " (hard link)" : " (symbolic link)"));
    Sandbox box;
    Invocation run = quvel_run({"in.seq", "out.rep"}, kModel, model_files("model"));
    run.files["in.seq"] = kShortSeq;
    // The files are written ahead of the run because a hard link can only be made to a file that
    // exists.
    for (const auto& [name, content] : run.files) box.write(name, content);
    const std::string work = box.dir() + "/work/";
    // link resolves both paths from the test's own directory, so both need the work prefix. A
    // symbolic link stores its text as given and resolves it from the directory holding the link,
    // so the target stays relative.
    ASSERT_EQ(c.hard ? link((work + c.target).c_str(), (work + "out.rep").c_str())
                     : symlink(c.target.c_str(), (work + "out.rep").c_str()),
              0);
    const RunResult result = box.run(run);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, failure(c.first_line, c.unit, kReading));
    Files expected = model_files("model");
    expected["in.seq"] = kShortSeq;
    // A hard link is listed as a file with the input's bytes, while the symbolic link is expected
    // to be absent from the listing.
    if (c.hard) expected["out.rep"] = expected[c.target];
    EXPECT_EQ(result.files, expected);
  }
}

// Missing later model files: the failure names the file, and the record
// operations on the first file change the "lately" words.
TEST(ModelFiles, LaterMissingFileNamesItAfterReading) {
  for (const std::string missing : {"five.mat", "bs.list"}) {
    Sandbox box;
    Files files = model_files("model");
    files.erase("model/" + missing);
    Invocation run = quvel_run({"in.seq", "out.rep"}, kModel, files);
    run.files["in.seq"] = kShortSeq;
    const RunResult result = box.run(run);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, failure(kMissing, "1 named model/" + missing, kReading)) << missing;
    // No report exists yet, so the model files are all opened before the report is created.
    EXPECT_EQ(result.files.count("out.rep"), 0u) << missing;
  }
}

TEST(ReportFile, UnwritableExistingReportIsKept) {
  Sandbox box;
  Invocation run = quvel_run({"in.seq", "out.rep"}, kModel, model_files("model"));
  run.files["in.seq"] = kShortSeq;
  run.as_nobody = true;
  box.write("out.rep", "old report\n");
  chmod((box.dir() + "/work/out.rep").c_str(), 0444);
  const RunResult result = box.run(run);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            failure("write start: can't write file", "8 named out.rep", kWriting, "(a)"));
  EXPECT_EQ(result.files.at("out.rep"), "old report\n");
}

// On Linux /dev/full opens normally and fails every write with ENOSPC, so this run fails only once
// its output reaches the device.
TEST(ReportFile, FullDiskIsAFailure) {
  Sandbox box;
  Invocation run = quvel_run({"in.seq", "/dev/full"}, kModel, model_files("model"));
  run.files["in.seq"] = kShortSeq;
  const RunResult result = box.run(run);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("No space left on device"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("apparent state: unit 8 named /dev/full"), std::string::npos);
}

// A sequence file that is a pipe nobody writes to holds the run after the
// report file was opened, so signals arrive at a known point.
struct Held {
  // Must stay declared before fifo, whose initialiser calls box.dir(): members are built in the
  // order of declaration.
  Sandbox box;
  std::string fifo;
  // Negative while no write end is held, which both the waiting loop and the destructor test.
  int writer = -1;
  Held() : fifo(box.dir() + "/work/in.fifo") { mkfifo(fifo.c_str(), 0666); }
  ~Held() {
    if (writer >= 0) close(writer);
  }
  // Waits until the run has opened the pipe (its report file and its signal
  // handlers are set up before that), then holds the pipe's write end open
  // without writing, so that the run waits in its first read. A write end
  // opened without waiting exists only once a reader is there.
  void wait_for_reader() {
    // Opening with O_NONBLOCK fails while the pipe has no reader, so each failure means the run is
    // not there yet. 6000 tries 10 ms apart give it about a minute.
    for (int i = 0; i < 6000 && writer < 0; ++i) {
      writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A fatal assertion leaves only this function, so the caller carries on after a failure.
    ASSERT_GE(writer, 0) << "the run never opened its sequence file";
  }
};

// The order matters: a signal sent before the pipe is open could arrive before the handlers are
// set. held must outlive the wait, because closing its write end would give the run an end of file
// and let it go on.
RunResult interrupt(Held& held, const Invocation& run, int signo) {
  Child child = held.box.start(run);
  held.wait_for_reader();
  child.signal(signo);
  return child.wait();
}

TEST(Signals, StopTheRunWithTheirLine) {
  const std::pair<int, std::string> cases[] = {
      {SIGINT, "Interrupt\n"}, {SIGTERM, "Killed\n"}, {SIGQUIT, "Quit signal\n"}};
  for (const auto& [signo, line] : cases) {
    // Each signal gets its own sandbox and pipe, so no write end or report is carried over from
    // the previous one.
    Held held;
    Invocation run = quvel_run({"in.fifo", "out.rep"}, kModel, model_files("model"));
    run.files["out.rep"] = "old report\n";
    const RunResult result = interrupt(held, run, signo);
    EXPECT_EQ(result.status, 1) << line;
    EXPECT_EQ(result.err, line);
    // The run is stopped while waiting for its sequence, before it has replaced anything in the
    // existing report.
    EXPECT_EQ(result.files.at("out.rep"), "old report\n") << line;
  }
}

TEST(Signals, IgnoredInterruptStaysIgnored) {
  Held held;
  Invocation run = quvel_run({"in.fifo", "out.rep"}, kModel, model_files("model"));
  run.ignored_signals = {SIGINT};
  Child child = held.box.start(run);
  held.wait_for_reader();
  child.signal(SIGINT);
  // Leaves time for SIGINT to act if it were not ignored; standard error would then hold
  // "Interrupt" instead of the line for SIGTERM.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  child.signal(SIGTERM);
  const RunResult result = child.wait();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Killed\n");
  // There was no earlier report here, so the file the run created before reading is left empty.
  EXPECT_EQ(result.files.at("out.rep"), "");
}

}  // namespace
}  // namespace quvel::e2e
