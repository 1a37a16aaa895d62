// Whole runs whose report meets trouble from outside: a pipe whose reader
// stops, a FIFO nobody reads yet, a file-size limit, a second run on the
// same report, and memory that runs out. Each must end with a clear outcome
// and never hang; the waits are bounded here, in the test, and a run that
// outlives them is killed and counted as a fault.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support.h"

namespace quvel::reliability {
namespace {

using e2e::Invocation;
using e2e::RunResult;
using e2e::Sandbox;
using Env = std::map<std::string, std::optional<std::string>>;

const Env kModel{{"ZEL_DATA", "model"}};
const std::string kLatelyReading = "lately reading sequential formatted external IO";
const std::string kLatelyWriting = "lately writing sequential formatted external IO";
constexpr int kRunLimitMs = 60'000;

// quvel under /bin/sh, which first runs `setup` (a redirection, a ulimit).
Invocation through_shell(const std::string& setup, std::vector<std::string> args) {
  Invocation run = e2e::quvel_run({}, kModel, {});
  run.program = "/bin/sh";
  run.args = {"-c", setup + "; exec \"$0\" \"$@\"", QUVEL_BINARY};
  run.args.insert(run.args.end(), args.begin(), args.end());
  return run;
}

// The complete report of `input`, from a run into a regular file.
std::string complete_report(const LoadInput& input) {
  Sandbox box;
  Files files = input.model;
  files["in.seq"] = input.sequence;
  const RunResult r = box.run(e2e::quvel_run({"in.seq", "out.rep"}, kModel, files));
  EXPECT_EQ(r.status, 0) << r.err;
  return r.files.at("out.rep");
}

// Reads a FIFO opened without waiting: until `want` bytes have come, or,
// once some have, until the writers are gone; at most `limit`.
std::string read_fifo(int fd, std::size_t want, std::chrono::milliseconds limit) {
  std::string got;
  char block[1 << 16];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = read(fd, block, std::min(sizeof block, want - got.size()));
    if (n > 0) {
      got.append(block, static_cast<std::size_t>(n));
    } else if (n == 0 && !got.empty()) {
      break;  // the writer has closed
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // no writer yet, or no data
    }
  }
  return got;
}

// Lines 1, 2 and 4 of a failure report during a layout write, and that line 3
// names a layout.
void expect_write_failure(const RunResult& r, const std::string& reason, const std::string& unit) {
  const std::vector<std::string> lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 4u) << r.err;
  EXPECT_EQ(lines[0], "write: " + reason);
  EXPECT_EQ(lines[1], "apparent state: unit " + unit);
  EXPECT_EQ(lines[2].rfind("last format: (", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], kLatelyWriting);
}

