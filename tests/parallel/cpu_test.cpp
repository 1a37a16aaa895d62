// The one place that asks the processor, and the kernel lists it gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parallel/cpu.h"

namespace quvel {
namespace {

TEST(Cpu, EachSetIncludesTheOneBefore) {
  EXPECT_TRUE(cpu_runs(Isa::plain));
  if (cpu_runs(Isa::avx2)) EXPECT_TRUE(cpu_runs(Isa::sse2));
#if defined(__x86_64__)
  EXPECT_TRUE(cpu_runs(Isa::sse2));  // every x86-64 processor has SSE2
  __builtin_cpu_init();
  EXPECT_EQ(cpu_runs(Isa::avx2), __builtin_cpu_supports("avx2") != 0);
#endif
}

// Kernels stand in as names: a list stops at the first offer that is not
// built or that the processor does not run, so a faster file is never
// chosen over a missing one below it.
TEST(Cpu, KernelListsStopAtTheFirstOfferNotRunHere) {
  using List = std::vector<std::string>;
  const auto names = [](std::initializer_list<std::pair<Isa, const char*>> offers) {
    List out;
    for (const char* k : kernels_run_here<const char*>("plain", offers)) out.push_back(k);
    return out;
  };
  EXPECT_EQ(names({}), List{"plain"});
  EXPECT_EQ(names({{Isa::sse2, nullptr}, {Isa::avx2, "avx2"}}), List{"plain"});
  EXPECT_EQ(names({{Isa::plain, "also plain"}, {Isa::avx2, nullptr}}),
            (List{"plain", "also plain"}));
  List both = {"plain"};
  if (cpu_runs(Isa::sse2)) both.push_back("sse2");
  if (cpu_runs(Isa::sse2) && cpu_runs(Isa::avx2)) both.push_back("avx2");
  EXPECT_EQ(names({{Isa::sse2, "sse2"}, {Isa::avx2, "avx2"}}), both);
}

}  // namespace
}  // namespace quvel
