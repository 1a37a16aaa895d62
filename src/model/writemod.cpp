// The three model files, written with the layouts the loader reads them by.
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "model/layouts.h"
#include "model/model.h"
#include "records/records.h"

namespace quvel {

namespace {

// Wraps a lone integer as a complete record, so counts and widths go through the same layout
// formatting as the other values.
std::string one_integer(const Layout& layout, int32_t v) {
  const Value values[] = {v};
  return format_record(layout, values);
}

// Two passes are needed because the count record precedes the entries. With only entries 3 and 7
// set, the output is a count of 2, then the records (3, value) and (7, value); a wholly unset
// table is a single count of 0.
void append_table(std::string& out, const std::array<int32_t, kTableSize + 1>& table) {
  // Entries the file leaves out read as unset, so only the others are listed.
  std::vector<int32_t> set;
  for (int32_t j = 1; j <= kTableSize; ++j)
    if (table[j] != kUnsetTableEntry) set.push_back(j);
  out += one_integer(model_layouts::count(), static_cast<int32_t>(set.size()));
  for (int32_t j : set) {
    const Value values[] = {j, table[j]};
    out += format_record(model_layouts::table_entry(), values);
  }
}

// The score field is read back as sscore = trunc(10 * score + 0.5), so a
// negative score in tenths k needs the written value (k - 1) / 10.
float written_score(int32_t sscore) {
  // 25 is written as 2.5 and read back as trunc(25.5) = 25. -5 is written as -0.6 and read back as
  // trunc(-5.5) = -5, whereas -0.5 would give trunc(-4.5) = -4.
  return static_cast<float>((sscore >= 0 ? sscore : sscore - 1) / 10.0);
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << text;
  // Buffered bytes may reach the disk only here, so the stream is tested again after closing; a
  // full disk could otherwise go unnoticed.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

std::string format_ldfb(const Model& m) {
  std::string out = one_integer(model_layouts::count(), m.ncoef);
  std::vector<Value> values;
  // The bound is inclusive because the constant term follows the weights: ncoef 2 writes three
  // values. A cdf shorter than that makes at() throw std::out_of_range.
  for (int32_t k = 0; k <= m.ncoef; ++k) values.emplace_back(m.cdf.at(k));
  out += format_record(model_layouts::coefficients(), values);
  // Nothing in the text names a table, so this order alone tells the three apart.
  append_table(out, m.tb10);
  append_table(out, m.tb35);
  append_table(out, m.tbsp);
  return out;
}

std::string format_five(const Model& m) {
  std::string out;
  for (int k = 1; k <= kMatrices; ++k) {
    out += one_integer(model_layouts::count(), m.lm[k]);
    for (int r = 1; r <= 4; ++r) {
      std::vector<Value> values;
      // Needs lm[k] to be at most kMaxColumns, the last column wm holds.
      for (int j = 1; j <= m.lm[k]; ++j) values.emplace_back(m.wm[k][r][j]);
      // A matrix without columns still has its four (empty) row records.
      out += values.empty() ? std::string("\n") : format_record(model_layouts::matrix_row(), values);
    }
  }
  return out;
}

std::string format_bslist(const Model& m) {
  std::string out;
  for (const Site& s : m.sites) {
    // Padding before cutting gives exactly the field width for short and long names alike. scode
    // is not written, being derivable from the letters.
    const std::string name = (s.sname + std::string(kSiteNameLength, ' ')).substr(0, kSiteNameLength);
    const std::string word = (s.sseq + std::string(kSiteLength, ' ')).substr(0, kSiteLength);
    const Value values[] = {std::string_view(name), std::string_view(word),
                            written_score(s.sscore)};
    out += format_record(model_layouts::site(), values);
  }
  return out;
}

// Each text is complete before its file is opened. A failure stops the sequence, with the files
// before it already replaced.
void write_model(const Model& m, const std::string& dir) {
  write_text(model_file_path(dir, kLdfbFile), format_ldfb(m));
  write_text(model_file_path(dir, kFiveMatFile), format_five(m));
  write_text(model_file_path(dir, kSiteListFile), format_bslist(m));
}

// Compares only what the counts put in use, so surplus cdf entries and matrix columns past lm are
// ignored. `why` may be null and stays untouched when the models match.
bool same_model(const Model& a, const Model& b, std::string* why) {
  auto differ = [why](const std::string& what) {
    if (why) *why = what;
    return false;
  };
  if (a.ncoef != b.ncoef) return differ("ncoef");
  if (a.cdf.size() < static_cast<size_t>(a.ncoef + 1) ||
      b.cdf.size() < static_cast<size_t>(b.ncoef + 1))
    return differ("cdf size");
  // Floats must match exactly. The reported index counts from 1, so cdf[0] appears as cdf(1).
  for (int32_t k = 0; k <= a.ncoef; ++k)
    if (a.cdf[k] != b.cdf[k]) return differ("cdf(" + std::to_string(k + 1) + ")");
  for (int j = 1; j <= kTableSize; ++j) {
    if (a.tb10[j] != b.tb10[j]) return differ("tb10(" + std::to_string(j) + ")");
    if (a.tb35[j] != b.tb35[j]) return differ("tb35(" + std::to_string(j) + ")");
    if (a.tbsp[j] != b.tbsp[j]) return differ("tbsp(" + std::to_string(j) + ")");
  }
  for (int k = 1; k <= kMatrices; ++k) {
    // Equal widths are established first, so a.lm[k] bounds the columns of both.
    if (a.lm[k] != b.lm[k]) return differ("lm(" + std::to_string(k) + ")");
    for (int r = 1; r <= 4; ++r)
      for (int j = 1; j <= a.lm[k]; ++j)
        if (a.wm[k][r][j] != b.wm[k][r][j])
          return differ("wm(" + std::to_string(k) + "," + std::to_string(r) + "," +
                        std::to_string(j) + ")");
  }
  if (a.sites.size() != b.sites.size()) return differ("nsite");
  // Sites are compared by position; the same sites in another order count as different.
  for (size_t s = 0; s < a.sites.size(); ++s) {
    const Site& x = a.sites[s];
    const Site& y = b.sites[s];
    if (x.sname != y.sname || x.sseq != y.sseq || x.sscore != y.sscore || x.scode != y.scode)
      return differ("site " + std::to_string(s + 1));
  }
  return true;
}

}  // namespace quvel
