// Random inputs for the search benchmarks: a sequence, a site list and a
// model shaped like a typical one (boxes of 9 and 6 columns, upstream,
// downstream and spacer matrices of 7), its constant set so that about one
// window in a hundred becomes a candidate.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "model/model.h"
#include "search/search.h"
#include "sequence/sequence.h"

namespace quvel::bench {

inline Sequence random_sequence(int64_t length, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Sequence s;
  s.lseq = static_cast<int32_t>(length);
  s.se.assign(static_cast<std::size_t>(length) + 1 + kSequencePad, '\0');
  for (int64_t p = 1; p <= length; ++p) s.se[p] = "ACGT"[rng() & 3];
  return s;
}

inline Model typical_model(int nsite, uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Model model;
  model.lm = {0, 9, 6, 7, 7, 7};
  for (int k = 1; k <= 5; ++k) {
    for (int c = 1; c <= 4; ++c) {
      for (int j = 1; j <= model.lm[k]; ++j) model.wm[k][c][j] = pick(-300, 300);
    }
  }
  for (int j = 1; j <= kTableSize; ++j) {
    model.tb10[j] = pick(-200, 50);
    model.tb35[j] = pick(-200, 50);
    model.tbsp[j] = j >= 12 && j <= 20 ? pick(-50, 100) : -100;
  }
  for (int s = 0; s < nsite; ++s) {
    Site site;
    site.sname = "S" + std::to_string(s);
    site.sseq = "ACGTACGT";
    site.sscore = pick(-50, 200);
    for (auto& c : site.scode) c = static_cast<uint8_t>(pick(1, 4));
    model.sites.push_back(site);
  }
  model.ncoef = 7;
  model.cdf = {0.0021f, 0.0017f, 0.0005f, 0.0004f, 0.0006f, 0.003f, 0.002f, 0.0f};
  return model;
}

// Sets the constant term so that about `fraction` of the windows reach thr.
inline void tune_constant(Model& model, const Sequence& sequence, double fraction) {
  const Profiles profiles = boxprof(model, sequence);
  const Occurrences occ = findocc(model, sequence);
  std::vector<double> sums;
  const int32_t windows = sequence.lseq - 79;
  for (int32_t i = 1; i <= windows; i += std::max(1, windows / 20000)) {
    const WindowFeatures f = window_features(model, profiles, occ, i);
    double sum = 0;
    for (int k = 0; k < model.ncoef; ++k) sum += f.xf[k] * static_cast<double>(model.cdf[k]);
    sums.push_back(sum);
  }
  std::sort(sums.begin(), sums.end());
  const double q = sums[static_cast<std::size_t>((1.0 - fraction) * (sums.size() - 1))];
  model.cdf[model.ncoef] = static_cast<float>(kThreshold - q);
}

}  // namespace quvel::bench
