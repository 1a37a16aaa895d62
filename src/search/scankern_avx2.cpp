// The scan's kernels in AVX2, eight lanes at a time, in the same order as
// the plain ones, so with the same values. This file alone is built with
// -mavx2 and is entered only after the processor was seen to have AVX2;
// it uses no inline function of a header (whose one kept copy could then
// be this file's AVX2 one), and its table is formed without running code.
#include "search/scankern.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include "search/search.h"

namespace quvel::search_detail {

namespace {

void bound_windows(const BoundTerms<float>& b, int64_t n, float* __restrict approx) {
  static_assert(kGroup % 8 == 0);  // a group holds a whole number of steps
  __m256 a10[kBox10Starts], a35[kBox35Starts];
  for (int j = 0; j < kBox10Starts; ++j) a10[j] = _mm256_set1_ps(b.add10[j]);
  for (int j = 0; j < kBox35Starts; ++j) a35[j] = _mm256_set1_ps(b.add35[j]);
  const __m256 w0 = _mm256_set1_ps(b.w0), w1 = _mm256_set1_ps(b.w1), w6 = _mm256_set1_ps(b.w6);
  int64_t t = 0;
  for (; t + 8 <= n; t += 8) {
    const float* r10 = b.floored10 + t + kBox10From;
    const float* r35 = b.floored35 + t + kBox35From;
    __m256 m10 = _mm256_add_ps(_mm256_loadu_ps(r10), a10[0]);
#pragma GCC unroll 16
    for (int j = 1; j < kBox10Starts; ++j) m10 = _mm256_max_ps(m10, _mm256_add_ps(_mm256_loadu_ps(r10 + j), a10[j]));
    __m256 m35 = _mm256_add_ps(_mm256_loadu_ps(r35), a35[0]);
#pragma GCC unroll 16
    for (int j = 1; j < kBox35Starts; ++j) m35 = _mm256_max_ps(m35, _mm256_add_ps(_mm256_loadu_ps(r35 + j), a35[j]));
    __m256 d = _mm256_set1_ps(b.group_part[t / kGroup]);
    if (b.window_part != nullptr) d = _mm256_add_ps(d, _mm256_loadu_ps(b.window_part + t));
    d = _mm256_add_ps(d, _mm256_mul_ps(m10, w0));
    d = _mm256_add_ps(d, _mm256_mul_ps(m35, w1));
    d = _mm256_add_ps(d, _mm256_mul_ps(_mm256_loadu_ps(b.site_sum + t), w6));
    _mm256_storeu_ps(approx + t, d);
  }
  for (; t < n; ++t) {
    float m10 = b.floored10[t + kBox10From] + b.add10[0];
    for (int j = 1; j < kBox10Starts; ++j) {
      const float v = b.floored10[t + kBox10From + j] + b.add10[j];
      m10 = m10 < v ? v : m10;
    }
    float m35 = b.floored35[t + kBox35From] + b.add35[0];
    for (int j = 1; j < kBox35Starts; ++j) {
      const float v = b.floored35[t + kBox35From + j] + b.add35[j];
      m35 = m35 < v ? v : m35;
    }
    float d = b.group_part[t / kGroup];
    if (b.window_part != nullptr) d += b.window_part[t];
    d += m10 * b.w0;
    d += m35 * b.w1;
    d += b.site_sum[t] * b.w6;
    approx[t] = d;
  }
}

void raise_to_no_score(const int32_t* __restrict row, int64_t n, float* __restrict out) {
  const __m256 floor = _mm256_set1_ps(static_cast<float>(kNoScore));
  int64_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
    _mm256_storeu_ps(out + x, _mm256_max_ps(_mm256_cvtepi32_ps(v), floor));
  }
  for (; x < n; ++x) out[x] = static_cast<float>(row[x] > kNoScore ? row[x] : kNoScore);
}

int64_t next_not_below(const float* approx, int64_t t, int64_t n, float cut) {
  // Eight windows at a time while all eight lie below the cut.
  const __m256 below_cut = _mm256_set1_ps(cut);
  while (t + 8 <= n &&
         _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(approx + t), below_cut, _CMP_NLT_UQ)) == 0) {
    t += 8;
  }
  while (t < n && approx[t] < cut) ++t;
  return t;
}

}  // namespace

// The kernels this file has; the others come from the SSE2 table.
extern const ScanKernels kAvx2Kernels;
const ScanKernels kAvx2Kernels = {"avx2", bound_windows, raise_to_no_score, nullptr,
                                  next_not_below, nullptr};

const ScanKernels* avx2_kernels() { return &kAvx2Kernels; }

}  // namespace quvel::search_detail

#else

namespace quvel::search_detail {
const ScanKernels* avx2_kernels() { return nullptr; }
}  // namespace quvel::search_detail

#endif
