// quvel-train's readers of text tables on arbitrary files: the aligned
// promoters, the aligned sites and the map of transcription starts. One
// input holds the three files in that order, separated by the byte 0xFF; its
// first byte chooses the start column. Each reader's answer is compared with
// a plain reading of the same bytes written here from the formats' rules: it
// must accept exactly what that reading accepts and return the same rows,
// and an error must name the file.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "train/table_lines.h"
#include "train/train.h"
#include "train/tss_map.h"

namespace quvel::fuzz {
namespace {

// The lines of a file as std::getline gives them, a carriage return before
// the line feed dropped.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string line(text.substr(0, end));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', from);
    fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) return fields;
    from = tab + 1;
  }
}

// Letters upper-cased when all are A, C, G or T in either case; none else.
std::optional<std::string> nucleotides(const std::string& text) {
  std::string out;
  for (char c : text) {
    const char u = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (u != 'A' && u != 'C' && u != 'G' && u != 'T') return std::nullopt;
    out.push_back(u);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;  // the non-empty lines after the header
};

std::optional<Table> table_of(std::string_view text) {
  const std::vector<std::string> lines = lines_of(text);
  if (lines.empty()) return std::nullopt;
  Table t;
  // An empty header line has no field at all.
  if (!lines[0].empty()) t.header = fields_of(lines[0]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!lines[i].empty()) t.rows.push_back(fields_of(lines[i]));
  }
  return t;
}

std::optional<std::size_t> column(const Table& t, const std::string& name) {
  const auto it = std::find(t.header.begin(), t.header.end(), name);
  if (it == t.header.end()) return std::nullopt;
  return static_cast<std::size_t>(it - t.header.begin());
}

std::optional<AlignedSet> expected_aligned(std::string_view text, int32_t start_column) {
  const auto t = table_of(text);
  if (!t) return std::nullopt;
  const auto cls = column(*t, "class"), seq = column(*t, "sequence");
  if (!cls || !seq) return std::nullopt;
  AlignedSet set;
  std::size_t length = 0;
  for (const auto& row : t->rows) {
    if (row.size() <= std::max(*cls, *seq)) return std::nullopt;
    const auto letters = nucleotides(row[*seq]);
    if (!letters || (length != 0 && letters->size() != length)) return std::nullopt;
    length = letters->size();
    if (row[*cls] == "+") {
      set.promoters.push_back(*letters);
    } else if (row[*cls] == "-") {
      set.negatives.push_back(*letters);
    } else {
      return std::nullopt;
    }
  }
  if (set.promoters.empty() || start_column < 1 ||
      static_cast<std::size_t>(start_column) > length) {
    return std::nullopt;
  }
  return set;
}

std::optional<std::vector<std::string>> expected_sites(std::string_view text) {
  const auto t = table_of(text);
  if (!t) return std::nullopt;
  const auto col = column(*t, "site");
  if (!col) return std::nullopt;
  std::vector<std::string> sites;
  for (const auto& row : t->rows) {
    if (row.size() <= *col) return std::nullopt;
    const auto letters = nucleotides(row[*col]);
    if (!letters || (!sites.empty() && letters->size() != sites.front().size()))
      return std::nullopt;
    sites.push_back(*letters);
  }
  if (sites.empty() || sites.front().size() < 8) return std::nullopt;
  return sites;
}

const std::vector<GenomeRecord>& genome() {
  static const std::vector<GenomeRecord> g = {{"NC_1.2", std::string(100, 'A')},
                                              {"chrB", std::string(11, 'C')}};
  return g;
}

// The record a map's name stands for: the same name, or the same once a
// version (a dot and digits at the end) is dropped from either.
std::optional<std::size_t> record_named(std::string_view name) {
  const auto bare = [](std::string_view n) {
    const std::size_t dot = n.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == n.size()) return n;
    for (std::size_t i = dot + 1; i < n.size(); ++i) {
      if (n[i] < '0' || n[i] > '9') return n;
    }
    return n.substr(0, dot);
  };
  for (std::size_t r = 0; r < genome().size(); ++r) {
    const std::string_view record = genome()[r].name;
    if (name == record || bare(name) == record || name == bare(record)) return r;
  }
  return std::nullopt;
}

