#include "parallel/cpu.h"

namespace quvel {

namespace {

Isa richest_isa() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) return Isa::avx2;
  if (__builtin_cpu_supports("sse2")) return Isa::sse2;
#endif
  return Isa::plain;
}

}  // namespace

bool cpu_runs(Isa isa) {
  static const Isa richest = richest_isa();
  return static_cast<int>(isa) <= static_cast<int>(richest);
}

}  // namespace quvel
