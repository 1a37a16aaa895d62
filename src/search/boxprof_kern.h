// The box scores of a short run of starts from the six-letter tables: a
// plain kernel and an AVX2 one that must equal it, chosen once.
#pragma once

#include <cstdint>
#include <vector>

namespace quvel::search_detail {

// out[x] = the sum over g = 0..groups - 1 of table[(g * 4096 + code(x + 6g))
// * stride + lane], x = 0..count - 1 (count 1..16, groups 1..3), code(y)
// the six-letter code of letters[y .. y + 5] (letter m in bits 2m, 2m + 1,
// as letter_bits gives them). Reads letters[0 .. count + 6 groups - 2] and
// writes out[0 .. count - 1] only.
using RunSums = void (*)(const int32_t* table, int stride, int lane, const char* letters, int count,
                         int groups, int32_t* out);

void run_sums_plain(const int32_t* table, int stride, int lane, const char* letters, int count,
                    int groups, int32_t* out);
// Null when not built for this processor's family.
RunSums run_sums_avx2();

// The kernels this processor runs, plainest first; the last is the one used.
const std::vector<RunSums>& run_sums_kernels();

}  // namespace quvel::search_detail
