// Training inputs: the deterministic generator, the tables of aligned
// promoters and sites, the background genome, and counts to weights.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "records/records.h"
#include "train/table_lines.h"
#include "train/train.h"

namespace quvel {

namespace {

// Advances the caller's x on each call, so repeated calls yield a series of well mixed words even
// from small or neighbouring seeds.
uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The count k must lie from 1 to 63, as shifting a 64-bit value by 64 is undefined.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(field);
  // Reading up to a tab yields no field after a final one, so an empty last column is added by
  // hand: a line of two values and a closing tab gives three fields.
  if (!line.empty() && line.back() == '\t') fields.emplace_back();
  return fields;
}

// Reads a header line and the rows of a tab-separated table; a trailing
// carriage return is dropped from every line.
std::vector<std::vector<std::string>> read_table(const std::string& path,
                                                 std::vector<std::string>& header) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  bool first = true;
  for (int64_t number = 1; read_table_line(in, line, path, number); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      header = split_tabs(line);
      first = false;
      continue;
    }
    if (line.empty()) continue;
    rows.push_back(split_tabs(line));
  }
  if (first) throw std::runtime_error(path + ": empty file, no header line");
  return rows;
}

// The name must match exactly, case included; if it occurs twice, the first column is used.
size_t column_index(const std::vector<std::string>& header, const std::string& name,
                    const std::string& path) {
  auto it = std::find(header.begin(), header.end(), name);
  if (it == header.end()) throw std::runtime_error(path + ": no column named " + name);
  return static_cast<size_t>(it - header.begin());
}

// Upper-cases and checks that only A, C, G and T remain.
std::string nucleotides(const std::string& text, const std::string& where) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    char u = static_cast<char>(std::toupper(c));
    if (u != 'A' && u != 'C' && u != 'G' && u != 'T') {
      throw std::runtime_error(where + ": letter other than A, C, G, T in " + text);
    }
    out.push_back(u);
  }
  if (out.empty()) throw std::runtime_error(where + ": empty sequence");
  return out;
}

}  // namespace

// The generator needs a state that is not all zero. Splitmix64 maps different inputs to different
// outputs, so even seed 0 fills the words with distinct values.
Rng::Rng(uint64_t seed) {
  uint64_t x = seed;
  for (auto& word : s_) word = splitmix64(x);
}

