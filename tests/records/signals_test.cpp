// The fatal-signal handlers: their lines, the exit status, and the report
// file they leave behind.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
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

// One record is 33 bytes (14 + 7 + 5 + 6 and the line feed), so the big report comes to 9,900,000
// bytes, enough work for a signal to land in the middle of it.
constexpr int kBigReportLines = 300000;

// Gives the text expected for record i. Layout and value formula must stay equal to those of
// write_report, or the file comparisons fail. Record 1234 gets 234 / 100 = 2.34; the largest value
// is 9.99, so the field never overflows.
std::string report_record(int32_t i) {
  const Layout layout("(' Promoter Pos:',I7,' LDF-',F6.2)");
  const Value values[] = {i, static_cast<float>(i % 1000) / 100.0f};
  return quvel::format_record(layout, values);
}

void write_report(int lines) {
  const Layout layout("(' Promoter Pos:',I7,' LDF-',F6.2)");
  for (int32_t i = 0; i < lines; ++i) {
    const Value values[] = {i, static_cast<float>(i % 1000) / 100.0f};
    quvel::write_record(quvel::kReportChannel, layout, values);
  }
}

// The argument is "<signal number> <report path>".
void raise_after_writing(const std::string& argument) {
  const int sig = std::atoi(argument.c_str());
  // Splits at the first blank only, so later blanks stay in the path; atoi above has stopped at
  // that same blank.
  const std::string path = argument.substr(argument.find(' ') + 1);
  quvel::start_up();
  quvel::open_channel(quvel::kReportChannel, path, OpenStatus::unknown);
  write_report(10);
  if (sig == SIGABRT) std::abort();
  ::raise(sig);
  // Reached only if the handler returned. The text would then show up in run.out, which the test
  // wants empty.
  quvel::write_line(quvel::kStdoutChannel, "not stopped");
}

RECORDS_SCENARIO(raise_signal) { raise_after_writing(argument); }

// Depends on run_scenario having set the three signals to be ignored before exec, since ignored
// signals stay ignored across it. start_up must leave them so.
RECORDS_SCENARIO(interrupts_while_ignored) {
  quvel::start_up();
  ::raise(SIGINT);
  ::raise(SIGQUIT);
  ::raise(SIGHUP);
  quvel::write_line(quvel::kStdoutChannel, "survived");
}

// Closes the channels before the signal, so that the handler runs with the report already
// complete.
RECORDS_SCENARIO(signal_after_exit_routine) {
  quvel::start_up();
  quvel::open_channel(quvel::kReportChannel, argument, OpenStatus::unknown);
  write_report(5);
  quvel::close_all_channels();
  ::raise(SIGTERM);
}

RECORDS_SCENARIO(big_report) {
  quvel::start_up();
  quvel::open_channel(quvel::kReportChannel, argument, OpenStatus::unknown);
  write_report(kBigReportLines);
}

TEST(Signals, HandlersWriteTheirLineFlushAndCut) {
  struct Row {
    int sig;
    const char* line;
  };
  const Row rows[] = {
      {SIGINT, "Interrupt\n"},      {SIGTERM, "Killed\n"},
      {SIGQUIT, "Quit signal\n"},   {SIGFPE, "Floating Exception\n"},
      {SIGABRT, "IOT Trap\n"},      {SIGTRAP, "Trace trap\n"},
      {SIGHUP, "Hangup\n"},         {SIGALRM, "Alarm clock\n"},
      {SIGUSR1, "User signal 1\n"}, {SIGUSR2, "User signal 2\n"},
  };
  TempDir dir;
  const std::string path = dir.file("report");
  std::string ten_lines;
  for (int32_t i = 0; i < 10; ++i) ten_lines += report_record(i);
  for (const Row& row : rows) {
    records_test::write_file(path, std::string(5000, 'o'));
    const ChildRun run = run_scenario("raise_signal", std::to_string(row.sig) + " " + path);
    EXPECT_EQ(run.exit_code, 1) << row.line;
    EXPECT_EQ(run.err, row.line);
    EXPECT_EQ(run.out, "") << row.line;
    // The buffered lines reach the file, and the older, longer content is cut.
    EXPECT_EQ(records_test::read_file(path), ten_lines) << row.line;
  }
}

TEST(Signals, InterruptsIgnoredAtStartStayIgnored) {
  records_test::ChildOptions options;
  options.ignore_interrupts = true;
  const ChildRun run = run_scenario("interrupts_while_ignored", "", options);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "survived\n");
  EXPECT_EQ(run.err, "");
}

TEST(Signals, AfterTheExitRoutineOnlyTheLine) {
  TempDir dir;
  const std::string path = dir.file("report");
  records_test::write_file(path, std::string(5000, 'o'));
  const ChildRun run = run_scenario("signal_after_exit_routine", path);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Killed\n");
  std::string expected;
  for (int32_t i = 0; i < 5; ++i) expected += report_record(i);
  EXPECT_EQ(records_test::read_file(path), expected);
}

// Whenever the signal comes, the report file holds its old content or a
// prefix of this run's report.
TEST(Signals, ReportIsOldOrPrefixAtAnyMoment) {
  TempDir dir;
  const std::string path = dir.file("report");
  std::string full;
  for (int32_t i = 0; i < kBigReportLines; ++i) full += report_record(i);
  // At a third of the new size, the old content can be overtaken during the run, so signals may
  // fall before and after that point. Records start with a blank, so the old bytes can't pass for
  // a prefix.
  const std::string old(full.size() / 3, 'o');
  std::mt19937 random(7);
  int stopped = 0;
  for (int round = 0; round < 12; ++round) {
    records_test::write_file(path, old);
    records_test::ChildOptions options;
    options.signal = round % 2 ? SIGINT : SIGTERM;
    options.delay_us = std::uniform_int_distribution<int>(0, 90000)(random);
    const ChildRun run = run_scenario("big_report", path, options);
    const std::string content = records_test::read_file(path);
    // Three outcomes are possible: a handler stopped the run, the signal came before start_up had
    // installed the handlers, or the report was finished first.
    if (run.exit_code == 1) {
      ++stopped;
      EXPECT_EQ(run.err, options.signal == SIGINT ? "Interrupt\n" : "Killed\n");
    } else if (run.term_signal != 0) {
      // Arrived before the handlers were installed.
      EXPECT_EQ(run.term_signal, options.signal);
      EXPECT_EQ(content, old);
    } else {
      EXPECT_EQ(run.exit_code, 0);
    }
    const bool is_old = content == old;
    // Empty content counts as a prefix; content longer than the full report does not.
    const bool is_prefix = full.compare(0, content.size(), content) == 0;
    EXPECT_TRUE(is_old || is_prefix) << "round " << round << ": " << content.size() << " bytes";
    if (run.exit_code == 0) {
      EXPECT_EQ(content, full);
    }
  }
  // Without at least one round stopped by a handler, the checks above would have proved nothing
  // about the handlers.
  EXPECT_GT(stopped, 0);
}

}  // namespace
