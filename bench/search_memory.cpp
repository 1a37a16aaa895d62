// The whole search (boxprof, findocc, scanwin, ranksup) on one random
// sequence of the length given in Mbp: prints the time of each phase and the
// peak resident memory of the process.
//   search_memory 2.5      search_memory 30
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "search_inputs.h"

namespace {

double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quvel;
  using Clock = std::chrono::steady_clock;
  const double mbp = argc > 1 ? std::atof(argv[1]) : 2.5;
  const int64_t length = static_cast<int64_t>(mbp * 1e6);

  Model model = bench::typical_model(1000, 2);
  {
    const Sequence sample = bench::random_sequence(200'000, 3);
    bench::tune_constant(model, sample, 0.01);
  }
  const double before_sequence = peak_mib();
  const Sequence sequence = bench::random_sequence(length, 1);
  const double with_sequence = peak_mib();

  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  // The first run pays for first touches of memory; the later ones show the
  // steady cost.
  for (int run = 1; run <= 3; ++run) {
    const auto t0 = Clock::now();
    const Profiles profiles = boxprof(model, sequence);
    const auto t1 = Clock::now();
    const Occurrences occ = findocc(model, sequence);
    const auto t2 = Clock::now();
    const std::vector<Candidate> candidates =
        scanwin(model, sequence, profiles, occ, kThreshold, one_thread());
    const auto t3 = Clock::now();
    const std::vector<Candidate> kept = ranksup(candidates);
    const auto t4 = Clock::now();
    if (run == 1) {
      std::printf("length %lld  nocc %lld  npro %zu  npred %zu\n", static_cast<long long>(length),
                  static_cast<long long>(occ.nocc()), candidates.size(), kept.size());
    }
    std::printf(
        "run %d: boxprof %.2f ms  findocc %.2f ms  scanwin %.2f ms  ranksup %.2f ms  total %.2f "
        "ms\n",
        run, ms(t0, t1), ms(t1, t2), ms(t2, t3), ms(t3, t4), ms(t0, t4));
  }
  std::printf(
      "peak %.1f MiB (sequence tables %.1f MiB, before them %.1f MiB): %.2f bytes/position above "
      "the sequence\n",
      peak_mib(), with_sequence - before_sequence, before_sequence,
      (peak_mib() - with_sequence) * 1048576.0 / static_cast<double>(length));
  return 0;
}
