// The plain kernels of the scan (the versions every faster table must
// equal) and the choice of table.
#include "search/scankern.h"

#include <cmath>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string_view>
#include <utility>

#include "parallel/cpu.h"
#include "search/internal.h"
#include "search/search.h"

namespace quvel::search_detail {

namespace {

// The best over j < Width of (row[from + j] + add[j]); exact when T holds
// every sum exactly.
template <int Width, class T>
T joint_max(const T* row, int64_t from, const T (&add)[Width]) {
  // Starting from the sum at j = 0, not from a floor, keeps the result a real sum of a row entry
  // and its term, so Width must be at least 1.
  T m = row[from] + add[0];
  for (int j = 1; j < Width; ++j) m = std::max(m, row[from + j] + add[j]);
  return m;
}

template <class T>
void bound_windows_t(const BoundTerms<T>& b, int64_t from, int64_t n, float* __restrict approx) {
  for (int64_t t = from; t < n; ++t) {
    float d = b.group_part[t / kGroup];
    if (b.window_part != nullptr) d += b.window_part[t];
    d += static_cast<float>(joint_max(b.floored10, t + kBox10From, b.add10)) * b.w0;
    d += static_cast<float>(joint_max(b.floored35, t + kBox35From, b.add35)) * b.w1;
    d += b.site_sum[t] * b.w6;
    approx[t] = d;
  }
}

template <class T>
void raise_to_no_score_t(const int32_t* __restrict row, int64_t from, int64_t n,
                         T* __restrict out) {
  for (int64_t x = from; x < n; ++x) out[x] = static_cast<T>(std::max(row[x], kNoScore));
}

// Each maximum starts at kNoScore, so a block whose entries all lie lower gives kNoScore, the same
// as the maximum of the raised row. Only whole blocks are read.
template <class T>
void cover_maxima_t(const int32_t* __restrict row, int64_t blocks, T* __restrict out) {
  for (int64_t b = 0; b < blocks; ++b) {
    int32_t m = kNoScore;
    for (int64_t u = 0; u < kGroup; ++u) m = std::max(m, row[b * kGroup + u]);
    out[b] = static_cast<T>(m);
  }
}

void mark_not_below(const float* approx, int64_t n, float cut, uint64_t* passing) {
  // The bits are only ORed in below, so old contents of the words must be cleared first, including
  // the unused bits of the last word.
  std::fill(passing, passing + (n + 63) / 64, uint64_t{0});
  for (int64_t t = 0; t < n; ++t) {
    // The negated comparison lets a NaN bound through, where approx[t] >= cut would drop it.
    // Window 70 sets bit 6 of word 1.
    if (!(approx[t] < cut)) passing[t / 64] |= uint64_t{1} << (t % 64);
  }
}

// Here `hex` holds bare codes 0..4095, not the shifted offsets that profile_rows16 writes. Group g
// reads the code 6g letters further on, so with three groups hex must be filled up to n + 11.
void sum_rows25(int groups, const int32_t* table, const uint16_t* hex, int64_t n,
                int32_t* const* rows) {
  for (int64_t x = 0; x < n; ++x) {
    for (int r = 0; r < 4; ++r) {
      int32_t sum = 0;
      for (int g = 0; g < groups; ++g) sum += table[(g * kHexCodes + hex[x + 6 * g]) * 4 + r];
      rows[r][x] = sum;
    }
  }
}

// Declared ahead because profile_rows16 calls it before its definition.
void cover_maxima16(const int16_t* __restrict row, int64_t blocks, int16_t* __restrict out);

void profile_rows16(const RowTables& tables, const uint8_t* codes, int64_t n, uint16_t* hex,
                    int16_t* const* rows, int16_t* const* cover, uint16_t* site_bits) {
  six_letter_codes_tail(codes, 0, n + kHexPast, hex);
  const auto code = [hex](int64_t x) { return hex[x] >> kEntryShift; };
  for (int64_t x = 0; x < n; ++x) {
    int32_t sum = 0;
    for (int g = 0; g < tables.groups1; ++g) sum += tables.row1[g * kHexCodes + code(x + 6 * g)];
    rows[0][x] = static_cast<int16_t>(std::max(sum, kNoScore));
    for (int r = 0; r < 4; ++r) {
      int32_t sum25 = 0;
      for (int g = 0; g < tables.groups25; ++g) {
        sum25 += tables.row25[(g * kHexCodes + code(x + 6 * g)) * 4 + r];
      }
      rows[r + 1][x] = static_cast<int16_t>(std::max(sum25, kNoScore));
    }
  }
  for (int k = 3; k <= 5; ++k) cover_maxima16(rows[k - 1], n / kGroup, cover[k - 3]);
  std::fill(site_bits, site_bits + (n + 15) / 16, uint16_t{0});
  for (int64_t x = 0; x < n; ++x) {
    const auto mask = static_cast<uint16_t>(tables.narrow[hex[x] + kSiteMaskLane]);
    const unsigned more = site_code(hex, x) >> 12;  // the two letters past the six
    site_bits[x / 16] =
        static_cast<uint16_t>(site_bits[x / 16] | ((mask >> more) & 1u) << (x % 16));
  }
}

int64_t site_starts(const SiteIndex& index, const uint16_t* hex, const uint16_t* site_bits,
                    int64_t n, int32_t* offset, int64_t* score) {
  int64_t found = 0;
  for (int64_t w = 0; w * 16 < n; ++w) {
    // The word past the last start holds bits of starts the rows went on to.
    const unsigned below_n = n - w * 16 < 16 ? (1u << (n - w * 16)) - 1 : 0xFFFFu;
    // Clearing the lowest set bit each time visits the starts in ascending order. `offset` and
    // `score` need room for every set bit, up to n of them.
    for (unsigned bits = site_bits[w] & below_n; bits != 0; bits &= bits - 1) {
      const int64_t x = w * 16 + std::countr_zero(bits);
      const uint32_t code = site_code(hex, x);
      // The score's place is the number of indexed codes below this one. Code 130 is bit 2 of word
      // 2: if rank_before[2] is 5 and bits 0 and 2 are set there, one bit lies below and the score
      // is code_score[6]. This holds only for codes in the index, which the site bits ensure;
      // another code would get a neighbour's score.
      const uint64_t below = index.present[code >> 6] & ((uint64_t{1} << (code & 63)) - 1);
      offset[found] = static_cast<int32_t>(x);
      score[found++] = index.code_score[index.rank_before[code >> 6] + std::popcount(below)];
    }
  }
  return found;
}

void bound_windows16(const BoundTerms<int16_t>& b, int64_t n, float cut, uint64_t* passing) {
  std::fill(passing, passing + (n + 63) / 64, uint64_t{0});
  for (int64_t t = 0; t < n; ++t) {
    int32_t m10 = b.floored10[t + kBox10From] + b.add10[0];
    for (int j = 1; j < kBox10Starts; ++j)
      m10 = std::max(m10, b.floored10[t + kBox10From + j] + b.add10[j]);
    int32_t m35 = b.floored35[t + kBox35From] + b.add35[0];
    for (int j = 1; j < kBox35Starts; ++j)
      m35 = std::max(m35, b.floored35[t + kBox35From + j] + b.add35[j]);
    float d = b.group_part[t / kGroup];
    if (b.window_part != nullptr) d += b.window_part[t];
    d += static_cast<float>(m10) * b.w0;
    d += static_cast<float>(m35) * b.w1;
    if (b.site_prefix != nullptr) {
      d += static_cast<float>(b.site_prefix[t + kSiteReach] - b.site_prefix[t]) * b.w6;
    } else if (b.site_sum != nullptr) {
      d += b.site_sum[t] * b.w6;
    }
    if (!(d < cut)) passing[t / 64] |= uint64_t{1} << (t % 64);
  }
}

void cover_maxima16(const int16_t* __restrict row, int64_t blocks, int16_t* __restrict out) {
  for (int64_t b = 0; b < blocks; ++b) {
    int16_t m = kNoScore;
    for (int64_t u = 0; u < kGroup; ++u) m = std::max(m, row[b * kGroup + u]);
    out[b] = m;
  }
}

// best_of asks for a row number and a position; with a single row the number is ignored and passed
// as 0.
BoxHit best16(const int16_t* row, int64_t from, int64_t to) {
  const auto at = [row](int, int64_t p) { return row[p]; };
  return best_of(at, 0, from, to);
}

int32_t range_max16(const int16_t* row, int64_t from, int64_t to) {
  const auto at = [row](int, int64_t p) { return row[p]; };
  return range_max(at, 0, from, to);
}

int64_t sites16(const SiteIndex& index, const uint16_t* hex, const uint16_t* site_bits,
                int64_t count, int64_t prefix_count, int32_t* prefix, int32_t* group_site,
                double* magnitude) {
  std::vector<int32_t> offset(static_cast<std::size_t>(count));
  std::vector<int64_t> score(static_cast<std::size_t>(count));
  const int64_t sites = site_starts(index, hex, site_bits, count, offset.data(), score.data());
  double sum_of_magnitudes = 0;
  for (int64_t s = 0; s < sites; ++s) sum_of_magnitudes += std::fabs(static_cast<double>(score[s]));
  *magnitude = sum_of_magnitudes;
  if (!(sum_of_magnitudes < 0x1p31)) return sites;
  int32_t sum = 0;
  int64_t x = 0;
  for (int64_t s = 0; s < sites; ++s) {
    for (; x <= offset[s]; ++x) prefix[x] = sum;
    sum += static_cast<int32_t>(score[s]);
    const int32_t positive = static_cast<int32_t>(std::max<int64_t>(score[s], 0));
    for (int k = 0; k < kSiteGroups; ++k) group_site[offset[s] / kGroup + k] += positive;
  }
  for (; x <= prefix_count; ++x) prefix[x] = sum;
  return sites;
}

void range_terms16(const int16_t* cover, int blocks, float weight, int64_t groups,
                   float* group_part, float* range_part) {
  range_terms16_tail(cover, blocks, weight, 0, groups, group_part, range_part);
}

void boxes16(const int16_t* row10, const int16_t* row35, BoxHit* hits) {
  hits[0] = best16(row10, 0, kBox10Starts - 1);
  hits[1] = best16(row35, 0, kBox35Starts - 1);
}

void bound_windows_float(const BoundTerms<float>& b, int64_t n, float* approx) {
  bound_windows_t(b, 0, n, approx);
}
void raise_to_no_score_float(const int32_t* row, int64_t n, float* out) {
  raise_to_no_score_t(row, 0, n, out);
}
void cover_maxima_float(const int32_t* row, int64_t blocks, float* out) {
  cover_maxima_t(row, blocks, out);
}

}  // namespace

const ScanKernels kPlainKernels = {"plain",
                                   bound_windows_float,
                                   raise_to_no_score_float,
                                   cover_maxima_float,
                                   mark_not_below,
                                   sum_rows25,
                                   profile_rows16,
                                   site_starts,
                                   bound_windows16,
                                   cover_maxima16,
                                   best16,
                                   range_max16,
                                   boxes16,
                                   sites16,
                                   range_terms16};

void bound_windows_plain(const BoundTerms<double>& b, int64_t n, float* approx) {
  bound_windows_t(b, 0, n, approx);
}
void raise_to_no_score_plain(const int32_t* row, int64_t n, double* out) {
  raise_to_no_score_t(row, 0, n, out);
}

void bound_windows_tail(const BoundTerms<float>& b, int64_t from, int64_t n, float* approx) {
  bound_windows_t(b, from, n, approx);
}
void raise_to_no_score_tail(const int32_t* row, int64_t from, int64_t n, float* out) {
  raise_to_no_score_t(row, from, n, out);
}
void six_letter_codes_tail(const uint8_t* codes, int64_t from, int64_t count, uint16_t* hex) {
  for (int64_t x = from; x < count; ++x) {
    uint32_t h = 0;
    for (int m = 0; m < 6; ++m) h |= ((codes[x + m] - 1u) & 3u) << (2 * m);
    hex[x] = static_cast<uint16_t>(h << kEntryShift);
  }
}
void range_terms16_tail(const int16_t* cover, int blocks, float weight, int64_t from,
                        int64_t groups, float* group_part, float* range_part) {
  for (int64_t g = from; g < groups; ++g) {
    int16_t m = cover[g];
    for (int k = 1; k < blocks; ++k) m = std::max(m, cover[g + k]);
    const float term = static_cast<float>(m) * weight;
    group_part[g] += term;
    range_part[g] += term;
  }
}
void cover_maxima_plain(const int32_t* row, int64_t blocks, double* out) {
  cover_maxima_t(row, blocks, out);
}

namespace {

// `over` with the entries `offer` has.
ScanKernels overlay(const ScanKernels& over, const ScanKernels& offer) {
  ScanKernels k = over;
  k.name = offer.name;
  if (offer.bound_windows) k.bound_windows = offer.bound_windows;
  if (offer.raise_to_no_score) k.raise_to_no_score = offer.raise_to_no_score;
  if (offer.cover_maxima) k.cover_maxima = offer.cover_maxima;
  if (offer.mark_not_below) k.mark_not_below = offer.mark_not_below;
  if (offer.sum_rows25) k.sum_rows25 = offer.sum_rows25;
  if (offer.profile_rows16) k.profile_rows16 = offer.profile_rows16;
  if (offer.site_starts) k.site_starts = offer.site_starts;
  if (offer.bound_windows16) k.bound_windows16 = offer.bound_windows16;
  if (offer.cover_maxima16) k.cover_maxima16 = offer.cover_maxima16;
  if (offer.best16) k.best16 = offer.best16;
  if (offer.range_max16) k.range_max16 = offer.range_max16;
  if (offer.boxes16) k.boxes16 = offer.boxes16;
  if (offer.sites16) k.sites16 = offer.sites16;
  if (offer.range_terms16) k.range_terms16 = offer.range_terms16;
  return k;
}

}  // namespace

std::vector<int16_t> narrow_row_table(const RowTables& tables, const uint64_t* site_present) {
  const int groups = std::max(tables.groups1, tables.groups25);
  std::vector<int16_t> table(static_cast<std::size_t>(groups) * kHexCodes * 8, 0);
  // A row of one group's entries is that entry, floored here once.
  const int32_t floor1 = tables.groups1 == 1 ? kNoScore : INT32_MIN;
  // INT32_MIN turns the floor off when a row has several groups: its entries are then only parts
  // of a sum, and raising one could raise the total.
  const int32_t floor25 = tables.groups25 == 1 ? kNoScore : INT32_MIN;
  for (int g = 0; g < groups; ++g) {
    int16_t* const entries = &table[static_cast<std::size_t>(g) * kHexCodes * 8];
    if (g < tables.groups1) {
      const int32_t* row1 = tables.row1 + g * kHexCodes;
      for (int code = 0; code < kHexCodes; ++code) {
        entries[code * 8] = static_cast<int16_t>(std::max(row1[code], floor1));
      }
    }
    if (g < tables.groups25) {
      const int32_t* row25 = tables.row25 + g * kHexCodes * 4;
      for (int code = 0; code < kHexCodes; ++code) {
        for (int r = 0; r < 4; ++r) {
          entries[code * 8 + 1 + r] = static_cast<int16_t>(std::max(row25[code * 4 + r], floor25));
        }
      }
    }
  }
  // These copies go into group 0's entries, lane 6 for group 1 and lane 7 for group 2. They stay
  // unfloored, being parts of a sum.
  for (int more = 1; more < tables.groups1; ++more) {
    const int32_t* row1 = tables.row1 + more * kHexCodes;
    for (int code = 0; code < kHexCodes; ++code) {
      table[code * 8 + kRow1MoreLane + more - 1] = static_cast<int16_t>(row1[code]);
    }
  }
  // The site masks from the bitmap's set bits: site code c is bit c >> 12
  // of code c & 0xFFF's mask.
  for (uint32_t w = 0; w < (uint32_t{1} << 16) / 64; ++w) {
    // Site 12293 (0x3005) is bit 5 of word 192. It sets bit 3 in the mask of code 5, which is
    // table[45].
    for (uint64_t bits = site_present[w]; bits != 0; bits &= bits - 1) {
      const uint32_t site = w * 64 + static_cast<uint32_t>(std::countr_zero(bits));
      int16_t& mask = table[std::size_t{8} * (site & 0xFFFu) + kSiteMaskLane];
      mask = static_cast<int16_t>(static_cast<uint16_t>(mask) | 1u << (site >> 12));
    }
  }
  return table;
}

const std::vector<const ScanKernels*>& supported_kernels() {
  static const std::vector<const ScanKernels*> tables = [] {
    static ScanKernels complete[2];
    const std::vector<const ScanKernels*> offers = kernels_run_here<const ScanKernels*>(
        &kPlainKernels, {{Isa::sse2, sse2_kernels()}, {Isa::avx2, avx2_kernels()}});
    std::vector<const ScanKernels*> list = {offers.front()};
    for (std::size_t k = 1; k < offers.size(); ++k) {
      complete[k - 1] = overlay(*list.back(), *offers[k]);
      list.push_back(&complete[k - 1]);
    }
    return list;
  }();
  return tables;
}

const ScanKernels& scan_kernels() {
  // The list is never empty, as the plain table is always in it, and its last entry is the
  // fastest.
  static const ScanKernels* const chosen = supported_kernels().back();
  return *chosen;
}

}  // namespace quvel::search_detail
