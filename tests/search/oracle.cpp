#include "oracle.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace quvel::testing {

Sequence make_sequence(const std::vector<uint8_t>& codes) {
  Sequence s;
  s.lseq = static_cast<int32_t>(codes.size());
  s.se.assign(codes.size() + 1 + kSequencePad, '\0');
  for (std::size_t p = 0; p < codes.size(); ++p)
    s.se[p + 1] = "?ACGT"[codes[p] <= 4 ? codes[p] : 0];
  return s;
}

static uint8_t letter_code(char c) {
  switch (c) {
    case 'A':
      return 1;
    case 'C':
      return 2;
    case 'G':
      return 3;
    case 'T':
      return 4;
    default:
      return static_cast<uint8_t>(c >= '0' && c <= '9' ? c - '0' : 0);
  }
}

Sequence make_sequence(const std::string& acgt) {
  std::vector<uint8_t> codes;
  for (char c : acgt) codes.push_back(letter_code(c));
  return make_sequence(codes);
}

Site make_site(const std::string& acgt, int32_t sscore, const std::string& name) {
  Site site;
  site.sname = name;
  site.sseq = acgt;
  site.sscore = sscore;
  // at() throws for a string shorter than eight letters; letters after the eighth are not coded.
  for (int m = 0; m < 8; ++m) site.scode[m] = letter_code(acgt.at(m));
  return site;
}

Model blank_model(int lm1, int lm2, int lm3, int lm4, int lm5) {
  Model model;
  model.ncoef = 0;
  model.cdf = {0.0f};
  model.lm = {0, lm1, lm2, lm3, lm4, lm5};
  return model;
}

DirectProfiles direct_boxprof(const Model& model, const Sequence& sequence) {
  DirectProfiles d;
  const int64_t lseq = sequence.lseq;
  for (int k = 1; k <= 5; ++k) {
    d.row[k].assign(lseq + 101, 0);
    const int L = model.lm[k];
    // For lseq 100 and L 6 the last scored start is 94; later entries keep the 0 they were given.
    for (int64_t i = 1; i <= lseq - L; ++i) {
      int32_t sum = 0;
      for (int m = 1; m <= L; ++m) sum += model.wm[k][sequence.code(i + m - 1)][m];
      d.row[k][i] = sum;
    }
  }
  return d;
}

std::vector<Occurrence> direct_findocc(const Model& model, const Sequence& sequence) {
  std::vector<Occurrence> occ;
  // The list is ordered by position, then by site number. Sites with equal codes are each listed
  // at the same position.
  for (int32_t i = 1; i <= sequence.lseq; ++i) {
    for (int32_t s = 1; s <= model.nsite(); ++s) {
      bool equal = true;
      for (int m = 1; m <= 8 && equal; ++m) {
        equal = sequence.code(i + m - 1) == model.sites[s - 1].scode[m - 1];
      }
      if (equal) occ.push_back(Occurrence{i, s});
    }
  }
  return occ;
}

static int32_t tb(const std::array<int32_t, kTableSize + 1>& t, int64_t index) {
  return index >= 1 && index <= kTableSize ? t[index] : -100;
}

