// Box score profiles: the score of each weight matrix at each start position,
// computed on demand (one value) or by blocks (the scan's fast path).
#include <algorithm>

#include "parallel/cpu.h"
#include "search/boxprof_kern.h"
#include "search/internal.h"
#include "search/scankern.h"
#include "search/search.h"

namespace quvel {

using search_detail::columns;

using search_detail::kHexCodes;

ProfileTables profile_tables(const Model& model) {
  search_detail::require_limits(model);
  ProfileTables t;
  // Tables for the groups of six columns that the widths use, no more.
  int groups[6] = {};
  for (int k = 1; k <= 5; ++k) groups[k] = (columns(model, k) + 5) / 6;
  const int groups25 = std::max({1, groups[2], groups[3], groups[4], groups[5]});
  t.hex25.assign(static_cast<std::size_t>(groups25) * kHexCodes * 4, 0);
  t.hex1.assign(static_cast<std::size_t>(std::max(1, groups[1])) * kHexCodes, 0);
  // The score of the first r + 1 letters for every code of r + 1 letters,
  // built from that of the first r letters: about 5,500 additions per group
  // of six columns.
  std::vector<int32_t> partial(kHexCodes), next(kHexCodes);
  for (int k = 1; k <= 5; ++k) {
    const int width = columns(model, k);
    t.columns[k] = width;
    for (int g = 0; 6 * g < width; ++g) {
      const int used = std::min(6, width - 6 * g);
      int codes = 1;
      partial[0] = 0;
      for (int r = 0; r < used; ++r) {
        // Letter r (bits 2r, 2r+1) selects the weight of column 6g + r + 1.
        for (int letter = 0; letter < 4; ++letter) {
          const int32_t w = model.wm[k][letter + 1][6 * g + r + 1];
          int32_t* out = next.data() + letter * codes;
          for (int code = 0; code < codes; ++code) out[code] = partial[code] + w;
        }
        codes *= 4;
        partial.swap(next);
      }
      // Letters past the group's last column weigh nothing.
      const int mask = codes - 1;
      if (k >= 2) {
        int32_t* table = &t.hex25[static_cast<std::size_t>(g) * kHexCodes * 4];
        for (int code = 0; code < kHexCodes; ++code) table[code * 4 + k - 2] = partial[code & mask];
      } else {
        int32_t* table = &t.hex1[static_cast<std::size_t>(g) * kHexCodes];
        for (int code = 0; code < kHexCodes; ++code) table[code] = partial[code & mask];
      }
    }
  }
  return t;
}

Profiles::Profiles(const Model& model, const Sequence& sequence)
    : Profiles(model, std::make_shared<const ProfileTables>(profile_tables(model)), sequence) {}

Profiles::Profiles(const Model& model, std::shared_ptr<const ProfileTables> tables,
                   const Sequence& sequence)
    : model_(&model), sequence_(&sequence), tables_(std::move(tables)) {}

const std::shared_ptr<const ProfileTables>& Profiles::no_tables() {
  static const std::shared_ptr<const ProfileTables> none = std::make_shared<const ProfileTables>();
  return none;
}

int32_t Profiles::sc5(int k, int64_t i) const {
  if (sequence_ == nullptr || k < 1 || k > 5) return 0;
  const int width = tables_->columns[k];
  // The last start scored is lseq - L: the placement ending on lseq is not.
  if (i < 1 || i > static_cast<int64_t>(sequence_->lseq) - width) return 0;
  const char* s = sequence_->se.data() + i;
  int32_t sum = 0;
  for (int m = 1; m <= width; ++m) sum += model_->wm[k][letter_bits(s[m - 1]) + 1][m];
  return sum;
}

void Profiles::sc5_run(int k, int64_t from, int count, int32_t* out) const {
  const int width = sequence_ != nullptr && k >= 1 && k <= 5 ? tables_->columns[k] : 0;
  const int groups = (width + 5) / 6;
  // Starts outside 1..lseq - L score 0: sc5 itself says so there.
  static_assert(kMaxColumns <= 18);  // at most the three groups the kernels take
  if (groups == 0 || count < 1 || count > kRunMost || from < 1 ||
      from + count - 1 > static_cast<int64_t>(sequence_->lseq) - width) {
    for (int x = 0; x < count; ++x) out[x] = sc5(k, from + x);
    return;
  }
  // The last code read starts at from + count - 1 + 6 (groups - 1) and
  // reads at most five letters past lseq, into the zero pad; the tables
  // weigh no letter past a matrix's last column.
  static const search_detail::RunSums chosen = search_detail::run_sums_kernels().back();
  const ProfileTables& t = *tables_;
  if (k == 1) {
    chosen(t.hex1.data(), 1, 0, sequence_->se.data() + from, count, groups, out);
  } else {
    chosen(t.hex25.data(), 4, k - 2, sequence_->se.data() + from, count, groups, out);
  }
}

void Profiles::fill_rows(int64_t from, int64_t count, const std::array<int32_t*, 5>& out) const {
  if (sequence_ == nullptr) {
    for (int32_t* row : out) std::fill(row, row + count, 0);
    return;
  }
  const int64_t lseq = sequence_->lseq;
  const char* se = sequence_->se.data();
  // Rows 2 to 5 are summed together: one look-up per six-letter group gives
  // the group's score in all four matrices.
  int groups[6] = {};
  for (int k = 1; k <= 5; ++k) groups[k] = (tables_->columns[k] + 5) / 6;
  const int groups25 = std::max({groups[2], groups[3], groups[4], groups[5]});
  const int32_t* table25 = tables_->hex25.data();
  const search_detail::ScanKernels& kernels = search_detail::scan_kernels();
  const int32_t* t1 = tables_->hex1.data();
  int32_t* r1 = out[0];
  int32_t* r2 = out[1];
  int32_t* r3 = out[2];
  int32_t* r4 = out[3];
  int32_t* r5 = out[4];

  // Six-letter codes for a chunk of starts; the three groups of a start
  // read 18 letters (those past column 15 weigh nothing).
  constexpr int64_t kChunk = 512;
  constexpr int64_t kRead = 18;
  uint16_t letter[kChunk + kRead];  // 16 bits wide, as the codes, for vectorised code loops
  uint16_t hex[kChunk + kRead];
  for (int64_t c0 = 0; c0 < count; c0 += kChunk) {
    const int64_t n = std::min(kChunk, count - c0);
    const int64_t p0 = from + c0;  // first start of the chunk
    if (p0 >= 1 && p0 + n + kRead <= lseq) {
      for (int64_t x = 0; x < n + kRead; ++x)
        letter[x] = static_cast<uint16_t>(letter_bits(se[p0 + x]));
    } else {
      // Letters outside 1..lseq only reach starts that are not scored.
      for (int64_t x = 0; x < n + kRead; ++x) {
        const int64_t p = p0 + x;
        letter[x] = static_cast<uint16_t>(p >= 1 && p <= lseq ? letter_bits(se[p]) : 0);
      }
    }
    // hex[x]: letters x..x+5, the first in the low bits (written without a
    // running code, so that the loop is vectorised).
    for (int64_t x = 0; x < n + 12; ++x) {
      hex[x] = static_cast<uint16_t>(letter[x] | (letter[x + 1] << 2) | (letter[x + 2] << 4) |
                                     (letter[x + 3] << 6) | (letter[x + 4] << 8) |
                                     (letter[x + 5] << 10));
    }
    int32_t* const rows25[4] = {r2 + c0, r3 + c0, r4 + c0, r5 + c0};
    kernels.sum_rows25(std::max(1, groups25), table25, hex, n, rows25);
    int32_t* row1 = r1 + c0;
    switch (groups[1]) {
      case 0:
        std::fill(row1, row1 + n, 0);
        break;
      case 1:
        for (int64_t x = 0; x < n; ++x) row1[x] = t1[hex[x]];
        break;
      case 2: {
        // The usual -10 box of 7 to 12 columns; four starts a step.
        const int32_t* u1 = t1 + kHexCodes;
        int64_t x = 0;
        for (; x + 4 <= n; x += 4) {
          row1[x] = t1[hex[x]] + u1[hex[x + 6]];
          row1[x + 1] = t1[hex[x + 1]] + u1[hex[x + 7]];
          row1[x + 2] = t1[hex[x + 2]] + u1[hex[x + 8]];
          row1[x + 3] = t1[hex[x + 3]] + u1[hex[x + 9]];
        }
        for (; x < n; ++x) row1[x] = t1[hex[x]] + u1[hex[x + 6]];
        break;
      }
      default:
        for (int64_t x = 0; x < n; ++x) {
          row1[x] = t1[hex[x]] + t1[kHexCodes + hex[x + 6]] + t1[2 * kHexCodes + hex[x + 12]];
        }
        break;
    }
    // Starts before 1 or after lseq - L hold 0.
    for (int k = 1; k <= 5; ++k) {
      int32_t* row = out[k - 1] + c0;
      const int64_t last = lseq - tables_->columns[k];
      for (int64_t x = 0; x < n && p0 + x < 1; ++x) row[x] = 0;
      for (int64_t x = std::max<int64_t>(0, last + 1 - p0); x < n; ++x) row[x] = 0;
    }
  }
}

Profiles boxprof(const Model& model, const Sequence& sequence) { return Profiles(model, sequence); }

BoxHit best_box(const Profiles& profiles, int k, int32_t from, int32_t to) {
  const auto row = [&profiles](int r, int64_t p) { return profiles.sc5(r, p); };
  return search_detail::best_of(row, k, from, to);
}

PromoterBoxes promoter_boxes(const Profiles& profiles, int32_t p0) {
  static_assert(kBox10Starts <= Profiles::kRunMost && kBox35Starts <= Profiles::kRunMost);
  PromoterBoxes boxes;
  const int32_t i = p0 - kStartOffset;
  int32_t row10[kBox10Starts], row35[kBox35Starts];
  profiles.sc5_run(1, i + kBox10From, kBox10Starts, row10);
  profiles.sc5_run(2, i + kBox35From, kBox35Starts, row35);
  const auto run = [](const int32_t* values, int64_t first) {
    return [values, first](int, int64_t p) { return values[p - first]; };
  };
  boxes.box10 = search_detail::best_of(run(row10, i + kBox10From), 1, i + kBox10From, i + kBox10To);
  boxes.box35 = search_detail::best_of(run(row35, i + kBox35From), 2, i + kBox35From, i + kBox35To);
  return boxes;
}

namespace search_detail {

void run_sums_plain(const int32_t* table, int stride, int lane, const char* letters, int count,
                    int groups, int32_t* out) {
  // The codes rolled along the run: a letter leaves at the low end, the
  // next comes in at the top.
  const int codes = count + 6 * (groups - 1);
  uint32_t code[Profiles::kRunMost + 12];
  uint32_t c = 0;
  for (int m = 0; m < 6; ++m) c |= letter_bits(letters[m]) << (2 * m);
  code[0] = c;
  for (int x = 1; x < codes; ++x) {
    c = (c >> 2) | (letter_bits(letters[x + 5]) << 10);
    code[x] = c;
  }
  for (int x = 0; x < count; ++x) {
    int32_t sum = 0;
    for (int g = 0; g < groups; ++g) {
      sum += table[(static_cast<std::size_t>(g) * kHexCodes + code[x + 6 * g]) * stride + lane];
    }
    out[x] = sum;
  }
}

const std::vector<RunSums>& run_sums_kernels() {
  static const std::vector<RunSums> kernels =
      kernels_run_here<RunSums>(run_sums_plain, {{Isa::avx2, run_sums_avx2()}});
  return kernels;
}

}  // namespace search_detail

}  // namespace quvel
