#include "scan/chance.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "scan/scan.h"

namespace quvel::scan {

double evalue(double fp_per_10kb, int64_t scanned_letters) {
  return fp_per_10kb * static_cast<double>(scanned_letters) / kRateLetters;
}

double expected_by_chance(double fp_at_threshold, double max_fp, int64_t strand_letters) {
  // Chance's predictions fall in value as their rate rises: those kept are
  // the ones of rate up to the smaller of the two.
  return evalue(std::min(fp_at_threshold, max_fp), strand_letters);
}

namespace {

std::string one_decimal(double x) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", x);
  return text;
}

std::string shown_max_fp(double max_fp) {
  return std::isinf(max_fp) ? std::string("none") : format_rate(max_fp);
}

}  // namespace

std::string chance_header_line(const ChanceCount& c) {
  std::string line = "# chance: predictions=" + std::to_string(c.predictions) +
                     " expected=" + one_decimal(c.expected) +
                     " scanned_letters=" + std::to_string(c.scanned_letters) +
                     " threshold=" + format_value(c.threshold) +
                     " max_fp=" + shown_max_fp(c.max_fp);
  if (c.gene_mode) {
    line += " genes=" + std::to_string(c.genes) + " expected_below_0.05=" + one_decimal(c.expected);
  }
  return line + "\n";
}

std::string chance_summary(const ChanceCount& c) {
  if (c.gene_mode) {
    return std::to_string(c.predictions) + " with p_region <= 0.05, " + one_decimal(c.expected) +
           " expected by chance, " + std::to_string(c.below_q) + " with q_value <= 0.05";
  }
  std::string text = one_decimal(c.expected) + " expected by chance in " +
                     std::to_string(c.scanned_letters) + " letters scanned at threshold " +
                     format_value(c.threshold);
  if (!std::isinf(c.max_fp)) text += " and --max-fp " + format_rate(c.max_fp);
  return text;
}

std::vector<double> q_values(const std::vector<double>& p) {
  const std::size_t m = p.size();
  std::vector<std::size_t> order(m);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return p[a] < p[b]; });
  std::vector<double> q(m);
  double running = 1.0;
  for (std::size_t k = m; k-- > 0;) {
    const double adjusted = static_cast<double>(m) * p[order[k]] / static_cast<double>(k + 1);
    running = std::min(running, adjusted);
    q[order[k]] = running;
  }
  return q;
}

}  // namespace quvel::scan
