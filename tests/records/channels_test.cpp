// Opening, writing and closing channels, the exit routine, and the exact
// failure reports of file access, each run in a fresh process where the
// process's own exit matters.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "records/records.h"
#include "test_support.h"

namespace {

using quvel::Layout;
using quvel::OpenStatus;
using quvel::ReadResult;
using quvel::Target;
using quvel::Value;
using records_test::ChildRun;
using records_test::run_scenario;
using records_test::TempDir;

// The last line of a failure report tells of the latest record operation in the process, not of
// the open that failed. This text is expected when no record has been read or written yet, even if
// a channel was opened.
const std::string kNeverWritten = "lately writing direct unformatted external IO\n";
const std::string kAfterRead = "lately reading sequential formatted external IO\n";
const std::string kAfterWrite = "lately writing sequential formatted external IO\n";

// Writes records numbered from 0 to an open channel. The value 0.25 is exact in binary, so two
// decimals show it without rounding.
void write_report_lines(int unit, int count) {
  const Layout layout("(' Promoter Pos:',I7,' LDF-',F6.2)");
  for (int32_t i = 0; i < count; ++i) {
    const Value values[] = {i, 0.25f};
    quvel::write_record(unit, layout, values);
  }
}

// The text write_report_lines should leave in the file, formed without a channel. Layout and
// values must stay the same in both functions, or the comparisons fail for no fault of the
// channels.
std::string report_lines(int count) {
  const Layout layout("(' Promoter Pos:',I7,' LDF-',F6.2)");
  std::string text;
  for (int32_t i = 0; i < count; ++i) {
    const Value values[] = {i, 0.25f};
    text += quvel::format_record(layout, values);
  }
  return text;
}

// ------------------------------------------------------------- scenarios

RECORDS_SCENARIO(open_old) { quvel::open_channel(1, argument, OpenStatus::old); }

RECORDS_SCENARIO(open_unknown_on_8) { quvel::open_channel(8, argument, OpenStatus::unknown); }

// Here the argument is a directory, not a file. The read before the failing open is what changes
// the report's last line to the reading one.
RECORDS_SCENARIO(open_missing_after_read) {
  quvel::open_channel(1, argument + "/present", OpenStatus::old);
  int32_t value = 0;
  const Target target[] = {Target(value)};
  quvel::read_record(1, Layout("(i3)"), target, false);
  quvel::close_channel(1);
  quvel::open_channel(1, argument + "/missing", OpenStatus::old);
}

// The report opened, then the sequence file missing.
RECORDS_SCENARIO(report_then_missing_sequence) {
  quvel::open_channel(8, argument + "/report", OpenStatus::unknown);
  quvel::open_channel(9, argument + "/missing.seq", OpenStatus::old);
}

// Returns with channel 8 still open and its records possibly still buffered; the tests expect them
// in the file, or the write's failure in the report, once the process has ended.
RECORDS_SCENARIO(write_report_and_end) {
  quvel::open_channel(8, argument, OpenStatus::unknown);
  write_report_lines(8, 3);
}

// Ends through the process exit: the registered exit routine closes.
RECORDS_SCENARIO(write_report_and_exit) {
  quvel::start_up();
  quvel::open_channel(8, argument, OpenStatus::unknown);
  write_report_lines(8, 3);
  // std::exit runs the routines registered for the exit, which std::_Exit would skip.
  std::exit(0);
}

RECORDS_SCENARIO(write_read_only_report) {
  // Root may write any file; drop to an ordinary user first.
  if (::geteuid() == 0 && ::setuid(65534) != 0) std::_Exit(99);
  // Opening a file that may only be read succeeds; the failure comes with the first write. The
  // change of user has to come before this, as the permission bits do not hold root back.
  quvel::open_channel(8, argument, OpenStatus::unknown);
  quvel::write_record(8, Layout("(a)"), std::vector<Value>{std::string_view("new")});
}

RECORDS_SCENARIO(stdout_lines) {
  quvel::write_line(quvel::kStdoutChannel, " use: quvel seqfile outfile");
  quvel::write_line(quvel::kStdoutChannel, "");
}

RECORDS_SCENARIO(stdout_to_full_device) {
  // Every write to /dev/full fails with "No space left on device"; putting it in place of
  // descriptor 1 makes standard output fail the same way.
  const int full = ::open("/dev/full", O_WRONLY);
  ::dup2(full, 1);
  quvel::write_line(quvel::kStdoutChannel, "lost");
}

RECORDS_SCENARIO(exit_routine_twice) {
  quvel::open_channel(8, argument, OpenStatus::unknown);
  write_report_lines(8, 2);
  quvel::close_all_channels();
  // The second run of the exit routine finds every channel closed: channel 8
  // is, so this write fails instead of reaching the file.
  quvel::close_all_channels();
  // The layout shows up in the report as the last format, because the failure arises inside a
  // record operation.
  write_report_lines(8, 1);
}

// ------------------------------------------------------------- tests

TEST(FailureReport, MissingFileBeforeAnyRecordOperation) {
  TempDir dir;
  const std::string path = dir.file("ldfb.zel");
  const ChildRun run = run_scenario("open_old", path);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "open: No such file or directory\napparent state: unit 1 named " + path +
                         "\n" + kNeverWritten);
  // An open with status old must not create the file it fails to find.
  EXPECT_FALSE(records_test::file_exists(path));
}

