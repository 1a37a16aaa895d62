// The features of one window, read directly from the profiles and the
// occurrences (the scan computes the same values by blocks).
#include "search/internal.h"
#include "search/search.h"

namespace quvel {

using search_detail::columns;
using search_detail::table_at;

namespace {

// The greater of kNoScore and the highest score of row k over from..to.
int32_t range_max(const Profiles& profiles, int k, int64_t from, int64_t to) {
  int32_t best = kNoScore;
  for (int64_t p = from; p <= to; ++p) best = std::max(best, profiles.sc5(k, p));
  return best;
}

}  // namespace

WindowFeatures window_features(const Model& model, const Profiles& profiles,
                               const Occurrences& occurrences, int32_t i) {
  const int lm1 = columns(model, 1), lm2 = columns(model, 2);
  const int lm3 = columns(model, 3), lm4 = columns(model, 4);
  const int64_t w = i;

  const BoxHit box10 = best_box(profiles, 1, i + kBox10From, i + kBox10To);
  const BoxHit box35 = best_box(profiles, 2, i + kBox35From, i + kBox35To);
  WindowFeatures f;
  f.ip10 = box10.pos;
  f.ip35 = box35.pos;
  const int64_t ip10 = box10.pos, ip35 = box35.pos;

  f.xf[0] = static_cast<float>(int64_t{box10.score} + table_at(model.tb10, table_index(ip10 - w)));
  f.xf[1] = static_cast<float>(int64_t{box35.score} + table_at(model.tb35, table_index(ip35 - w)));
  // Upstream: elements that end before the -35 box.
  f.xf[2] = static_cast<float>(range_max(profiles, 3, w, ip35 - lm3));
  // Downstream: from the last letter of the -10 box to an end on i + kDownstreamTo.
  f.xf[3] = static_cast<float>(range_max(profiles, 4, ip10 + lm1 - 1, w + kDownstreamTo + 1 - lm4));
  // Spacer: from the last letter of the -35 box to just before the -10 box.
  f.xf[4] = static_cast<float>(range_max(profiles, 5, ip35 + lm2 - 1, ip10 - 1));
  f.xf[5] = static_cast<float>(table_at(model.tbsp, ip10 - ip35 - lm2));
  // Sites that start in the first kSiteSumTo + 1 positions of the window.
  f.xf[6] = static_cast<float>(occurrences.score_sum(i, i + kSiteSumTo));
  return f;
}

}  // namespace quvel
