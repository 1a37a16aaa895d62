// The processor's instruction sets, asked once for the whole program: every
// room picks its kernels from here, so that all of them agree on what the
// processor runs.
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

namespace quvel {

// The instruction sets kernels are built for, each including the one
// before. avx2 stands for AVX2 with POPCNT, which every AVX2 processor has.
enum class Isa { plain, sse2, avx2 };

// Whether this processor runs `isa` (asked on the first call). Off x86
// processors only plain.
bool cpu_runs(Isa isa);

// A family's kernels this processor runs, plainest first: `plain`, then
// each offer in turn whose kernel is built (not null) and whose set the
// processor runs, up to the first that is not. The last is the one to use;
// the tests check every one against the first.
template <class Kernel>
std::vector<Kernel> kernels_run_here(Kernel plain,
                                     std::initializer_list<std::pair<Isa, Kernel>> offers) {
  std::vector<Kernel> kernels = {plain};
  for (const auto& [isa, kernel] : offers) {
    if (kernel == nullptr || !cpu_runs(isa)) break;
    kernels.push_back(kernel);
  }
  return kernels;
}

}  // namespace quvel
