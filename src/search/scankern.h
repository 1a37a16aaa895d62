// The inner loops of the window scan and of the profile rows, as kernels
// that can be exchanged: a plain version of each (scankern.cpp), which runs
// anywhere, and faster ones for processors that have the instructions
// (scankern_sse2.cpp, scankern_avx2.cpp), each built from its own file with
// its own flags. One table of kernels is chosen once, when first asked for;
// every table gives the plain version's results bit for bit.
//
// Not part of the room's interface: scanwin.cpp, boxprof.cpp and the tests.
#pragma once

#include <cstdint>
#include <vector>

#include "search/search.h"

namespace quvel::search_detail {

inline constexpr int64_t kGroup = 16;  // windows per group, positions per covering block
inline constexpr int kHexCodes = 4096;  // six-letter codes

// What the bound of a window is made of, for a block of windows t = 0..n-1.
template <class T>
struct BoundTerms {
  const T* floored10;  // rows 1 and 2 raised to kNoScore
  const T* floored35;
  T add10[kBox10Starts], add35[kBox35Starts];  // the box terms' table entries
  float w0, w1, w6;          // weights of the box and site features (0 if unweighted)
  const float* group_part;   // per group of kGroup windows: the other terms
  const float* window_part;  // per window: terms of negative range weights, or null
  const float* site_sum;     // per window: the exact site sum
};

struct ScanKernels {
  const char* name;
  // approx[t] = the bound of window t in single precision, t = 0..n-1:
  //   group_part[t / kGroup] (+ window_part[t])
  //   + max_j (floored10[t + kBox10From + j] + add10[j]) * w0
  //   + max_j (floored35[t + kBox35From + j] + add35[j]) * w1 + site_sum[t] * w6,
  // summed in that order.
  void (*bound_windows)(const BoundTerms<float>& terms, int64_t n, float* approx);
  // out[x] = max(row[x], kNoScore), x = 0..n-1.
  void (*raise_to_no_score)(const int32_t* row, int64_t n, float* out);
  // out[b] = max(kNoScore, row[b * kGroup .. b * kGroup + kGroup - 1]).
  void (*cover_maxima)(const int32_t* row, int64_t blocks, float* out);
  // The first t' in t..n-1 with !(approx[t'] < cut) (a NaN is not below),
  // n if there is none.
  int64_t (*next_not_below)(const float* approx, int64_t t, int64_t n, float cut);
  // Rows 2 to 5 of the profiles for starts x = 0..n-1: rows[r][x] is the sum
  // over g < groups of table[(g * kHexCodes + hex[x + 6 * g]) * 4 + r].
  // groups is 1, 2 or 3.
  void (*sum_rows25)(int groups, const int32_t* table, const uint16_t* hex, int64_t n,
                     int32_t* const* rows);
};

// The plain kernels, for float (the table) and for double (the scan's exact
// fallback, which no faster kernel serves).
extern const ScanKernels kPlainKernels;
void bound_windows_plain(const BoundTerms<double>& terms, int64_t n, float* approx);
void raise_to_no_score_plain(const int32_t* row, int64_t n, double* out);
void cover_maxima_plain(const int32_t* row, int64_t blocks, double* out);

// The kernels a faster file has (null entries for those it leaves to the
// table below it), or null where the file is not built (another
// architecture). They do not ask the processor: supported_kernels does.
const ScanKernels* sse2_kernels();
const ScanKernels* avx2_kernels();

// Every complete table this processor runs, plain first, each faster one
// its file's kernels over the table before it (for the tests).
const std::vector<const ScanKernels*>& supported_kernels();

// The fastest of them, chosen on the first call.
const ScanKernels& scan_kernels();

// scanwin with the given table rather than the chosen one.
std::vector<Candidate> scanwin_with(const ScanKernels& kernels, const Model& model,
                                    const Sequence& sequence, const Profiles& profiles,
                                    const Occurrences& occurrences, float threshold,
                                    Workers& workers);

}  // namespace quvel::search_detail