WindowFeatures direct_window(const Model& model, const DirectProfiles& sc5,
                             const std::vector<Occurrence>& occ, int32_t i) {
  WindowFeatures f;
  // The strict > in both loops keeps the lowest position on a tie, and a score not above kNoScore
  // counts as kNoScore.
  int32_t best10 = kNoScore, best35 = kNoScore;
  int32_t ip10 = i + 39, ip35 = i + 20;  // no box above kNoScore: lowest position
  for (int32_t j = i + 39; j <= i + 48; ++j) {
    if (sc5.at(1, j) > best10) best10 = sc5.at(1, j), ip10 = j;
  }
  for (int32_t j = i + 20; j <= i + 28; ++j) {
    if (sc5.at(2, j) > best35) best35 = sc5.at(2, j), ip35 = j;
  }
  // An empty range, with `from` past `to`, gives kNoScore.
  auto range = [&](int k, int64_t from, int64_t to) {
    int32_t best = kNoScore;
    for (int64_t j = from; j <= to; ++j) {
      if (sc5.at(k, j) > best) best = sc5.at(k, j);
    }
    return best;
  };
  const int lm1 = model.lm[1], lm2 = model.lm[2], lm3 = model.lm[3], lm4 = model.lm[4];
  f.ip10 = ip10;
  f.ip35 = ip35;
  f.xf[0] = static_cast<float>(best10 + model.tb10[ip10 - i + 1]);
  f.xf[1] = static_cast<float>(best35 + model.tb35[ip35 - i + 1]);
  // These ranges hang on the two boxes chosen above, so those must come first. A row 3 box of
  // width lm3 starting at ip35 - lm3 ends just before ip35.
  f.xf[2] = static_cast<float>(range(3, i, ip35 - lm3));
  f.xf[3] = static_cast<float>(range(4, ip10 + lm1 - 1, i + 79 - lm4));
  f.xf[4] = static_cast<float>(range(5, ip35 + lm2 - 1, ip10 - 1));
  f.xf[5] = static_cast<float>(tb(model.tbsp, ip10 - ip35 - lm2));
  // Scores may be near 2000000000 and several sites can lie in the 72 starts, so the sum needs 64
  // bits.
  int64_t sites = 0;
  for (const Occurrence& o : occ) {
    if (i <= o.npos && o.npos <= i + 71) sites += model.sites[o.nns - 1].sscore;
  }
  f.xf[6] = static_cast<float>(sites);
  return f;
}

float direct_df(const float* features, const float* coefficients, int count) {
  // The constant sits behind the weights, so the array holds count + 1 values. The sum rounds to
  // float once, at the end.
  long double sum = coefficients[count];
  for (int k = 0; k < count; ++k) {
    sum = sum + static_cast<long double>(features[k]) * static_cast<long double>(coefficients[k]);
  }
  return static_cast<float>(sum);
}

std::vector<Candidate> direct_scanwin(const Model& model, const Sequence& sequence,
                                      float threshold) {
  const DirectProfiles sc5 = direct_boxprof(model, sequence);
  const std::vector<Occurrence> occ = direct_findocc(model, sequence);
  std::vector<Candidate> out;
  // A window spans 80 letters: lseq 80 gives one window, anything shorter none.
  for (int32_t i = 1; i <= sequence.lseq - 79; ++i) {
    const WindowFeatures f = direct_window(model, sc5, occ, i);
    const float value = direct_df(f.xf.data(), model.cdf.data(), model.ncoef);
    if (value >= threshold) out.push_back(Candidate{i + 60, value});
  }
  return out;
}

std::vector<Candidate> direct_exchange_sort(std::vector<Candidate> c) {
  for (std::size_t i = 0; i < c.size(); ++i) {
    for (std::size_t j = i + 1; j < c.size(); ++j) {
      // Equal values are not swapped directly, yet may change order: for 1a, 1b, 2 the swap of 1a
      // and 2 gives 2, 1b, 1a. A stable sort would give another list.
      if (c[j].dfn > c[i].dfn) std::swap(c[i], c[j]);
    }
  }
  return c;
}

std::vector<Candidate> direct_suppress(const std::vector<Candidate>& sorted, int32_t d) {
  if (sorted.size() <= 1) return sorted;
  std::vector<Candidate> kept = {sorted[0]};
  for (std::size_t k = 1; k < sorted.size(); ++k) {
    bool drop = false;
    for (const Candidate& m : kept) {
      // Both ends are open: with d 10 and a kept idp of 100, 91 to 109 are dropped, while 90 and
      // 110 stay. Dropped candidates suppress nothing.
      drop = drop || (int64_t{m.idp} - d < sorted[k].idp && sorted[k].idp < int64_t{m.idp} + d);
    }
    if (!drop) kept.push_back(sorted[k]);
  }
  return kept;
}

namespace {

int32_t random_weight(std::mt19937_64& rng, int style) {
  switch (style) {
    case 0:
      return std::uniform_int_distribution<int32_t>(-2, 2)(rng);  // ties
    case 1:
      return std::uniform_int_distribution<int32_t>(-999, 9999)(rng);
    case 2:
      return std::uniform_int_distribution<int>(0, 1)(rng) ? -999 : 9999;
    case 3:
      return std::uniform_int_distribution<int>(0, 3)(rng) ? -999 : 200;  // low scores
    default:
      return std::uniform_int_distribution<int32_t>(-(1 << 26), 1 << 26)(rng);  // beyond float
  }
}

float random_coefficient(std::mt19937_64& rng) {
  const float mantissa = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
  return std::ldexp(mantissa, std::uniform_int_distribution<int>(-24, 8)(rng));
}

}  // namespace

