// Box score profiles: the score of each weight matrix at each start position,
// computed on demand (one value) or by blocks (the scan's fast path).
#include <algorithm>

#include "search/internal.h"
#include "search/search.h"

namespace quvel {

using search_detail::columns;

Profiles::Profiles(const Model& model, const Sequence& sequence)
    : model_(&model), sequence_(&sequence), quad_table_(5 * 4 * 256, 0) {
  for (int k = 1; k <= 5; ++k) {
    const int width = columns(model, k);
    columns_[k] = width;
    for (int g = 0; 4 * g < width; ++g) {
      int32_t* table = &quad_table_[((k - 1) * 4 + g) * 256];
      const int used = std::min(4, width - 4 * g);
      for (int code = 0; code < 256; ++code) {
        int32_t sum = 0;
        for (int r = 0; r < used; ++r) {
          sum += model.wm[k][((code >> (2 * r)) & 3) + 1][4 * g + r + 1];
        }
        table[code] = sum;
      }
    }
  }
}

int32_t Profiles::sc5(int k, int64_t i) const {
  if (sequence_ == nullptr || k < 1 || k > 5) return 0;
  const int width = columns_[k];
  // The last start scored is lseq - L: the placement ending on lseq is not.
  if (i < 1 || i > static_cast<int64_t>(sequence_->lseq) - width) return 0;
  const uint8_t* s = sequence_->seq.data() + i;
  int32_t sum = 0;
  for (int m = 1; m <= width; ++m) sum += model_->wm[k][((s[m - 1] - 1u) & 3u) + 1][m];
  return sum;
}

void Profiles::fill_rows(int64_t from, int64_t count,
                         const std::array<int32_t*, 5>& out) const {
  if (sequence_ == nullptr) {
    for (int32_t* row : out) std::fill(row, row + count, 0);
    return;
  }
  const int64_t lseq = sequence_->lseq;
  const uint8_t* seq = sequence_->seq.data();
  // Four-letter codes for a chunk of starts; a start reads at most 15 letters.
  constexpr int64_t kChunk = 512;
  uint8_t letter[kChunk + 16];
  uint8_t quad[kChunk + 13];
  for (int64_t c0 = 0; c0 < count; c0 += kChunk) {
    const int64_t n = std::min(kChunk, count - c0);
    const int64_t p0 = from + c0;  // first start of the chunk
    if (p0 >= 1 && p0 + n + 15 <= lseq) {
      for (int64_t x = 0; x < n + 15; ++x) letter[x] = (seq[p0 + x] - 1u) & 3u;
    } else {
      // Letters outside 1..lseq only reach starts that are not scored.
      for (int64_t x = 0; x < n + 15; ++x) {
        const int64_t p = p0 + x;
        letter[x] = p >= 1 && p <= lseq ? (seq[p] - 1u) & 3u : 0;
      }
    }
    for (int64_t x = 0; x < n + 12; ++x) {
      quad[x] = static_cast<uint8_t>(letter[x] | (letter[x + 1] << 2) | (letter[x + 2] << 4) |
                                     (letter[x + 3] << 6));
    }
    for (int k = 1; k <= 5; ++k) {
      int32_t* row = out[k - 1] + c0;
      const int width = columns_[k];
      const int32_t* t = &quad_table_[(k - 1) * 4 * 256];
      switch ((width + 3) / 4) {
        case 0:
          std::fill(row, row + n, 0);
          break;
        case 1:
          for (int64_t x = 0; x < n; ++x) row[x] = t[quad[x]];
          break;
        case 2:
          for (int64_t x = 0; x < n; ++x) row[x] = t[quad[x]] + t[256 + quad[x + 4]];
          break;
        case 3:
          for (int64_t x = 0; x < n; ++x) {
            row[x] = t[quad[x]] + t[256 + quad[x + 4]] + t[512 + quad[x + 8]];
          }
          break;
        default:
          for (int64_t x = 0; x < n; ++x) {
            row[x] = t[quad[x]] + t[256 + quad[x + 4]] + t[512 + quad[x + 8]] +
                     t[768 + quad[x + 12]];
          }
          break;
      }
      // Starts before 1 or after lseq - L hold 0.
      const int64_t last = lseq - width;
      for (int64_t x = 0; x < n && p0 + x < 1; ++x) row[x] = 0;
      for (int64_t x = std::max<int64_t>(0, last + 1 - p0); x < n; ++x) row[x] = 0;
    }
  }
}

Profiles boxprof(const Model& model, const Sequence& sequence) {
  return Profiles(model, sequence);
}

BoxHit best_box(const Profiles& profiles, int k, int32_t from, int32_t to) {
  BoxHit hit;
  hit.pos = from;  // kept when no score exceeds kNoScore
  for (int64_t p = from; p <= to; ++p) {
    const int32_t score = profiles.sc5(k, p);
    if (score > hit.score) {
      hit.score = score;
      hit.pos = static_cast<int32_t>(p);
    }
  }
  return hit;
}

PromoterBoxes promoter_boxes(const Profiles& profiles, int32_t p0) {
  PromoterBoxes boxes;
  boxes.box10 = best_box(profiles, 1, p0 - 21, p0 - 12);
  boxes.box35 = best_box(profiles, 2, p0 - 40, p0 - 32);
  return boxes;
}

}  // namespace quvel
