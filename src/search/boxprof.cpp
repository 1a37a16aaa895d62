// Box score profiles: the score of each weight matrix at each start position,
// computed on demand (one value) or by blocks (the scan's fast path).
#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  quad4_table_.assign(4 * 256, Quad4{});
  for (int g = 0; g < 4; ++g) {
    for (int code = 0; code < 256; ++code) {
      for (int k = 1; k <= 4; ++k) {
        quad4_table_[g * 256 + code].v[k - 1] = quad_table_[((k - 1) * 4 + g) * 256 + code];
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

template <int Groups>
void Profiles::sum_rows14(const Quad4* q4, const uint8_t* quad, int64_t n, int32_t* r1,
                          int32_t* r2, int32_t* r3, int32_t* r4) {
  int64_t x = 0;
#if defined(__SSE2__)
  // Four starts at a time: the four matrices' sums of a start in one
  // register, then a 4 x 4 transpose into the four rows.
  auto sum_at = [&](int64_t at) {
    __m128i sum = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&q4[quad[at]]));
    for (int g = 1; g < Groups; ++g) {
      const __m128i part =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(&q4[g * 256 + quad[at + 4 * g]]));
      sum = _mm_add_epi32(sum, part);
    }
    return sum;
  };
  for (; x + 4 <= n; x += 4) {
    const __m128i s0 = sum_at(x), s1 = sum_at(x + 1), s2 = sum_at(x + 2), s3 = sum_at(x + 3);
    const __m128i t0 = _mm_unpacklo_epi32(s0, s1);  // a0 a1 b0 b1
    const __m128i t1 = _mm_unpacklo_epi32(s2, s3);  // a2 a3 b2 b3
    const __m128i t2 = _mm_unpackhi_epi32(s0, s1);  // c0 c1 d0 d1
    const __m128i t3 = _mm_unpackhi_epi32(s2, s3);  // c2 c3 d2 d3
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r1 + x), _mm_unpacklo_epi64(t0, t1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r2 + x), _mm_unpackhi_epi64(t0, t1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r3 + x), _mm_unpacklo_epi64(t2, t3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r4 + x), _mm_unpackhi_epi64(t2, t3));
  }
#endif
  for (; x < n; ++x) {
    int32_t a = q4[quad[x]].v[0], b = q4[quad[x]].v[1];
    int32_t c = q4[quad[x]].v[2], d = q4[quad[x]].v[3];
    for (int g = 1; g < Groups; ++g) {
      const Quad4& part = q4[g * 256 + quad[x + 4 * g]];
      a += part.v[0];
      b += part.v[1];
      c += part.v[2];
      d += part.v[3];
    }
    r1[x] = a;
    r2[x] = b;
    r3[x] = c;
    r4[x] = d;
  }
}

void Profiles::fill_rows(int64_t from, int64_t count,
                         const std::array<int32_t*, 5>& out) const {
  if (sequence_ == nullptr) {
    for (int32_t* row : out) std::fill(row, row + count, 0);
    return;
  }
  const int64_t lseq = sequence_->lseq;
  const uint8_t* seq = sequence_->seq.data();
  // Rows 1 to 4 are summed four at a time: one look-up per four-letter group
  // gives the group's score in all four matrices.
  int groups[6] = {};
  for (int k = 1; k <= 5; ++k) groups[k] = (columns_[k] + 3) / 4;
  const int groups14 = std::max({groups[1], groups[2], groups[3], groups[4]});
  const Quad4* q4 = quad4_table_.data();
  const int32_t* t5 = &quad_table_[4 * 4 * 256];
  int32_t* r1 = out[0];
  int32_t* r2 = out[1];
  int32_t* r3 = out[2];
  int32_t* r4 = out[3];
  int32_t* r5 = out[4];

  // Four-letter codes for a chunk of starts; a start reads at most 15 letters.
  constexpr int64_t kChunk = 512;
  uint8_t letter[kChunk + 16];
  uint8_t quad[kChunk + 16];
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
    switch (groups14) {
      case 0:
      case 1:
        sum_rows14<1>(q4, quad, n, r1 + c0, r2 + c0, r3 + c0, r4 + c0);
        break;
      case 2:
        sum_rows14<2>(q4, quad, n, r1 + c0, r2 + c0, r3 + c0, r4 + c0);
        break;
      case 3:
        sum_rows14<3>(q4, quad, n, r1 + c0, r2 + c0, r3 + c0, r4 + c0);
        break;
      default:
        sum_rows14<4>(q4, quad, n, r1 + c0, r2 + c0, r3 + c0, r4 + c0);
        break;
    }
    int32_t* row5 = r5 + c0;
    switch (groups[5]) {
      case 0:
        std::fill(row5, row5 + n, 0);
        break;
      case 1:
        for (int64_t x = 0; x < n; ++x) row5[x] = t5[quad[x]];
        break;
      case 2:
        for (int64_t x = 0; x < n; ++x) row5[x] = t5[quad[x]] + t5[256 + quad[x + 4]];
        break;
      case 3:
        for (int64_t x = 0; x < n; ++x) {
          row5[x] = t5[quad[x]] + t5[256 + quad[x + 4]] + t5[512 + quad[x + 8]];
        }
        break;
      default:
        for (int64_t x = 0; x < n; ++x) {
          row5[x] = t5[quad[x]] + t5[256 + quad[x + 4]] + t5[512 + quad[x + 8]] +
                    t5[768 + quad[x + 12]];
        }
        break;
    }
    // Starts before 1 or after lseq - L hold 0.
    for (int k = 1; k <= 5; ++k) {
      int32_t* row = out[k - 1] + c0;
      const int64_t last = lseq - columns_[k];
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
