// Inputs made in the tests (sequences, models, garbage) and a way to start
// the built program whose process id the test can watch.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "support/test_support.h"

namespace quvel::reliability {

using Files = std::map<std::string, std::string>;

// Bytes and letters from a fixed-seed std::mt19937, whose output the
// standard fixes, so every machine builds the same inputs.
std::string random_bytes(std::size_t n, uint32_t seed);
std::string random_letters(std::size_t n, uint32_t seed, const std::string& alphabet = "ACGT");

// A sequence file: the title line, then the letters 60 to a line.
std::string sequence_file(const std::string& title, const std::string& letters);

// The model files of tests/e2e/fixtures/model (the -10 box TATAATGGG, the
// -35 box TTGATA, value 1.5 + 0.02 (s10 - 100) + 0.02 (s35 - 100) + 0.01 x
// site tenths), under `dir`/ in the returned map.
Files fixture_model(const std::string& dir);

// ldfb.zel with the seven weights and the constant term, all tables unset.
std::string ldfb(const std::vector<double>& weights, double constant);
// five.mat with the given widths, every weight `weight`.
std::string five_mat(const std::vector<int>& widths, int weight);
// One bs.list record: name in columns 5-10, site in 12-19, score in 59-62.
std::string site_record(const std::string& name, const std::string& site, double score);

// A run with a long report: a sequence of `letters` letters made of sixteen
// 8-letter words, each a site of the model (under model/), whose constant
// lifts nearly every window over the threshold, so that a promoter stands
// every few hundred positions with several sites near it.
struct LoadInput {
  std::vector<std::string> words;
  std::string sequence;
  Files model;
};
LoadInput make_load_input(std::size_t letters);

// Files written outside the sandbox's work folder (the harness reads back
// every file of work/, which for inputs of many megabytes costs time), and
// long texts compared line by line.
using test_support::lines_of;
using test_support::same_text;
using test_support::write_file;

// The program started with posix_spawn in the sandbox's work folder, its
// output where Sandbox::collect looks for it, so the test knows its pid.
class Spawned {
 public:
  Spawned(const e2e::Sandbox& box, const e2e::Invocation& run);
  ~Spawned();
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t pid() const { return pid_; }
  // True once the process catches all of `signals` (its handlers are in place).
  bool catches(const std::vector<int>& signals) const;
  // True when the process has ended (it is then collected by wait()).
  bool ended();
  // Waits at most `timeout_ms`; on timeout kills the process and sets
  // *hung. The status is as RunResult's.
  e2e::RunResult wait(int timeout_ms, bool* hung);

 private:
  const e2e::Sandbox* box_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int wstatus_ = 0;
};

}  // namespace quvel::reliability
