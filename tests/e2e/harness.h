// Runs the built program in a fresh temporary directory and reports what it
// printed, its exit status and the files it left behind.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace quvel::e2e {

struct RunResult {
  int status = -1;                           // exit status; 128 + signal number when killed
  std::string out;                           // standard output
  std::string err;                           // standard error
  std::map<std::string, std::string> files;  // every regular file left in the directory
};

struct Invocation {
  std::string program;                                    // path of the executable
  std::vector<std::string> args;                          // arguments after the program name
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  std::map<std::string, std::string> files;  // created before the run (may contain '/')
  std::string stdin_text;                    // standard input
  std::vector<int> ignored_signals;          // set to SIG_IGN before exec
  bool as_nobody = false;                    // drop root rights, so that file permissions hold
};

// A run of the built quvel.
inline Invocation quvel_run(std::vector<std::string> args,
                            std::map<std::string, std::optional<std::string>> env,
                            std::map<std::string, std::string> files) {
  Invocation run;
  run.program = QUVEL_BINARY;
  run.args = std::move(args);
  run.env = std::move(env);
  run.files = std::move(files);
  return run;
}

// The argument and environment vectors of a run, for execve or posix_spawn:
// the test's own environment with the run's settings applied.
class ExecVectors {
 public:
  explicit ExecVectors(const Invocation& run);
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;
  char** argv() { return argv_.data(); }
  char** envp() { return envp_.data(); }

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

class Sandbox;

// A program started in the background.
class Child {
 public:
  void signal(int signo) const;
  RunResult wait();

 private:
  friend class Sandbox;
  Child(const Sandbox& box, int pid) : box_(&box), pid_(pid) {}
  const Sandbox* box_;
  int pid_;
};

// The directory lives for the test's duration; paths in args are relative to it.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& dir() const { return dir_; }
  void write(const std::string& name, const std::string& content) const;
  RunResult run(const Invocation& run) const;
  Child start(const Invocation& run) const;
  RunResult collect(int wstatus) const;

 private:
  std::string dir_;
};

// Whole content of a file; throws when it cannot be read.
using test_support::read_file;

// The test fixture folder of this program.
std::string fixture(const std::string& name);

}  // namespace quvel::e2e