// One step of xoshiro256**. The result and t must be taken from the old state before the updates,
// and changing the order of the updates would change every seeded result.
uint64_t Rng::next() {
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

uint64_t Rng::below(uint64_t n) {
  // Rejection keeps every value equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  uint64_t x;
  do x = next();
  while (x >= limit);
  return x % n;
}

// The top 53 bits fill a double's precision exactly, giving values from 0 up to but not including
// 1.
double Rng::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

std::string random_letters(Rng& rng, int64_t n) {
  static constexpr char kLetters[] = "ACGT";
  std::string s(static_cast<size_t>(n), 'A');
  // The top two bits pick one of four letters. Each letter costs one draw, so a longer text from
  // the same generator state begins with the shorter one.
  for (auto& c : s) c = kLetters[rng.next() >> 62];
  return s;
}

std::string random_letters(Rng& rng, int64_t n, const Frequencies& q) {
  static constexpr char kLetters[] = "ACGT";
  const double a = q[1], c = a + q[2], g = c + q[3];
  std::string s(static_cast<size_t>(n), 'A');
  for (auto& x : s) {
    const double u = rng.unit();
    x = kLetters[u < a ? 0 : u < c ? 1 : u < g ? 2 : 3];
  }
  return s;
}

AlignedSet read_aligned(const std::string& path, int32_t start_column) {
  std::vector<std::string> header;
  auto rows = read_table(path, header);
  const size_t cls = column_index(header, "class", path);
  const size_t seqcol = column_index(header, "sequence", path);
  AlignedSet set;
  set.start_column = start_column;
  size_t length = 0;
  int line = 1;
  for (const auto& row : rows) {
    ++line;
    const std::string where = path + " line " + std::to_string(line);
    if (row.size() <= std::max(cls, seqcol)) throw std::runtime_error(where + ": too few columns");
    std::string letters = nucleotides(row[seqcol], where);
    if (length == 0) length = letters.size();
    if (letters.size() != length) {
      throw std::runtime_error(where + ": aligned sequences differ in length");
    }
    if (row[cls] == "+") {
      set.promoters.push_back(std::move(letters));
    } else if (row[cls] == "-") {
      set.negatives.push_back(std::move(letters));
    } else {
      throw std::runtime_error(where + ": class must be + or -");
    }
  }
  if (set.promoters.empty()) throw std::runtime_error(path + ": no promoter (class +)");
  if (start_column < 1 || static_cast<size_t>(start_column) > length) {
    throw std::runtime_error("start column outside the aligned sequences");
  }
  return set;
}

std::vector<std::string> read_sites(const std::string& path, const std::string& column) {
  std::vector<std::string> header;
  auto rows = read_table(path, header);
  const size_t col = column_index(header, column, path);
  std::vector<std::string> sites;
  int line = 1;
  for (const auto& row : rows) {
    ++line;
    const std::string where = path + " line " + std::to_string(line);
    if (row.size() <= col) throw std::runtime_error(where + ": too few columns");
    sites.push_back(nucleotides(row[col], where));
    if (sites.back().size() != sites.front().size()) {
      throw std::runtime_error(where + ": aligned sites differ in length");
    }
  }
  if (sites.empty()) throw std::runtime_error(path + ": no site");
  if (sites.front().size() < 8) throw std::runtime_error(path + ": sites shorter than 8 letters");
  return sites;
}

Sequence read_background(const std::string& path) {
  // The reader keeps the title's first columns and reads on to its line
  // end, which a device such as /dev/zero never gives: its first line is
  // looked at first (a pipe is not, it would lose what is read).
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 &&
      (S_ISREG(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    std::ifstream in(path, std::ios::binary);
    std::string first;
    try {
      if (in) read_table_line(in, first, path, 1);
    } catch (const std::runtime_error&) {
      throw std::runtime_error(path + " line 1: a line longer than " +
                               std::to_string(kMaxTableLine) +
                               " bytes (a FASTA file of one record expected)");
    }
  }
  open_channel(kSequenceChannel, path, OpenStatus::old);
  Workers one_thread;
  Sequence s = readseq(kSequenceChannel, one_thread);
  close_channel(kSequenceChannel);
  for (int32_t p = 1; p <= s.lseq; ++p) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(s.se[p])));
    if (c != 'A' && c != 'C' && c != 'G' && c != 'T') {
      throw std::runtime_error(path + ": letter other than A, C, G, T at position " +
                               std::to_string(p) + " (one record of plain ACGT expected)");
    }
  }
  if (s.lseq < 10000) throw std::runtime_error(path + ": background shorter than 10000 letters");
  return s;
}

// Letters outside A, C, G and T fall under code 0 and do not enter the total. Without any counted
// letter each frequency is 0.25, which avoids dividing by zero.
Frequencies base_frequencies(const Sequence& s) {
  std::array<int64_t, 5> n{};
  for (int32_t p = 1; p <= s.lseq; ++p) ++n[s.code(p)];
  const double total = static_cast<double>(n[1] + n[2] + n[3] + n[4]);
  Frequencies q{};
  for (int r = 1; r <= 4; ++r) q[r] = total > 0 ? static_cast<double>(n[r]) / total : 0.25;
  return q;
}

ColumnCounts count_columns(const std::vector<std::string>& rows) {
  ColumnCounts counts(rows.empty() ? 0 : rows.front().size());
  for (const auto& row : rows) {
    for (size_t j = 0; j < counts.size() && j < row.size(); ++j) {
      counts[j][nucleotide_code(static_cast<unsigned char>(row[j]))] += 1.0;
    }
  }
  return counts;
}

// The pseudocount is shared out by q, so an empty column scores 0. With 8 of 10 letters A, q =
// 0.25, pseudocount 1 and scale 10, p is 8.25 / 11 = 0.75 and the weight is 10 * log2(3), rounded
// to 16.
std::vector<std::array<int32_t, 5>> log_odds(const ColumnCounts& counts, const Frequencies& q,
                                             double pseudocount, double scale) {
  std::vector<std::array<int32_t, 5>> w(counts.size());
  for (size_t j = 0; j < counts.size(); ++j) {
    double total = 0;
    for (int r = 1; r <= 4; ++r) total += counts[j][r];
    for (int r = 1; r <= 4; ++r) {
      const double p = (counts[j][r] + pseudocount * q[r]) / (total + pseudocount);
      const double v = std::round(scale * std::log2(p / q[r]));
      // A zero count without a pseudocount gives minus infinity, which must be clamped before the
      // cast, as converting it to an integer is undefined. Index 0 keeps weight 0.
      w[j][r] = static_cast<int32_t>(std::clamp(v, -999.0, 9999.0));
    }
  }
  return w;
}

}  // namespace quvel