std::optional<int64_t> whole(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

struct ExpectedMap {
  std::vector<std::set<int64_t>> plus, minus;
  int64_t lines = 0;
};

std::optional<ExpectedMap> expected_map(std::string_view text) {
  ExpectedMap m;
  m.plus.resize(genome().size());
  m.minus.resize(genome().size());
  for (const std::string& line : lines_of(text)) {
    if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#' ||
        line.rfind("track", 0) == 0 || line.rfind("browser", 0) == 0) {
      continue;
    }
    const std::vector<std::string> f = fields_of(line);
    if (f.size() < 6) return std::nullopt;
    const auto from = whole(f[1]), to = whole(f[2]);
    if (!from || !to || *to != *from + 1) return std::nullopt;
    if (f[5] != "+" && f[5] != "-") return std::nullopt;
    const auto r = record_named(f[0]);
    if (!r || *to > static_cast<int64_t>(genome()[*r].letters.size())) return std::nullopt;
    (f[5] == "+" ? m.plus : m.minus)[*r].insert(*to);
    ++m.lines;
  }
  if (m.lines == 0) return std::nullopt;
  return m;
}

// An error must say which file it is about.
void check_error(const std::runtime_error& e, const std::string& path) {
  const std::string what = e.what();
  QUVEL_FUZZ_CHECK(what.find(path) != std::string::npos || what.rfind("start column", 0) == 0);
}

}  // namespace
}  // namespace quvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace quvel;
  using namespace quvel::fuzz;
  if (size == 0) return 0;
  const int32_t start_column = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view parts[3];
  for (int k = 0; k < 3; ++k) {
    const std::size_t cut = k < 2 ? rest.find('\xff') : std::string_view::npos;
    parts[k] = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  const DescriptorCheck descriptors;
  {
    const MemFile file(reinterpret_cast<const uint8_t*>(parts[0].data()), parts[0].size());
    const auto expected = expected_aligned(parts[0], start_column);
    try {
      const AlignedSet got = read_aligned(file.path(), start_column);
      QUVEL_FUZZ_CHECK(expected.has_value());
      QUVEL_FUZZ_CHECK(got.promoters == expected->promoters);
      QUVEL_FUZZ_CHECK(got.negatives == expected->negatives);
      QUVEL_FUZZ_CHECK(got.start_column == start_column);
    } catch (const std::runtime_error& e) {
      QUVEL_FUZZ_CHECK(!expected.has_value());
      check_error(e, file.path());
    }
  }
  {
    const MemFile file(reinterpret_cast<const uint8_t*>(parts[1].data()), parts[1].size());
    const auto expected = expected_sites(parts[1]);
    try {
      const std::vector<std::string> got = read_sites(file.path(), "site");
      QUVEL_FUZZ_CHECK(expected.has_value());
      QUVEL_FUZZ_CHECK(got == *expected);
    } catch (const std::runtime_error& e) {
      QUVEL_FUZZ_CHECK(!expected.has_value());
      check_error(e, file.path());
    }
  }
  {
    const MemFile file(reinterpret_cast<const uint8_t*>(parts[2].data()), parts[2].size());
    const auto expected = expected_map(parts[2]);
    try {
      const TssMap got = read_tss_map(file.path(), genome());
      QUVEL_FUZZ_CHECK(expected.has_value());
      QUVEL_FUZZ_CHECK(got.records.size() == genome().size());
      QUVEL_FUZZ_CHECK(got.lines == expected->lines);
      int64_t distinct = 0;
      for (std::size_t r = 0; r < genome().size(); ++r) {
        const std::vector<int64_t> plus(expected->plus[r].begin(), expected->plus[r].end());
        const std::vector<int64_t> minus(expected->minus[r].begin(), expected->minus[r].end());
        QUVEL_FUZZ_CHECK(got.records[r].plus == plus);
        QUVEL_FUZZ_CHECK(got.records[r].minus == minus);
        distinct += static_cast<int64_t>(plus.size() + minus.size());
        for (const auto* strand : {&got.records[r].plus, &got.records[r].minus}) {
          for (const int64_t p : *strand) {
            QUVEL_FUZZ_CHECK(p >= 1 && p <= static_cast<int64_t>(genome()[r].letters.size()));
          }
        }
      }
      QUVEL_FUZZ_CHECK(got.starts() == distinct);
      QUVEL_FUZZ_CHECK(got.duplicates == got.lines - distinct);
    } catch (const std::runtime_error& e) {
      QUVEL_FUZZ_CHECK(!expected.has_value());
      check_error(e, file.path());
    }
  }
  descriptors.verify();
  return 0;
}