const LoadInput& load_input() {
  static const LoadInput input = make_load_input(800'000);
  return input;
}

// A report on a pipe whose reader takes 100 bytes and goes away: the next
// write fails as a broken pipe, exit 1, instead of waiting for ever. Both
// as a FIFO named by the report and as /dev/stdout where standard output
// is that FIFO.
TEST(ReportPipe, ReaderThatStopsIsABrokenPipe) {
  const std::string complete = complete_report(load_input());
  ASSERT_GT(complete.size(), 300'000u);
  struct Case {
    const char* label;
    Invocation run;
    std::string unit;
  };
  const Case cases[] = {
      {"FIFO", e2e::quvel_run({"in.seq", "out.fifo"}, kModel, {}), "8 named out.fifo"},
      {"/dev/stdout", through_shell("exec >out.fifo", {"in.seq", "/dev/stdout"}),
       "8 named /dev/stdout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox box;
    Invocation run = c.run;
    run.files = load_input().model;
    run.files["in.seq"] = load_input().sequence;
    const std::string fifo = box.dir() + "/work/out.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Spawned child(box, run);
    const std::string head = read_fifo(reader, 100, std::chrono::milliseconds(kRunLimitMs));
    close(reader);
    bool hung = false;
    const RunResult r = child.wait(kRunLimitMs, &hung);
    ASSERT_FALSE(hung) << "the run did not end after its reader went away";
    EXPECT_EQ(head, complete.substr(0, 100));
    EXPECT_EQ(r.status, 1);
    expect_write_failure(r, "Broken pipe", c.unit);
  }
}

// A reader that stays but stops reading leaves the run waiting on a full
// pipe, inside a write of the report or in its last one at the close: the
// fatal signals must still stop it there.
TEST(ReportPipe, StalledReaderLeavesTheRunStoppable) {
  LoadInput small = load_input();
  small.sequence = sequence_file("small", load_input().sequence.substr(10, 60'000));
  const std::string short_report = complete_report(small);
  // More than one buffer of 64 KiB, less than two: the last write is the
  // close's.
  ASSERT_GT(short_report.size(), 70'000u);
  ASSERT_LT(short_report.size(), 130'000u);
  const LoadInput* inputs[] = {&load_input(), &small};
  for (const LoadInput* input : inputs) {
    SCOPED_TRACE(input == &small ? "waits at the close" : "waits in a write");
    Sandbox box;
    Invocation run = e2e::quvel_run({"in.seq", "out.fifo"}, kModel, input->model);
    run.files["in.seq"] = input->sequence;
    const std::string fifo = box.dir() + "/work/out.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Spawned child(box, run);
    // Until the pipe is full: what it holds stops growing.
    int held = 0;
    for (int still = 0; still < 20 && !child.ended();) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      int now = 0;
      ioctl(reader, FIONREAD, &now);
      still = now > 0 && now == held ? still + 1 : 0;
      held = now;
    }
    kill(child.pid(), SIGTERM);
    bool hung = false;
    const RunResult r = child.wait(kRunLimitMs, &hung);
    close(reader);
    ASSERT_FALSE(hung) << "SIGTERM did not stop a run waiting on its pipe";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Killed\n");
  }
}

// A FIFO that nobody reads yet holds the run until its reader comes, which
// then gets the whole report; a short report must not vanish into the
// pipe's buffer of a run that did not wait.
TEST(ReportPipe, FifoWithoutReaderWaitsForIt) {
  LoadInput input;
  input.model = fixture_model("model");
  input.sequence = sequence_file("short", random_letters(2000, 5));
  const std::string complete = complete_report(input);
  Sandbox box;
  Invocation run = e2e::quvel_run({"in.seq", "out.fifo"}, kModel, input.model);
  run.files["in.seq"] = input.sequence;
  const std::string fifo = box.dir() + "/work/out.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  Spawned child(box, run);
  // Long enough for a run that does not wait to be over.
  for (int i = 0; i < 50 && !child.ended(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::string got =
      read_fifo(reader, complete.size() + 1, std::chrono::milliseconds(kRunLimitMs));
  close(reader);
  bool hung = false;
  const RunResult r = child.wait(kRunLimitMs, &hung);
  ASSERT_FALSE(hung);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(got, complete);
}

// Under a file-size limit the run does not die of SIGXFSZ with the old
// file's tail behind the new bytes: the write fails, and the file holds a
// prefix of the report.
TEST(ReportFile, FileSizeLimitIsAWriteFailure) {
  const std::string complete = complete_report(load_input());
  Sandbox box;
  Invocation run = through_shell("ulimit -f 200", {"in.seq", "out.rep"});
  run.files = load_input().model;
  run.files["in.seq"] = load_input().sequence;
  run.files["out.rep"] = std::string(complete.size() + 1000, 'o');
  bool hung = false;
  Spawned child(box, run);
  const RunResult r = child.wait(kRunLimitMs, &hung);
  ASSERT_FALSE(hung);
  EXPECT_EQ(r.status, 1);
  expect_write_failure(r, "File too large", "8 named out.rep");
  const std::string& left = r.files.at("out.rep");
  EXPECT_GT(left.size(), 0u);
  EXPECT_LE(left.size(), 200u * 1024);
  EXPECT_EQ(complete.compare(0, left.size(), left), 0) << "not a prefix of the report";
}

// A report held by another run is refused at its open and left alone;
// two runs started together on one report leave one of their reports whole,
// and the other, if they met, fails at the open.
TEST(ReportFile, OneRunAtATimePerReport) {
  {
    Sandbox box;
    Invocation run = e2e::quvel_run({"in.seq", "out.rep"}, kModel, load_input().model);
    run.files["in.seq"] = load_input().sequence;
    box.write("out.rep", "another run's report\n");
    const int held = open((box.dir() + "/work/out.rep").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const RunResult r = box.run(run);
    close(held);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "open: Locked by another run\napparent state: unit 8 named out.rep\n" +
                         kLatelyReading + "\n");
    EXPECT_EQ(r.files.at("out.rep"), "another run's report\n");
  }

  // Two different sequences, so that a mixed report shows.
  const LoadInput a = make_load_input(400'000);
  LoadInput b = a;
  b.sequence = sequence_file("other", random_letters(400'000, 9, "ACGT"));
  const std::string report_a = complete_report(a), report_b = complete_report(b);
  ASSERT_NE(report_a, report_b);
  ASSERT_GT(report_a.size(), 200'000u);
  // Each run in a sandbox of its own, the report in a third place.
  Sandbox box_a, box_b, shared;
  for (Sandbox* box : {&box_a, &box_b}) {
    for (const auto& [name, content] : a.model) box->write(name, content);
  }
  write_file(box_a.dir() + "/in.seq", a.sequence);
  write_file(box_b.dir() + "/in.seq", b.sequence);
  const std::string report = shared.dir() + "/out.rep";
  const std::string refusal = "open: Locked by another run\napparent state: unit 8 named " +
                              report + "\n" + kLatelyReading + "\n";
  int refused = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Spawned first(box_a, e2e::quvel_run({box_a.dir() + "/in.seq", report}, kModel, {}));
    Spawned second(box_b, e2e::quvel_run({box_b.dir() + "/in.seq", report}, kModel, {}));
    bool hung_first = false, hung_second = false;
    const RunResult r1 = first.wait(kRunLimitMs, &hung_first);
    const RunResult r2 = second.wait(kRunLimitMs, &hung_second);
    ASSERT_FALSE(hung_first || hung_second);
    for (const RunResult* r : {&r1, &r2}) {
      if (r->status == 1) {
        ++refused;
        EXPECT_EQ(r->err, refusal);
      } else {
        EXPECT_EQ(r->status, 0);
        EXPECT_EQ(r->err, "");
      }
    }
    EXPECT_FALSE(r1.status == 1 && r2.status == 1);
    const std::string left = e2e::read_file(report);
    EXPECT_TRUE(left == report_a || left == report_b) << left.size() << " bytes, mixed";
  }
  std::cout << refused << " of 10 rounds had a run refused by the lock\n";
}

// Memory that runs out ends the run with a failure report, not with an
// abort, and the old report is kept.
TEST(Memory, RunningOutIsAFailureReport) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
  Sandbox box;
  // 30 million letters: the sequence tables alone take 60 MB.
  const std::string seq = box.dir() + "/big.seq";
  write_file(seq, sequence_file("big", random_letters(30'000'000, 3)));
  Invocation run = through_shell("ulimit -v 40000", {seq, "out.rep"});
  run.files = fixture_model("model");
  run.files["out.rep"] = "old report\n";
  bool hung = false;
  Spawned child(box, run);
  const RunResult r = child.wait(kRunLimitMs, &hung);
  ASSERT_FALSE(hung);
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[0], "memory: cannot allocate");
  EXPECT_EQ(lines[1], "apparent state: unit 9 named " + seq);
  EXPECT_EQ(lines[2], kLatelyReading);
  EXPECT_EQ(r.files.at("out.rep"), "old report\n");
}

// Memory that runs out at whatever point of a run leaves the report file as
// the man page says: the old report, or a prefix of the new one that is not
// empty. The limits swept most finely lie just below the least one a run
// needs, where the memory runs out late, as the report is written.
TEST(Memory, AnyLimitLeavesTheOldReportOrAPrefixOfTheNew) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
  Sandbox box;
  // 5 million letters, several reading threads, a short report.
  const std::string seq = box.dir() + "/big.seq";
  write_file(seq, sequence_file("big", random_letters(5'000'000, 11)));
  const Files model = fixture_model("model");
  std::string complete;
  {
    Invocation run = e2e::quvel_run({seq, "out.rep"}, kModel, model);
    Spawned child(box, run);
    bool hung = false;
    const RunResult r = child.wait(kRunLimitMs, &hung);
    ASSERT_EQ(r.status, 0) << r.err;
    complete = r.files.at("out.rep");
  }
  const std::string old_report = "old report\n";
  int kept = 0, prefixes = 0;
  bool started = false;
  // Runs under `limit` KiB of address space, checks what it left, and
  // tells whether the run completed.
  const auto completes_under = [&](long limit) {
    Invocation run = through_shell("ulimit -v " + std::to_string(limit), {seq, "out.rep"});
    run.files = model;
    run.files["out.rep"] = old_report;
    bool hung = false;
    Spawned child(box, run);
    const RunResult r = child.wait(kRunLimitMs, &hung);
    EXPECT_FALSE(hung) << limit;
    const std::string left = r.files.at("out.rep");
    // Under the lowest limits the process dies before it runs at all (the
    // loader cannot map its thread storage): nothing of ours to check but
    // that the file is untouched.
    if (!started && r.status != 0 && r.status != 1) {
      EXPECT_EQ(left, old_report) << limit << " KiB";
      return false;
    }
    started = true;
    if (r.status == 0) {
      EXPECT_TRUE(left == complete) << limit << " KiB: status 0 with " << left.size() << " bytes";
      return true;
    }
    EXPECT_EQ(r.status, 1) << limit << " KiB: " << r.err;
    EXPECT_EQ(lines_of(r.err + "\n").at(0), "memory: cannot allocate") << limit << " KiB";
    if (left == old_report) {
      ++kept;
    } else {
      EXPECT_TRUE(!left.empty() && complete.compare(0, left.size(), left) == 0)
          << limit << " KiB: " << left.size() << " bytes, neither the old report nor a prefix";
      ++prefixes;
    }
    return false;
  };
  long least = 1024;  // KiB
  while (least < (1L << 16) && !completes_under(least)) least += 32;
  ASSERT_LT(least, 1L << 16) << "no run completed under 64 MiB";
  for (long limit = least - 4; limit > least - 512; limit -= 4) completes_under(limit);
  std::cout << "first complete run under " << least << " KiB; of the failed runs, " << kept
            << " kept the old report and " << prefixes << " left a prefix of the new\n";
}

}  // namespace
}  // namespace quvel::reliability
