// quvel-train's command line: the command, its options checked one by one,
// and the training and evaluation options they set.
//
// Every value is checked where it is read: integers and reals in their
// ranges, reals finite. A bad command line is a UsageError, which the front
// end reports on standard error with exit status 2.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "train/assess.h"
#include "train/train.h"

namespace quvel {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct CommandLine {
  std::string command;  // "train" or "eval"; empty with --help or --version
  bool help = false;
  bool version = false;
  std::map<std::string, std::string> values;  // option name without "--" -> value
  std::vector<std::string> flags;             // options without a value, as given

  bool has(const std::string& flag) const;
  // The value of a required option; UsageError when it is missing.
  const std::string& need(const std::string& key) const;
  std::string get(const std::string& key, const std::string& fallback) const;
  // An integer in low..high, or a finite real in low..high (bounds included
  // unless open_low); UsageError naming the option and the range otherwise.
  int64_t integer(const std::string& key, int64_t fallback, int64_t low, int64_t high) const;
  double real(const std::string& key, double fallback, double low, double high,
              bool open_low = false) const;
};

// argv[1..]: the command first, then its options, each `--name value` or
// `--name=value`. --help and --version may stand anywhere.
CommandLine parse_command_line(const std::vector<std::string>& args);

TrainOptions train_options(const CommandLine& line);
AssessOptions eval_options(const CommandLine& line);

std::string usage_text();
std::string version_text();

}  // namespace quvel