TEST(FailureReport, MissingFileAfterRead) {
  TempDir dir;
  records_test::write_file(dir.file("present"), "  5\n");
  const ChildRun run = run_scenario("open_missing_after_read", dir.path());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "open: No such file or directory\napparent state: unit 1 named " +
                         dir.file("missing") + "\n" + kAfterRead);
}

TEST(FailureReport, BlankNameIsNullFileName) {
  // A name of blanks counts as an empty one, so the report has nothing between "named " and the
  // newline.
  for (const std::string name : {"", "    "}) {
    const ChildRun run = run_scenario("open_old", name);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "open: null file name\napparent state: unit 1 named \n" + kNeverWritten);
  }
}

// Names are never cut: up to 1024 characters they reach the system whole,
// beyond that the open fails with the system's message, naming the file in
// full.
TEST(FailureReport, LongNames) {
  TempDir dir;
  std::string name = dir.path();
  while (name.size() < 1024) {
    name += "/" + std::string(std::min<std::size_t>(200, 1024 - name.size() - 1), 'd');
  }
  ASSERT_EQ(name.size(), 1024u);
  ChildRun run = run_scenario("open_old", name + "      ");
  EXPECT_EQ(run.err, "open: No such file or directory\napparent state: unit 1 named " + name +
                         "\n" + kNeverWritten);
  const std::string too_long = name + "x";
  run = run_scenario("open_old", too_long);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "open: File name too long\napparent state: unit 1 named " + too_long + "\n" +
                         kNeverWritten);
}

TEST(FailureReport, ReadOnlyReportCannotBeWritten) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // reachable by the ordinary user
  const std::string path = dir.file("report");
  records_test::write_file(path, "old report\n");
  ::chmod(path.c_str(), 0444);
  const ChildRun run = run_scenario("write_read_only_report", path);
  // 99 is the scenario's own code for failing to change user, kept apart from the 1 of a reported
  // failure.
  ASSERT_NE(run.exit_code, 99) << "cannot drop privileges";
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "write start: can't write file\napparent state: unit 8 named " + path +
                         "\nlast format: (a)\n" + kAfterWrite);
  EXPECT_EQ(records_test::read_file(path), "old report\n");
}

// Output that cannot be written is a failure, not a silent short report.
TEST(FailureReport, FullDeviceFailsAtTheEnd) {
  // Three short records fit in the buffer, so the error appears only when it is flushed at the
  // end. That is outside any record operation, and the report therefore has no "last format" line.
  const ChildRun run = run_scenario("write_report_and_end", "/dev/full");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "write: No space left on device\napparent state: unit 8 named /dev/full\n" +
                         kAfterWrite);
}

TEST(FailureReport, ErrorsOfStandardOutputAreIgnored) {
  const ChildRun run = run_scenario("stdout_to_full_device", "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
}

TEST(Channels, StandardOutputLines) {
  const ChildRun run = run_scenario("stdout_lines", "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, " use: quvel seqfile outfile\n\n");
  EXPECT_EQ(run.err, "");
}

TEST(Channels, ReportReplacesLongerFileExactly) {
  TempDir dir;
  const std::string path = dir.file("report");
  for (const char* scenario : {"write_report_and_end", "write_report_and_exit"}) {
    // The old content is far longer than three records; if the file were not cut to the new
    // length, its tail would remain after them. Both ways of ending the process are held to this.
    records_test::write_file(path, std::string(100000, 'o') + "\n");
    const ChildRun run = run_scenario(scenario, path);
    EXPECT_EQ(run.exit_code, 0) << scenario;
    EXPECT_EQ(run.err, "") << scenario;
    EXPECT_EQ(records_test::read_file(path), report_lines(3)) << scenario;
  }
}

TEST(Channels, NewReportIsCreated) {
  TempDir dir;
  const std::string path = dir.file("report");
  const ChildRun run = run_scenario("write_report_and_end", path);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(records_test::read_file(path), report_lines(3));
}

// A run that stops before the report is written leaves an existing report
// as it was and a new one empty.
TEST(Channels, FailureBeforeReportKeepsOldContent) {
  TempDir dir;
  const std::string report = dir.file("report");
  // On the first run there is no report file yet, and opening it as unknown creates it empty.
  ChildRun run = run_scenario("report_then_missing_sequence", dir.path());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "open: No such file or directory\napparent state: unit 9 named " +
                         dir.file("missing.seq") + "\n" + kNeverWritten);
  ASSERT_TRUE(records_test::file_exists(report));
  EXPECT_EQ(records_test::read_file(report), "");

  // On the second run the file has content, which must outlast the open: it may be cut only once
  // something is written.
  records_test::write_file(report, "old report\n");
  run = run_scenario("report_then_missing_sequence", dir.path());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(records_test::read_file(report), "old report\n");
}

TEST(Channels, ExitRoutineRunsOnce) {
  TempDir dir;
  const std::string path = dir.file("report");
  const ChildRun run = run_scenario("exit_routine_twice", path);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "write start: unit not connected\napparent state: unit 8 (unnamed)\n"
            "last format: (' Promoter Pos:',I7,' LDF-',F6.2)\n" +
                kAfterWrite);
  EXPECT_EQ(records_test::read_file(path), report_lines(2));
}

