// Benchmarks of each search phase on 2.5 Mbp of random sequence with a
// 1,000-entry site list and a typical model, and of the ranking in its worst
// orders against the plain exchange sort.
#include <benchmark/benchmark.h>

#include "search/pipeline.h"
#include "search_inputs.h"

namespace quvel::bench {
namespace {

constexpr int64_t kLength = 2'500'000;

struct Inputs {
  Sequence sequence = random_sequence(kLength, 1);
  Model model = typical_model(1000, 2);
  Inputs() { tune_constant(model, sequence, 0.01); }
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

void BM_boxprof_rows(benchmark::State& state) {
  // Profile rows of the whole sequence, block by block (what the scan does).
  const Inputs& in = inputs();
  const Profiles profiles = boxprof(in.model, in.sequence);
  constexpr int64_t kBlock = 2048;
  std::vector<int32_t> rows[5];
  for (auto& r : rows) r.assign(kBlock, 0);
  for (auto _ : state) {
    for (int64_t from = 1; from <= kLength; from += kBlock) {
      profiles.fill_rows(
          from, std::min(kBlock, kLength - from + 1),
          {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data(), rows[4].data()});
      benchmark::DoNotOptimize(rows[0].data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kLength);
}
BENCHMARK(BM_boxprof_rows)->Unit(benchmark::kMillisecond);

void BM_findocc(benchmark::State& state) {
  // The index of the site list only: the scan tests the codes of its own
  // blocks, and the report those near each promoter.
  const Inputs& in = inputs();
  Workers workers(1);
  for (auto _ : state) {
    const Occurrences occ = findocc(in.model, in.sequence, workers);
    benchmark::DoNotOptimize(&occ);
  }
  state.counters["nocc"] = static_cast<double>(findocc(in.model, in.sequence).nocc());
}
BENCHMARK(BM_findocc)->Unit(benchmark::kMillisecond);

void BM_scanwin(benchmark::State& state) {
  const Inputs& in = inputs();
  Workers workers(static_cast<int>(state.range(0)));
  const Profiles profiles = boxprof(in.model, in.sequence);
  const Occurrences occ = findocc(in.model, in.sequence);
  std::size_t npro = 0;
  for (auto _ : state) {
    const std::vector<Candidate> c =
        scanwin(in.model, in.sequence, profiles, occ, kThreshold, workers);
    npro = c.size();
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["npro"] = static_cast<double>(npro);
  state.SetItemsProcessed(state.iterations() * (kLength - 79));
}
BENCHMARK(BM_scanwin)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(12)
    ->Arg(15)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_search_all(benchmark::State& state) {
  // The whole search (predict), as the driver runs it, on the given number
  // of threads.
  const Inputs& in = inputs();
  Workers workers(static_cast<int>(state.range(0)));
  std::size_t npred = 0;
  for (auto _ : state) {
    const Predictions kept =
        predict(in.model, model_tables(in.model), in.sequence, SearchSettings{}, workers);
    npred = kept.promoters.size();
    benchmark::DoNotOptimize(kept.promoters.data());
  }
  state.counters["npred"] = static_cast<double>(npred);
}
BENCHMARK(BM_search_all)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_window_features_direct(benchmark::State& state) {
  // One window at a time from on-demand profile values (trainer, report).
  const Inputs& in = inputs();
  const Profiles profiles = boxprof(in.model, in.sequence);
  const Occurrences occ = findocc(in.model, in.sequence);
  int32_t i = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(window_features(in.model, profiles, occ, i));
    i = i % 1'000'000 + 1;
  }
}
BENCHMARK(BM_window_features_direct);

// Candidate lists in the orders that cost a direct exchange sort most.
std::vector<Candidate> worst_order(int shape, int64_t n) {
  std::vector<Candidate> c(static_cast<std::size_t>(n));
  for (int64_t p = 0; p < n; ++p) {
    float value = 0;
    switch (shape) {
      case 0:
        value = static_cast<float>(p);
        break;  // ascending
      case 1:
        value = static_cast<float>(p / 1000);
        break;  // runs of 1000 equal values
      case 2:
        value = static_cast<float>(p % 2);
        break;  // alternating ties
      default:
        value = 1.0f;
        break;  // all equal
    }
    c[p] = Candidate{static_cast<int32_t>(61 + 7 * p), value};
  }
  return c;
}

const char* const kShapes[] = {"ascending", "runs", "alternating", "equal"};

void BM_ranksup(benchmark::State& state) {
  const std::vector<Candidate> c = worst_order(static_cast<int>(state.range(0)), state.range(1));
  state.SetLabel(kShapes[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(ranksup(c).data());
}
BENCHMARK(BM_ranksup)->ArgsProduct({{0, 1, 2, 3}, {200'000}})->Unit(benchmark::kMillisecond);

void BM_exchange_sort_direct(benchmark::State& state) {
  const std::vector<Candidate> input =
      worst_order(static_cast<int>(state.range(0)), state.range(1));
  state.SetLabel(kShapes[state.range(0)]);
  for (auto _ : state) {
    std::vector<Candidate> c = input;
    for (std::size_t i = 0; i < c.size(); ++i) {
      for (std::size_t j = i + 1; j < c.size(); ++j) {
        if (c[j].dfn > c[i].dfn) std::swap(c[i], c[j]);
      }
    }
    benchmark::DoNotOptimize(c.data());
  }
}
BENCHMARK(BM_exchange_sort_direct)->ArgsProduct({{0, 2}, {20'000}})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quvel::bench
