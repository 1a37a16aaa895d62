// The features of one window, read directly from the profiles and the
// occurrences (the scan computes the same values from its block rows).
#include "search/internal.h"
#include "search/search.h"

namespace quvel {

WindowFeatures window_features(const Model& model, const Profiles& profiles,
                               const Occurrences& occurrences, int32_t i) {
  search_detail::require_limits(model);
  const auto row = [&profiles](int k, int64_t p) { return profiles.sc5(k, p); };
  return search_detail::features_of_window(
      model, search_detail::RowReader{row},
      static_cast<float>(occurrences.score_sum(i, i + kSiteSumTo)), i);
}

}  // namespace quvel
