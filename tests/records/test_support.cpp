/*
 * Runs test code that is expected to fail and collects what it leaves behind, either in this
 * process by catching RunFailure or in a fresh copy of the test program. Scenarios enter a shared
 * table during static initialization. The parent forks, hands over name, argument and output paths
 * in environment variables, and executes its own binary with a filter that selects the child
 * entry. That entry looks the scenario up, redirects its output to the named files and runs it;
 * the parent waits before it reads them.
 */
#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "records/records.h"

namespace records_test {

FailureCapture::FailureCapture() {
  // Must be a writable array, because mkstemp puts the real name in place of the X's.
  char name[] = "/tmp/records-stderr-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  path_ = name;
  // Text buffered earlier belongs to the old standard error, so it goes out before the descriptor
  // is switched.
  std::fflush(stderr);
  saved_fd_ = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
}

std::string FailureCapture::finish() {
  // The destructor calls this again after an explicit finish; a second restore would use a
  // descriptor already closed.
  if (finished_) return {};
  finished_ = true;
  std::fflush(stderr);
  ::dup2(saved_fd_, 2);
  ::close(saved_fd_);
  std::string text = read_file(path_);
  ::unlink(path_.c_str());
  return text;
}

FailureCapture::~FailureCapture() { finish(); }

std::string failure_of(const std::function<void()>& body, int* status) {
  FailureCapture capture;
  std::string report = "(no failure)";
  int stop = -1;
  try {
    body();
  } catch (const quvel::RunFailure& failure) {
    report = failure.report();
    stop = 1;
    // Runs while the capture is still active, so that output from the closing is added to the
    // report and spoils the comparison. Other exception types pass through, and the capture's
    // destructor restores descriptor 2.
    quvel::close_all_channels_quietly();
  }
  const std::string written = capture.finish();
  if (!written.empty()) report += "(and on standard error: " + written + ")";
  if (status != nullptr) *status = stop;
  return report;
}

namespace {

std::map<std::string, Scenario>& scenarios() {
  // Built on first use, since registrations run from static initializers in several source files,
  // whose relative order is not fixed.
  static std::map<std::string, Scenario> registry;
  return registry;
}

void redirect(int fd, const char* variable) {
  const char* path = std::getenv(variable);
  if (path == nullptr) return;
  const int file = ::open(path, O_WRONLY | O_TRUNC | O_CREAT, 0600);
  ::dup2(file, fd);
  ::close(file);
}

}  // namespace

bool register_scenario(const char* name, Scenario scenario) {
  // The test files share this table, so scenario names must differ between them: a second
  // registration replaces the first.
  scenarios()[name] = scenario;
  return true;
}

ChildRun run_scenario(const std::string& name, const std::string& argument,
                      const ChildOptions& options) {
  TempDir capture;
  const std::string out_path = capture.file("out");
  const std::string err_path = capture.file("err");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("QUVEL_SCENARIO", name.c_str(), 1);
    ::setenv("QUVEL_SCENARIO_ARG", argument.c_str(), 1);
    ::setenv("QUVEL_SCENARIO_OUT", out_path.c_str(), 1);
    ::setenv("QUVEL_SCENARIO_ERR", err_path.c_str(), 1);
    ::signal(SIGINT, options.ignore_interrupts ? SIG_IGN : SIG_DFL);
    ::signal(SIGQUIT, options.ignore_interrupts ? SIG_IGN : SIG_DFL);
    ::signal(SIGHUP, options.ignore_interrupts ? SIG_IGN : SIG_DFL);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);  // the test framework's own chatter
    ::close(null_fd);
    ::execl("/proc/self/exe", "records_tests", "--gtest_also_run_disabled_tests",
            "--gtest_filter=RecordsScenario.DISABLED_Child", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ChildRun run;
  // The child has not been waited for yet, so its pid stays valid even if it has already ended.
  if (options.signal != 0) {
    ::usleep(static_cast<useconds_t>(options.delay_us));
    ::kill(pid, options.signal);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.term_signal = WTERMSIG(status);
  // A child that died before its redirection made no files, and they read as "".
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

}  // namespace records_test

// The entry of a scenario child: runs only in the copies that run_scenario
// starts, never in the test run itself.
TEST(RecordsScenario, DISABLED_Child) {
  const char* name = std::getenv("QUVEL_SCENARIO");
  if (name == nullptr) GTEST_SKIP() << "runs only as the child of run_scenario";
  const auto found = records_test::scenarios().find(name);
  if (found == records_test::scenarios().end()) ::_exit(126);
  // Pushes out the framework's own text before descriptor 1 becomes the scenario's output file.
  std::fflush(nullptr);
  records_test::redirect(1, "QUVEL_SCENARIO_OUT");
  records_test::redirect(2, "QUVEL_SCENARIO_ERR");
  try {
    found->second(std::getenv("QUVEL_SCENARIO_ARG"));
    quvel::close_all_channels();
  } catch (const quvel::RunFailure& failure) {
    const std::string report = failure.report();
    std::fwrite(report.data(), 1, report.size(), stderr);
    quvel::end_run(1);
  }
  // Ending the process here keeps the framework's result lines out of the captured output.
  quvel::end_run(0);
}
