// Helpers of the records tests: temporary files, capture of standard
// error, failure reports of thrown failures, and scenarios run in a fresh
// process.
#pragma once

#include <functional>
#include <string>

#include "support/test_support.h"

namespace records_test {

// Scratch directories and whole files, as every room's tests have them.
using quvel::test_support::file_exists;
// A file not made yet reads as "".
inline std::string read_file(const std::string& path) {
  return quvel::test_support::read_file_if_any(path);
}
using quvel::test_support::TempDir;
using quvel::test_support::write_file;

// Gathers what is written on descriptor 2 for its lifetime.
class FailureCapture {
 public:
  FailureCapture();
  ~FailureCapture();
  // Ends the capture and returns the bytes written on standard error.
  std::string finish();

 private:
  int saved_fd_ = -1;
  std::string path_;
  bool finished_ = false;
};

// Runs `body` and, when it throws a RunFailure, closes every channel as a
// front end does after the report, and returns the failure report (nothing
// may reach standard error meanwhile); "(no failure)" when it returned
// normally. `status` gets 1 after a failure, else -1.
std::string failure_of(const std::function<void()>& body, int* status = nullptr);

// ------------------------------------------------- scenarios in a new process

using Scenario = void (*)(const std::string& argument);
bool register_scenario(const char* name, Scenario scenario);

struct ChildRun {
  int exit_code = -1;  // -1 when ended by a signal
  int term_signal = 0;
  std::string out;  // standard output of the scenario
  std::string err;  // standard error of the scenario
};

// Runs the named scenario in a fresh copy of the test program, with the
// records room in its initial state. The child ends as a front end does: a
// scenario that returns has its channels closed and ends with status 0; a
// RunFailure, from the scenario or the closing, writes its failure report on
// standard error and ends with status 1. `ignore_interrupts` starts the
// child with SIGINT, SIGQUIT and SIGHUP ignored (as nohup or a shell's
// background job does); `signal` (when not 0) is sent to the child after
// `delay_us`.
struct ChildOptions {
  bool ignore_interrupts = false;
  int signal = 0;
  int delay_us = 0;
};
ChildRun run_scenario(const std::string& name, const std::string& argument,
                      const ChildOptions& options = {});

}  // namespace records_test

#define RECORDS_SCENARIO(name)                                 \
  static void name##_scenario(const std::string& argument);    \
  [[maybe_unused]] static const bool name##_registered =       \
      records_test::register_scenario(#name, name##_scenario); \
  static void name##_scenario([[maybe_unused]] const std::string& argument)
