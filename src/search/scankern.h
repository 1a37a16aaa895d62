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
#include <span>
#include <vector>

#include "search/search.h"

namespace quvel::search_detail {

inline constexpr int64_t kGroup = 16;   // windows per group, positions per covering block
inline constexpr int kHexCodes = 4096;  // six-letter codes
// The six-letter codes profile_rows16 forms past its n rows: two more
// groups of six for the rows, two letters more for the site codes.
inline constexpr int64_t kHexPast = 14;
// The lanes of a narrow table entry of group 0 that hold the code's site
// mask, and row 1's entries of group 1 (and group 2 in the next lane).
inline constexpr int kSiteMaskLane = 5;
inline constexpr int kRow1MoreLane = 6;
// The narrow scan keeps a six-letter code as the offset of its entry in a
// group of the narrow table (eight values an entry): the look-ups then need
// no shift, as x86 addressing scales an index by at most 8 bytes.
inline constexpr int kEntryShift = 3;
// The 8-letter code at start x from those offsets: the six letters of x and
// the last two of x + 2 above them.
inline uint32_t site_code(const uint16_t* hex, int64_t x) {
  return (hex[x] >> kEntryShift) | ((hex[x + 2] >> kEntryShift) & 0x0F00u) << 4;
}
// A window's site sum takes the starts at offsets 0 .. kSiteReach - 1.
inline constexpr int64_t kSiteReach = kSiteSumTo + 1;
// The groups a site start can reach, to a group more: its start is in at
// most one group's first window and kSiteSumTo later windows.
inline constexpr int kSiteGroups = (kSiteSumTo + kGroup - 1) / kGroup + 1;
static_assert(kSiteGroups * kGroup >= kSiteSumTo + kGroup);

// What the bound of a window is made of, for a block of windows t = 0..n-1.
template <class T>
struct BoundTerms {
  // Rows 1 and 2 raised to kNoScore, read up to offset 16 ceil(n / 16) + 47.
  const T* floored10;
  const T* floored35;
  T add10[kBox10Starts], add35[kBox35Starts];  // the box terms' table entries
  float w0, w1, w6;          // weights of the box and site features (0 if unweighted)
  const float* group_part;   // per group of kGroup windows: the other terms
  const float* window_part;  // per window: terms of negative range weights, or null
  // The exact site sum of window t: site_prefix[t + kSiteReach] -
  // site_prefix[t] (which fits in 32 bits) when site_prefix is set, else
  // site_sum[t], and no site term when both are null (the narrow kernel
  // only; the others read site_sum).
  const float* site_sum;
  const int32_t* site_prefix;
  // With site_prefix, per group g of kGroup windows: at least the site sum
  // of each of its windows, or null. A kernel may use it to pass over
  // groups whose windows all lie below the cut.
  const int32_t* group_site;
};

// Where the narrow rows kernels put what they form: rows 1 to 5, the
// covering maxima of rows 3 to 5, the site bits.
struct NarrowOut {
  int16_t* row[5];
  int16_t* cover[3];
  uint16_t* site_bits;
};

// The profiles' look-up tables (Profiles::row1_table and the others).
struct RowTables {
  const int32_t* row1;   // row 1: per group g < groups1, kHexCodes entries
  const int32_t* row25;  // rows 2..5: entry (g * kHexCodes + code) * 4 + k - 2
  int groups1;           // 0..3
  int groups25;          // 1..3
  // The same entries in 16 bits, all five rows side by side: for group g
  // (of max(groups1, groups25)) and code, 8 values from
  // narrow[(g * kHexCodes + code) * 8], rows 1..5, then in group 0 the
  // code's site mask and row 1's entries of groups 1 and 2 (0s in the other
  // groups); rows a group does not reach hold 0. Bit s of the site mask is
  // set when the 8-letter code of the six letters and two more,
  // code | s << 12, is in the site index: the rows' look-ups test the sites
  // too. With one group for rows 2 to 5, group 0's entries are all a start
  // needs: row 1's further parts are in those of the starts 6 and 12 on.
  // The entries of a row of one group (rows 2 to 5 when groups25 is 1, row 1
  // when groups1 is 1) are raised to kNoScore already, as the row is.
  // Set for the narrow scan (narrow_row_table).
  const int16_t* narrow = nullptr;
};

// RowTables::narrow for tables whose entries fit in 16 bits, with the site
// masks of the site index whose bitmap is site_present (one bit per 8-letter
// code, bit c in word c / 64).
std::vector<int16_t> narrow_row_table(const RowTables& tables, const uint64_t* site_present);

// The binding-site index (Occurrences::present_bits and the others).
struct SiteIndex {
  const uint64_t* present;     // one bit per 8-letter code
  const int32_t* rank_before;  // set bits before each 64-bit word
  const int64_t* code_score;   // summed sscore by rank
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
  // The windows that may reach the cut, as bits: bit t % 64 of
  // passing[t / 64] is !(approx[t] < cut) (a NaN is not below), t = 0..n-1;
  // the (n + 63) / 64 words are written whole, bits from n on 0.
  void (*mark_not_below)(const float* approx, int64_t n, float cut, uint64_t* passing);
  // Rows 2 to 5 of the profiles for starts x = 0..n-1: rows[r][x] is the sum
  // over g < groups of table[(g * kHexCodes + hex[x + 6 * g]) * 4 + r].
  // groups is 1, 2 or 3.
  void (*sum_rows25)(int groups, const int32_t* table, const uint16_t* hex, int64_t n,
                     int32_t* const* rows);

