// The window scan: every 80-position window scored, block by block.
//
// For a block of windows the five profile rows are formed once over the
// block and 80 positions more; every range maximum of a window then comes
// from sliding maxima in constant time:
// - the boxes: sliding maxima of (score, position) keys, so that equal
//   scores go to the lowest position;
// - upstream, downstream and spacer: each range is at least w long (w its
//   shortest length over all box placements), so its maximum is that of
//   the w-wide window at its start and the one at its end.
// The discriminant is first formed in double precision; only windows that
// may reach the threshold given the rounding bound are computed exactly.
#include <cmath>
#include <limits>

#include "search/internal.h"
#include "search/search.h"

namespace quvel {

using search_detail::columns;
using search_detail::table_at;

namespace {

constexpr int64_t kBlock = 2048;
constexpr int64_t kSpan = kBlock + kWindow;  // positions a block of windows reads

// y[a] = max x[a .. a + w - 1] for a = 0..count-1 (reads x[0 .. count + w - 2]).
// Prefix and suffix maxima over aligned pieces of w: a window either starts
// a piece or straddles two.
template <class T>
void sliding_max(const T* x, int64_t count, int64_t w, T* pre, T* suf, T* y) {
  const int64_t m = count + w - 1;
  for (int64_t c = 0; c < m; c += w) {
    const int64_t e = std::min(c + w, m);
    pre[c] = x[c];
    for (int64_t j = c + 1; j < e; ++j) pre[j] = std::max(pre[j - 1], x[j]);
    suf[e - 1] = x[e - 1];
    for (int64_t j = e - 2; j >= c; --j) suf[j] = std::max(suf[j + 1], x[j]);
  }
  for (int64_t a = 0; a < count; ++a) y[a] = std::max(suf[a], pre[a + w - 1]);
}

// A box score and its position as one number: higher score first, then the
// lower position.
inline int64_t box_key(int32_t score, int64_t local) {
  return int64_t{score} * 4294967296LL + (4294967295LL - local);
}
inline int32_t key_score(int64_t key) { return static_cast<int32_t>(key >> 32); }
inline int64_t key_local(int64_t key) { return 4294967295LL - (key & 4294967295LL); }

struct Workspace {
  std::vector<int32_t> row[5];
  std::vector<int64_t> key, key_pre, key_suf, best10, best35;
  std::vector<int32_t> pre, suf, max3, max4, max5;
  std::vector<int64_t> site;
  std::vector<float> xf[7];
  std::vector<double> approx;

