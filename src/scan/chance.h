// What chance alone would find in a run: the predictions expected in random
// sequence of the run's length and composition, per prediction and for the
// whole run, and the false discovery rate of gene mode's promoters.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace quvel::scan {

// fp_per_10kb counts predictions per this many letters of one strand.
inline constexpr double kRateLetters = 10'000.0;
// Gene mode: the p_region below which a gene's promoter counts as found.
inline constexpr double kGeneLevel = 0.05;

// The chance count of one run, for its '# chance:' line and its summary.
struct ChanceCount {
  int64_t predictions = 0;      // gene mode: genes of p_region <= kGeneLevel
  double expected = 0.0;        // by chance, under the same threshold and max_fp
  int64_t scanned_letters = 0;  // every strand of every record scanned
  float threshold = 0.0f;
  double max_fp = HUGE_VAL;  // infinite: none given
  bool gene_mode = false;
  int64_t genes = 0;    // gene mode: genes with a window in their region
  int64_t below_q = 0;  // gene mode: genes of q_value <= kGeneLevel
};

// The expected number of chance predictions at least as good as one of
// `fp_per_10kb` in `scanned_letters` letters (all strands of all records).
double evalue(double fp_per_10kb, int64_t scanned_letters);

// The chance predictions of a record's strands together (`strand_letters`
// letters), at a threshold where chance makes `fp_at_threshold` per 10 kb,
// of which only those up to `max_fp` per 10 kb are kept.
double expected_by_chance(double fp_at_threshold, double max_fp, int64_t strand_letters);

// The line, ending in a line feed:
// "# chance: predictions=N expected=E scanned_letters=L threshold=T max_fp=M"
// (E with one decimal, M "none" when infinite), and in gene mode
// " genes=G expected_below_0.05=X" after it.
std::string chance_header_line(const ChanceCount& count);

// The words of the summary line on standard error that tell the same.
std::string chance_summary(const ChanceCount& count);

// Benjamini-Hochberg q-values of p-values in any order, each in its place:
// q of the i-th smallest of m is min over j >= i of m p(j) / j, at most 1;
// tied p-values share one q.
std::vector<double> q_values(const std::vector<double>& p);

}  // namespace quvel::scan