// The same file as sequence and report: read in full first, then replaced.
TEST(Channels, SameFileReadThenWritten) {
  TempDir dir;
  const std::string path = dir.file("both");
  records_test::write_file(path, "title\nACGT\nACGT\nACGT\n");
  // These channels run in the test's own process, so a failure is captured here instead of being
  // read from a child.
  records_test::FailureCapture no_failure;
  // The report is opened before the sequence is read, so this open must leave the content in place
  // for channel 9.
  quvel::open_channel(8, path, OpenStatus::unknown);
  quvel::open_channel(9, path, OpenStatus::old);
  std::string text(80, ' ');
  const Target target[] = {Target(text.data(), text.size())};
  // With true as the last argument the end of the file comes back as a result other than ok, which
  // ends the loop after the title and three lines.
  int lines = 0;
  while (quvel::read_record(9, Layout("(a)"), target, true) == ReadResult::ok) ++lines;
  EXPECT_EQ(lines, 4);
  write_report_lines(8, 1);
  quvel::close_channel(8);
  quvel::close_channel(9);
  EXPECT_EQ(no_failure.finish(), "");
  EXPECT_EQ(records_test::read_file(path), report_lines(1));
}

// A file that is only read is closed unchanged; reading a read-write
// channel and then writing goes on at the read position.
TEST(Channels, WritingAfterReadingContinuesAtReadPosition) {
  TempDir dir;
  const std::string path = dir.file("file");
  records_test::write_file(path, "first\nsecond\nthird\n");
  records_test::FailureCapture no_failure;
  quvel::open_channel(8, path, OpenStatus::unknown);
  std::string text(10, ' ');
  const Target target[] = {Target(text.data(), text.size())};
  EXPECT_EQ(quvel::read_record(8, Layout("(a)"), target, false), ReadResult::ok);
  quvel::close_channel(8);
  EXPECT_EQ(records_test::read_file(path), "first\nsecond\nthird\n");

  quvel::open_channel(8, path, OpenStatus::unknown);
  EXPECT_EQ(quvel::read_record(8, Layout("(a)"), target, false), ReadResult::ok);
  // The read has taken "first\n", so writing starts at byte 6 and the file ends after "new\n": 10
  // bytes remain of the former 19.
  quvel::write_line(8, "new");
  quvel::close_channel(8);
  EXPECT_EQ(no_failure.finish(), "");
  EXPECT_EQ(records_test::read_file(path), "first\nnew\n");
}

// A failure leaves the channels as they were; closing them after its report
// leaves the table ready for the next run, failure after failure.
TEST(Channels, ClosedAfterEachFailureForTheNext) {
  TempDir dir;
  const std::string path = dir.file("lines");
  records_test::write_file(path, "  1\n  2\n");
  int32_t value = 0;
  const Target target[] = {Target(value)};
  for (int round = 0; round < 3; ++round) {
    const std::string report = records_test::failure_of([&] {
      quvel::open_channel(30, path, OpenStatus::old);
      EXPECT_EQ(quvel::read_record(30, Layout("(i3)"), target, false), ReadResult::ok);
      EXPECT_EQ(value, 1);
      quvel::open_channel(31, dir.file("missing"), OpenStatus::old);
    });
    EXPECT_EQ(report, "open: No such file or directory\napparent state: unit 31 named " +
                          dir.file("missing") + "\n" + kAfterRead);
  }
  const std::string report =
      records_test::failure_of([&] { quvel::read_record(30, Layout("(i3)"), target, false); });
  EXPECT_EQ(report,
            "read start: unit not connected\napparent state: unit 30 (unnamed)\n"
            "last format: (i3)\n" +
                kAfterRead);
}

}  // namespace
