// Fatal signals at random moments of runs that write a long report: before
// the report, while it is written and around the end of the run. Every run
// must end with the signal's line and status 1 (or, when it finished first,
// status 0 and the complete report), and leave the report file with either
// its old content or a prefix of the complete report. SIGKILL, which no
// handler sees, must leave the same: only its status and the silence differ.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include "support.h"

namespace quvel::reliability {
namespace {

using e2e::Invocation;
using e2e::RunResult;
using e2e::Sandbox;

constexpr int kRuns = 320;

struct Signal {
  int number;
  std::string line;
};
const Signal kSignals[] = {
    {SIGINT, "Interrupt\n"},      {SIGTERM, "Killed\n"},
    {SIGQUIT, "Quit signal\n"},   {SIGHUP, "Hangup\n"},
    {SIGALRM, "Alarm clock\n"},   {SIGUSR1, "User signal 1\n"},
    {SIGUSR2, "User signal 2\n"}, {SIGKILL, ""},
};
constexpr int kSignalCount = static_cast<int>(std::size(kSignals));

enum class Moment { anywhere, in_report, at_end };

struct Outcome {
  int old_content = 0;      // stopped before the report reached the file
  int empty = 0;            // stopped after the report took the file, before its first byte
  int prefix = 0;           // stopped while the report was written
  int complete_signal = 0;  // the signal came after the last line
  int complete_exit = 0;    // the run ended before the signal
  std::vector<std::string> faults;
};

// True once the file no longer begins as `old` does: the report's first
// block has reached it.
bool overwritten(const std::string& path, const std::string& old) {
  char head[16];
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const ssize_t n = pread(fd, head, sizeof head, 0);
  close(fd);
  return n > 0 &&
         old.compare(0, static_cast<std::size_t>(n), head, static_cast<std::size_t>(n)) != 0;
}

// One run of the load test; its verdict goes into `outcome`.
// The old report is longer than the new one, so a report file that was not
// cut at its write position shows as neither.
void one_run(const Sandbox& box, const Invocation& run, const std::string& complete,
             const std::string& old_report, int index, std::chrono::microseconds full_run,
             Outcome& outcome) {
  std::mt19937 gen(77 + index);
  const Signal& signal = kSignals[index % kSignalCount];
  const Moment moment = static_cast<Moment>(index / kSignalCount % 3);
  const std::string report = box.dir() + "/work/out.rep";
  write_file(report, old_report);

  Spawned child(box, run);
  // Until the handlers are installed the signal would meet the default
  // action of a program that has not started yet.
  while (!child.catches({SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGALRM, SIGUSR1, SIGUSR2}) &&
         !child.ended()) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  const auto full = full_run.count();
  std::chrono::microseconds delay{0};
  switch (moment) {
    case Moment::anywhere:
      delay = std::chrono::microseconds(gen() % (full + 1));
      break;
    case Moment::in_report:
      // The first block of the report reaching the file shows that the
      // report is being written.
      while (!overwritten(report, old_report) && !child.ended()) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      delay = std::chrono::microseconds(gen() % 4000);
      break;
    case Moment::at_end:
      delay = std::chrono::microseconds(full * 8 / 10 + gen() % (full * 6 / 10 + 1));
      break;
  }
  std::this_thread::sleep_for(delay);
  kill(child.pid(), signal.number);  // a zombie ignores it
  bool hung = false;
  const RunResult r = child.wait(60'000, &hung);

  const std::string name =
      signal.number == SIGKILL ? "SIGKILL" : signal.line.substr(0, signal.line.size() - 1);
  const std::string what = "run " + std::to_string(index) + " (" + name + ", moment " +
                           std::to_string(static_cast<int>(moment)) + "): ";
  if (hung) {
    outcome.faults.push_back(what + "no end within 60 s");
    return;
  }
  for (const auto& [name, content] : r.files) {
    // A core dump or any other file left behind is a fault.
    if (name != "out.rep" && name.rfind("model/", 0) != 0) {
      outcome.faults.push_back(what + "left " + name);
    }
  }
  const auto it = r.files.find("out.rep");
  const std::string left = it == r.files.end() ? "(no report file)" : it->second;
  if (!r.out.empty()) outcome.faults.push_back(what + "standard output: " + r.out);
  if (r.status == 0) {
    if (!r.err.empty()) outcome.faults.push_back(what + "status 0 with standard error: " + r.err);
    if (left != complete) outcome.faults.push_back(what + "status 0 without the complete report");
    ++outcome.complete_exit;
    return;
  }
  const int stopped_status = signal.number == SIGKILL ? 128 + SIGKILL : 1;
  if (r.status != stopped_status) {
    outcome.faults.push_back(what + "status " + std::to_string(r.status) + ", stderr: " + r.err);
    return;
  }
  if (r.err != signal.line) outcome.faults.push_back(what + "standard error: " + r.err);
  if (left == old_report) {
    ++outcome.old_content;
  } else if (left.empty()) {
    ++outcome.empty;
  } else if (left == complete) {
    ++outcome.complete_signal;
  } else if (left.size() < complete.size() && complete.compare(0, left.size(), left) == 0) {
    ++outcome.prefix;
  } else {
    outcome.faults.push_back(what + "report of " + std::to_string(left.size()) +
                             " bytes is neither the old one nor a prefix of the complete one");
  }
}

TEST(SignalsUnderLoad, EveryRunEndsWithItsLineAndKeepsTheReportWhole) {
  const LoadInput input = make_load_input(800'000);
  const unsigned hardware = std::max(2u, std::thread::hardware_concurrency());
  const int workers = static_cast<int>(std::min(8u, hardware));

  std::vector<std::unique_ptr<Sandbox>> boxes;
  std::vector<Invocation> runs;
  for (int w = 0; w < workers; ++w) {
    boxes.push_back(std::make_unique<Sandbox>());
    for (const auto& [name, content] : input.model) boxes.back()->write(name, content);
    const std::string seq = boxes.back()->dir() + "/load.seq";
    write_file(seq, input.sequence);
    // A sanitizer build's leak check stops every thread of the program as
    // it ends, and a SIGKILL in that moment makes the check print a line of
    // its own: the signals are what is tested here, leaks by the rest of the
    // suite. (Other builds ignore the variable.)
    const char* asan = std::getenv("ASAN_OPTIONS");
    runs.push_back(
        e2e::quvel_run({seq, "out.rep"},
                       {{"ZEL_DATA", "model"},
                        {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}},
                       {}));
  }

  // The complete report, once, from an uninterrupted run.
  const auto start = std::chrono::steady_clock::now();
  const RunResult whole = boxes[0]->run(runs[0]);
  const auto full_run = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  ASSERT_EQ(whole.status, 0) << whole.err;
  ASSERT_EQ(whole.err, "");
  const std::string complete = whole.files.at("out.rep");
  const auto lines = lines_of(complete);
  ASSERT_GT(lines.size(), 5u);
  const int promoters = std::stoi(lines[3].substr(33));
  // A report long enough to take many blocks of output.
  ASSERT_GT(complete.size(), 300'000u) << promoters << " promoters";
  std::string old_report;
  while (old_report.size() <= complete.size() + 100'000)
    old_report += "an older and longer report\n";

  std::vector<Outcome> outcomes(workers);
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = next++; i < kRuns; i = next++) {
        one_run(*boxes[w], runs[w], complete, old_report, i, full_run, outcomes[w]);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  Outcome total;
  for (const Outcome& o : outcomes) {
    total.old_content += o.old_content;
    total.empty += o.empty;
    total.prefix += o.prefix;
    total.complete_signal += o.complete_signal;
    total.complete_exit += o.complete_exit;
    total.faults.insert(total.faults.end(), o.faults.begin(), o.faults.end());
  }
  for (const std::string& f : total.faults) ADD_FAILURE() << f;
  const int counted =
      total.old_content + total.empty + total.prefix + total.complete_signal + total.complete_exit;
  EXPECT_EQ(counted, kRuns - static_cast<int>(total.faults.size()));
  // The moments must really spread over the run, or the test proves little.
  EXPECT_GT(total.old_content, 0);
  EXPECT_GT(total.prefix, 0);
  std::cout << kRuns << " runs on " << input.sequence.size() << " bytes (" << complete.size()
            << "-byte report, " << promoters << " promoters, uninterrupted run "
            << full_run.count() / 1000 << " ms, " << workers << " at a time): " << total.old_content
            << " old report, " << total.empty << " emptied, " << total.prefix << " prefix, "
            << total.complete_signal << " complete then signal, " << total.complete_exit
            << " finished first, " << total.faults.size() << " faults\n";
}

}  // namespace
}  // namespace quvel::reliability
