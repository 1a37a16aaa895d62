// Plain, direct versions of the search phases (the oracles the fast ones are
// checked against) and builders of models and sequences for the tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "model/model.h"
#include "search/search.h"
#include "sequence/sequence.h"

namespace quvel::testing {

// A sequence of codes 1..4 (given as a string of digits or letters ACGT).
Sequence make_sequence(const std::vector<uint8_t>& codes);
Sequence make_sequence(const std::string& acgt);

// A site with the eight codes of `acgt` (letters ACGT) and a score.
Site make_site(const std::string& acgt, int32_t sscore, const std::string& name = "SITE");

// A model whose tables are all 0 (tb10, tb35, tbsp included), matrices of the
// given widths filled with 0, ncoef 0 and cdf {0}.
Model blank_model(int lm1 = 9, int lm2 = 6, int lm3 = 6, int lm4 = 6, int lm5 = 6);

// Direct profile table: sc5[k][i] for i = 0..lseq + 100 (0 where not scored).
struct DirectProfiles {
  std::vector<int32_t> row[6];
  int32_t at(int k, int64_t i) const {
    return i >= 0 && i < static_cast<int64_t>(row[k].size()) ? row[k][i] : 0;
  }
};
DirectProfiles direct_boxprof(const Model& model, const Sequence& sequence);

// Every entry compared at every position, code 0 past the end.
std::vector<Occurrence> direct_findocc(const Model& model, const Sequence& sequence);

// The features of window i from the full table and the whole occurrence list.
WindowFeatures direct_window(const Model& model, const DirectProfiles& sc5,
                             const std::vector<Occurrence>& occ, int32_t i);

float direct_df(const float* features, const float* coefficients, int count);

std::vector<Candidate> direct_scanwin(const Model& model, const Sequence& sequence,
                                      float threshold = kThreshold);

// The exchange sort itself and the direct suppression.
std::vector<Candidate> direct_exchange_sort(std::vector<Candidate> c);
std::vector<Candidate> direct_suppress(const std::vector<Candidate>& sorted, int32_t d);

// Random inputs. `alphabet` letters 1..alphabet; small alphabets force ties
// and overlapping sites.
struct RandomCase {
  Model model;
  Sequence sequence;
};
RandomCase random_case(std::mt19937_64& rng, int64_t max_length);

bool same_bits(float a, float b);
std::string describe(const Candidate& c);

}  // namespace quvel::testing