RandomCase random_case(std::mt19937_64& rng, int64_t max_length) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  RandomCase rc;
  Model& model = rc.model;
  for (int k = 1; k <= 5; ++k) {
    // Mostly typical widths, sometimes the extremes 0 and 15.
    const int r = pick(0, 9);
    model.lm[k] = r == 0 ? 0 : r == 1 ? 15 : pick(1, 15);
  }
  // The boxes start at least 39 - 28 = 11 apart, so a width of at most 10 keeps the tbsp index at
  // 1 or more.
  if (model.lm[2] > 10) model.lm[2] = pick(0, 10);
  const int style = pick(0, 4);
  for (int k = 1; k <= 5; ++k) {
    for (int c = 1; c <= 4; ++c) {
      for (int j = 1; j <= kMaxColumns; ++j) model.wm[k][c][j] = random_weight(rng, style);
    }
  }
  for (auto* table : {&model.tb10, &model.tb35, &model.tbsp}) {
    for (int j = 1; j <= kTableSize; ++j) {
      (*table)[j] = pick(0, 3) == 0 ? -100 : pick(-50, 50) * (style == 0 ? 1 : 37);
    }
  }

  const int alphabet = pick(1, 4);
  const int64_t length = pick(0, 5) == 0 ? pick(0, 100) : pick(0, static_cast<int>(max_length));
  std::vector<uint8_t> codes(static_cast<std::size_t>(length));
  for (auto& c : codes) c = static_cast<uint8_t>(pick(1, alphabet));
  rc.sequence = make_sequence(codes);

  const int nsite = pick(0, 4) == 0 ? 0 : pick(1, 30);
  for (int s = 0; s < nsite; ++s) {
    Site site;
    site.sname = "S" + std::to_string(s);
    site.sscore = pick(0, 9) == 0 ? pick(-2000000000, 2000000000) : pick(-999, 999);
    if (!model.sites.empty() && pick(0, 4) == 0) {
      site.scode = model.sites[pick(0, static_cast<int>(model.sites.size()) - 1)].scode;
    } else if (length >= 8 && pick(0, 1) == 0) {
      // Codes copied from the sequence make sure the site occurs; the last start leaves room for
      // eight letters.
      const int start = pick(1, static_cast<int>(length) - 7);
      for (int m = 0; m < 8; ++m) site.scode[m] = codes[start - 1 + m];
    } else {
      for (auto& c : site.scode) c = static_cast<uint8_t>(pick(1, alphabet));
    }
    model.sites.push_back(site);
  }

  model.ncoef = pick(0, 7);
  model.cdf.assign(model.ncoef + 1, 0.0f);
  for (int k = 0; k < model.ncoef; ++k) model.cdf[k] = random_coefficient(rng);
  // Put the constant so that some window lies right at the threshold.
  model.cdf[model.ncoef] = random_coefficient(rng);
  if (length >= 80 && model.ncoef > 0) {
    const DirectProfiles sc5 = direct_boxprof(model, rc.sequence);
    const std::vector<Occurrence> occ = direct_findocc(model, rc.sequence);
    const int32_t i = pick(1, static_cast<int>(length) - 79);
    const WindowFeatures f = direct_window(model, sc5, occ, i);
    long double sum = 0;
    for (int k = 0; k < model.ncoef; ++k) sum += static_cast<long double>(f.xf[k]) * model.cdf[k];
    // The constant makes window i come to about kThreshold, so the last rounding decides whether
    // it is kept.
    model.cdf[model.ncoef] = static_cast<float>(static_cast<long double>(kThreshold) - sum);
  }
  return rc;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string describe(const Candidate& c) {
  std::ostringstream out;
  // Nine significant digits are enough to tell any two different floats apart.
  out.precision(9);
  out << "{" << c.idp << ", " << c.dfn << "}";
  return out.str();
}

}  // namespace quvel::testing