  // The narrow scan, for models whose rows and box terms fit in 16 bits.
  // From letter codes c[0 .. n + 19] (below 128, as the sequence's 0 to 4
  // are; the letter is (c - 1) & 3):
  // hex[x] = the six-letter code of letters x..x+5 (letter m in bits 2m,
  // 2m+1) shifted left by kEntryShift, for x = 0 .. n + 13; and
  // rows[k - 1][x] = max(kNoScore, the sum over g of row k's table entries
  // for the code of hex[x + 6g]), x = 0..n-1, as int16 (the caller has
  // checked that the sums fit). Flooring changes no box or range maximum:
  // each starts at kNoScore and only a greater value replaces it.
  // And the covering maxima of rows 3 to 5: cover[k - 3][b] = the greatest
  // of rows[k - 1][b * kGroup .. b * kGroup + kGroup - 1], b < n / kGroup.
  // And the site starts: bit i of site_bits[w] is set when start
  // x = 16 w + i < n has an 8-letter code (site_code(hex, x)) in the site
  // index (as the table's site masks say), w < (n + 15) / 16; bits of
  // starts from n on are 0.
  void (*profile_rows16)(const RowTables& tables, const uint8_t* codes, int64_t n, uint16_t* hex,
                         int16_t* const* rows, int16_t* const* cover, uint16_t* site_bits);
  // The starts x = 0..n-1 whose bit in site_bits (as profile_rows16 sets
  // them) is set, ascending: their offsets into `offset`, the summed scores
  // of their codes (site_code; hex holds n + 2 offsets) into `score`;
  // returns how many.
  int64_t (*site_starts)(const SiteIndex& index, const uint16_t* hex, const uint16_t* site_bits,
                         int64_t n, int32_t* offset, int64_t* score);
  // bound_windows with 16-bit rows and box terms (whose sums fit in 16
  // bits), each bound compared with the cut as mark_not_below does.
  void (*bound_windows16)(const BoundTerms<int16_t>& terms, int64_t n, float cut,
                          uint64_t* passing);
  // out[b] = max(kNoScore, row[b * kGroup .. b * kGroup + kGroup - 1]).
  void (*cover_maxima16)(const int16_t* row, int64_t blocks, int16_t* out);
  // The exact scoring's searches of a 16-bit row, as best_of and range_max
  // (positions are offsets into the row). Both may read the row up to
  // max(from, to) + 15.
  BoxHit (*best16)(const int16_t* row, int64_t from, int64_t to);
  int32_t (*range_max16)(const int16_t* row, int64_t from, int64_t to);
  // A window's two boxes in its 16-bit rows 1 and 2, each row from the
  // box's first start: hits[0] = best16(row10, 0, kBox10Starts - 1) and
  // hits[1] = best16(row35, 0, kBox35Starts - 1). Both rows may be read 16
  // values on.
  void (*boxes16)(const int16_t* row10, const int16_t* row35, BoxHit* hits);
  // The narrow bound's sites of a block in one pass: the starts x < count
  // that site_starts finds (with their scores), whose number it returns,
  // with the sum of their scores' magnitudes in double precision, in start
  // order, in *magnitude. When that is below 2^31: prefix[x] = the sum of
  // the scores of the starts before x, x = 0..prefix_count (entries up to
  // prefix_count + 15 may be written too; prefix_count >= count), and each
  // start's max(score, 0) added to group_site[g], g = x / kGroup .. x /
  // kGroup + kSiteGroups - 1 (entries up to x / kGroup + 7 may be read and
  // written again); else what those hold is unspecified.
  int64_t (*sites16)(const SiteIndex& index, const uint16_t* hex, const uint16_t* site_bits,
                     int64_t count, int64_t prefix_count, int32_t* prefix, int32_t* group_site,
                     double* magnitude);
  // A range feature's terms of the narrow bound for groups g = 0..groups
  // - 1: with m the greatest of cover[g .. g + blocks - 1] (blocks 1..6),
  // term = float(m) * weight added to group_part[g] and to range_part[g].
  void (*range_terms16)(const int16_t* cover, int blocks, float weight, int64_t groups,
                        float* group_part, float* range_part);
};

// The plain kernels, for float (the table) and for double (the scan's exact
// fallback, which no faster kernel serves).
extern const ScanKernels kPlainKernels;
void bound_windows_plain(const BoundTerms<double>& terms, int64_t n, float* approx);
void raise_to_no_score_plain(const int32_t* row, int64_t n, double* out);
void cover_maxima_plain(const int32_t* row, int64_t blocks, double* out);

// The plain loops the faster kernels end with, over items from .. n - 1
// (count - 1): one copy of each, not inline, so that every file's last
// items are the plain version's. six_letter_codes_tail writes hex[x], a
// six-letter code at its entry's offset, from codes[x .. x + 5].
void bound_windows_tail(const BoundTerms<float>& terms, int64_t from, int64_t n, float* approx);
void raise_to_no_score_tail(const int32_t* row, int64_t from, int64_t n, float* out);
void six_letter_codes_tail(const uint8_t* codes, int64_t from, int64_t count, uint16_t* hex);
void range_terms16_tail(const int16_t* cover, int blocks, float weight, int64_t from,
                        int64_t groups, float* group_part, float* range_part);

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

// scanwin with the given kernels rather than the chosen ones (and the
// narrow table, when given, rather than its own).
std::vector<Candidate> scanwin_with(const ScanKernels& kernels, const Model& model,
                                    const Sequence& sequence, const Profiles& profiles,
                                    const Occurrences& occurrences, float threshold,
                                    Workers& workers,
                                    const std::vector<int16_t>* narrow_table = nullptr);

// best_windows with the given kernels rather than the chosen ones.
std::vector<Candidate> best_windows_with(const ScanKernels& kernels, const Model& model,
                                         const Sequence& sequence, const Profiles& profiles,
                                         const Occurrences& occurrences,
                                         std::span<const WindowRange> ranges,
                                         std::span<const float> tries, Workers& workers,
                                         const std::vector<int16_t>* narrow_table = nullptr);

}  // namespace quvel::search_detail
