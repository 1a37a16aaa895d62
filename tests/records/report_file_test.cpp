// The report file against what happens around it: a reader that goes away,
// a file-size limit, a kill the handlers never see, a second writer.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "records/records.h"
#include "test_support.h"

namespace {

using quvel::Layout;
using quvel::OpenStatus;
using quvel::Value;
using records_test::ChildRun;
using records_test::run_scenario;
using records_test::TempDir;

const std::string kAfterWrite = "lately writing sequential formatted external IO\n";
const std::string kNeverWritten = "lately writing direct unformatted external IO\n";
constexpr const char* kLineLayout = "(' Promoter Pos:',I7,' LDF-',F6.2)";

void write_lines(int unit, int count) {
  const Layout layout(kLineLayout);
  for (int32_t i = 0; i < count; ++i) {
    const Value values[] = {i, 0.25f};
    quvel::write_record(unit, layout, values);
  }
}

std::string lines(int count) {
  const Layout layout(kLineLayout);
  std::string text;
  for (int32_t i = 0; i < count; ++i) {
    const Value values[] = {i, 0.25f};
    text += quvel::format_record(layout, values);
  }
  return text;
}

// ------------------------------------------------------------- scenarios

// The report on a pipe whose reader has gone: the name reaches the pipe's
// write end through /proc, as /dev/stdout does.
RECORDS_SCENARIO(report_to_closed_pipe) {
  quvel::start_up();
  int fds[2];
  if (::pipe(fds) != 0) std::_Exit(99);
  ::close(fds[0]);
  quvel::open_channel(8, "/proc/self/fd/" + std::to_string(fds[1]), OpenStatus::unknown);
  write_lines(8, 20);
}

// The report under a file-size limit of 1000 bytes.
RECORDS_SCENARIO(report_beyond_size_limit) {
  quvel::start_up();
  const rlimit limit{1000, 1000};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(99);
  quvel::open_channel(8, argument, OpenStatus::unknown);
  write_lines(8, 100);
}

// Killed once the first buffer of the report has reached the file, by a
// signal no handler sees.
RECORDS_SCENARIO(killed_after_first_flush) {
  quvel::start_up();
  quvel::open_channel(8, argument, OpenStatus::unknown);
  write_lines(8, std::atoi(std::getenv("QUVEL_KILL_AFTER_LINES")));
  ::raise(SIGKILL);
}

RECORDS_SCENARIO(report_to_fifo) {
  quvel::start_up();
  quvel::open_channel(8, argument, OpenStatus::unknown);
  write_lines(8, 3);
}

RECORDS_SCENARIO(open_report_as_nobody) {
  // Root may read any file; drop to an ordinary user first.
  if (::geteuid() == 0 && ::setuid(65534) != 0) std::_Exit(99);
  quvel::open_channel(8, argument, OpenStatus::unknown);
}

// ------------------------------------------------------------- tests

// SIGPIPE and SIGXFSZ do not end the run: the write fails, and the failure
// report says why. Written up to the limit, the file is cut there.
TEST(ReportFile, BrokenPipeAndSizeLimitAreWriteFailures) {
  TempDir dir;
  const std::string path = dir.file("report");
  {
    const ChildRun run = run_scenario("report_to_closed_pipe", "");
    EXPECT_EQ(run.term_signal, 0);
    EXPECT_EQ(run.exit_code, 1);
    // The name the channel got is that of a descriptor of the child.
    EXPECT_EQ(run.err.substr(0, run.err.find("/proc/")),
              "write: Broken pipe\napparent state: unit 8 named ");
    EXPECT_EQ(run.err.substr(run.err.find('\n', run.err.find("/proc/"))), "\n" + kAfterWrite);
  }
  {
    records_test::write_file(path, std::string(5000, 'o'));
    const ChildRun run = run_scenario("report_beyond_size_limit", path);
    EXPECT_EQ(run.term_signal, 0);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err,
              "write: File too large\napparent state: unit 8 named " + path + "\n" + kAfterWrite);
    EXPECT_EQ(records_test::read_file(path), lines(100).substr(0, 1000));
  }
}

// The file is cut at the write position when its first byte is written, so
// that even a kill that no handler sees leaves a prefix of the new report,
// never new bytes followed by the old file's tail.
TEST(ReportFile, KillWithoutHandlerLeavesAPrefix) {
  TempDir dir;
  const std::string path = dir.file("report");
  // Enough lines for one full output buffer (64 KiB) and some more.
  const int count = 3000;
  const std::string full = lines(count);
  ASSERT_GT(full.size(), std::size_t{1} << 16);
  records_test::write_file(path, std::string(full.size() * 2, 'o'));
  ::setenv("QUVEL_KILL_AFTER_LINES", std::to_string(count).c_str(), 1);
  const ChildRun run = run_scenario("killed_after_first_flush", path);
  ::unsetenv("QUVEL_KILL_AFTER_LINES");
  EXPECT_EQ(run.term_signal, SIGKILL);
  EXPECT_EQ(records_test::read_file(path), full.substr(0, std::size_t{1} << 16));
}

// The report is locked while it is open: a second open of the same file for
// writing fails and leaves it alone, and once the first is closed the file
// can be opened again.
TEST(ReportFile, SecondWriterFindsItLocked) {
  TempDir dir;
  const std::string path = dir.file("report");
  records_test::write_file(path, "old report\n");
  const std::string report = records_test::failure_of([&] {
    quvel::open_channel(8, path, OpenStatus::unknown);
    quvel::open_channel(30, path, OpenStatus::unknown);
  });
  // (The "lately" line tells of earlier tests in this process.)
  EXPECT_EQ(report.substr(0, report.rfind("lately")),
            "open: Locked by another run\napparent state: unit 30 named " + path + "\n");
  EXPECT_EQ(records_test::read_file(path), "old report\n");

  // Another process's lock, on a file its user may write but not read: the
  // open must not empty it before it finds the lock.
  ::chmod(dir.path().c_str(), 0755);  // reachable by the ordinary user
  ::chmod(path.c_str(), 0222);
  const int held = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const ChildRun run = run_scenario("open_report_as_nobody", path);
  ::close(held);
  ASSERT_NE(run.exit_code, 99) << "cannot drop privileges";
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "open: Locked by another run\napparent state: unit 8 named " + path + "\n" +
                         kNeverWritten);
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(records_test::read_file(path), "old report\n");

  EXPECT_EQ(records_test::failure_of([&] {
              quvel::open_channel(8, path, OpenStatus::unknown);
              write_lines(8, 2);
              quvel::close_channel(8);
            }),
            "(no failure)");
  EXPECT_EQ(records_test::read_file(path), lines(2));
}

// A FIFO as the report waits for its reader, as any program's output does,
// instead of dropping the report into the pipe's buffer; and the fatal
// signals reach the run while it waits.
TEST(ReportFile, FifoWaitsForItsReader) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  records_test::ChildOptions options;
  options.signal = SIGTERM;
  options.delay_us = 300000;  // well after start-up: the run is waiting by then
  const ChildRun run = run_scenario("report_to_fifo", fifo, options);
  EXPECT_EQ(run.term_signal, 0);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Killed\n");
}

}  // namespace