  Workspace() {
    for (auto& r : row) r.assign(kSpan, 0);
    for (auto* v : {&key, &key_pre, &key_suf, &best10, &best35, &site}) v->assign(kSpan, 0);
    for (auto* v : {&pre, &suf, &max3, &max4, &max5}) v->assign(kSpan, 0);
    for (auto& f : xf) f.assign(kBlock, 0.0f);
    approx.assign(kBlock, 0.0);
  }
};

}  // namespace

std::vector<Candidate> scanwin(const Model& model, const Sequence& sequence,
                               const Profiles& profiles, const Occurrences& occurrences,
                               float threshold) {
  std::vector<Candidate> candidates;
  const int64_t windows = static_cast<int64_t>(sequence.lseq) - (kWindow - 1);
  if (windows < 1 || std::isnan(threshold)) return candidates;

  const int lm1 = columns(model, 1), lm2 = columns(model, 2);
  const int lm3 = columns(model, 3), lm4 = columns(model, 4);
  // Shortest lengths of the upstream, downstream and spacer ranges.
  const int64_t w3 = 21 - lm3;        // -35 box at its lowest start
  const int64_t w4 = 33 - lm1 - lm4;  // -10 box at its highest start
  const int64_t w5 = 12 - lm2;        // boxes at their closest; < 1 only for lm(2) > 11
  const int64_t base4 = 38 + lm1;     // lowest downstream start, window offset 0
  const int64_t base5 = 19 + lm2;     // lowest spacer start

  const search_detail::Coefficients coef = search_detail::coefficients(model);
  bool finite = true;
  for (int k = 0; k <= coef.count; ++k) finite = finite && std::isfinite(coef.value[k]);
  // Below this the value is provably under the threshold (see the bound below).
  const double below = threshold == -std::numeric_limits<float>::infinity()
                           ? -std::numeric_limits<double>::infinity()
                           : std::nextafter(threshold, -std::numeric_limits<float>::infinity());

  Workspace ws;
  const std::array<int32_t*, 5> rows = {ws.row[0].data(), ws.row[1].data(), ws.row[2].data(),
                                        ws.row[3].data(), ws.row[4].data()};
  const std::vector<int32_t>& matched = occurrences.positions();
  auto next_match = matched.begin();

  for (int64_t i0 = 1; i0 <= windows; i0 += kBlock) {
    const int64_t n = std::min(kBlock, windows - i0 + 1);
    profiles.fill_rows(i0, n + kWindow, rows);
    const int32_t* p1 = rows[0];
    const int32_t* p2 = rows[1];
    const int32_t* p5 = rows[4];

    // -10 box over offsets 39..48 of each window, -35 box over 20..28.
    for (int64_t u = 0; u < n + 9; ++u) ws.key[u] = box_key(p1[39 + u], 39 + u);
    sliding_max(ws.key.data(), n, 10, ws.key_pre.data(), ws.key_suf.data(), ws.best10.data());
    for (int64_t u = 0; u < n + 8; ++u) ws.key[u] = box_key(p2[20 + u], 20 + u);
    sliding_max(ws.key.data(), n, 9, ws.key_pre.data(), ws.key_suf.data(), ws.best35.data());
    // max3[a]: offsets a .. a + w3 - 1; max4[a]: base4 + a ..; max5[a]: base5 + a ..
    sliding_max(rows[2], n + 9, w3, ws.pre.data(), ws.suf.data(), ws.max3.data());
    sliding_max(rows[3] + base4, n + 9, w4, ws.pre.data(), ws.suf.data(), ws.max4.data());
    if (w5 >= 1) {
      sliding_max(rows[4] + base5, n + 18, w5, ws.pre.data(), ws.suf.data(), ws.max5.data());
    }

    // Site scores by start, offsets 0 .. n + 70 of the block.
    int64_t* site = ws.site.data();
    std::fill(site, site + n + 71, 0);
    while (next_match != matched.end() && *next_match < i0) ++next_match;
    for (auto it = next_match; it != matched.end() && *it < i0 + n + 71; ++it) {
      site[*it - i0] = occurrences.score_at(*it);
    }
    int64_t site_sum = 0;
    for (int64_t u = 0; u < 71; ++u) site_sum += site[u];

    std::array<float, 7> largest{};  // largest |feature| of the block
    for (int64_t t = 0; t < n; ++t) {
      int32_t v10 = key_score(ws.best10[t]);
      int64_t u10 = key_local(ws.best10[t]);
      if (v10 <= kNoScore) v10 = kNoScore, u10 = t + 39;  // no box: lowest position
      int32_t v35 = key_score(ws.best35[t]);
      int64_t u35 = key_local(ws.best35[t]);
      if (v35 <= kNoScore) v35 = kNoScore, u35 = t + 20;

      const int32_t x3 = std::max({kNoScore, ws.max3[t], ws.max3[u35 - 20]});
      const int32_t x4 = std::max({kNoScore, ws.max4[u10 - 39], ws.max4[t + 9]});
      int32_t x5 = kNoScore;
      if (w5 >= 1) {
        x5 = std::max({kNoScore, ws.max5[u35 - 20], ws.max5[u10 - 31]});
      } else {
        for (int64_t u = u35 + lm2 - 1; u <= u10 - 1; ++u) x5 = std::max(x5, p5[u]);
      }
      site_sum += site[t + 71];

      const float f[7] = {
          static_cast<float>(int64_t{v10} + model.tb10[u10 - t + 1]),
          static_cast<float>(int64_t{v35} + model.tb35[u35 - t + 1]),
          static_cast<float>(x3),
          static_cast<float>(x4),
          static_cast<float>(x5),
          static_cast<float>(table_at(model.tbsp, u10 - u35 - lm2)),
          static_cast<float>(site_sum),
      };
      site_sum -= site[t];
      for (int k = 0; k < 7; ++k) {
        ws.xf[k][t] = f[k];
        largest[k] = std::max(largest[k], std::fabs(f[k]));
      }
    }

    // Approximate values in double: each product of two floats is exact, so
    // the double and the extended sums of the same terms differ by less than
    // 2^-50 times the sum of the terms' magnitudes. A window whose double
    // value lies below `below` by more than that cannot round to the
    // threshold or above it.
    double* approx = ws.approx.data();
    std::fill(approx, approx + n, static_cast<double>(coef.value[coef.count]));
    double magnitude = std::fabs(static_cast<double>(coef.value[coef.count]));
    for (int k = 0; k < coef.count; ++k) {
      const double c = coef.value[k];
      const float* x = ws.xf[k].data();
      for (int64_t t = 0; t < n; ++t) approx[t] += static_cast<double>(x[t]) * c;
      magnitude += static_cast<double>(largest[k]) * std::fabs(c);
    }
    double cut = -std::numeric_limits<double>::infinity();
    if (finite && below > -std::numeric_limits<double>::infinity()) {
      cut = below - 0x1p-48 * (magnitude + std::fabs(below));
    }

    for (int64_t t = 0; t < n; ++t) {
      if (approx[t] < cut) continue;
      float f[7];
      for (int k = 0; k < 7; ++k) f[k] = ws.xf[k][t];
      const float value = df(f, coef.value.data(), coef.count);
      if (value >= threshold) {
        candidates.push_back(Candidate{static_cast<int32_t>(i0 + t + 60), value});
      }
    }
  }
  return candidates;
}

}  // namespace quvel
