// The reader of maps of transcription starts and of the genome they lie on.
#include "train/tss_map.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <stdexcept>

#include "scan/scan.h"
#include "train/table_lines.h"

namespace quvel {

namespace {

constexpr size_t kBedColumns = 6;

std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t from = 0;
  for (;;) {
    const size_t tab = line.find('\t', from);
    fields.push_back(
        line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
    if (tab == std::string_view::npos) return fields;
    from = tab + 1;
  }
}

bool whole_number(std::string_view text, int64_t& value) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string_view without_version(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return name;
  for (size_t i = dot + 1; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return name;
  }
  return name.substr(0, dot);
}

bool skipped_line(std::string_view line) {
  if (line.find_first_not_of(" \t") == std::string_view::npos) return true;
  return line.front() == '#' || line.rfind("track", 0) == 0 || line.rfind("browser", 0) == 0;
}

}  // namespace

std::vector<GenomeRecord> read_genome(const std::string& path) {
  scan::FastaReader reader(path);
  std::vector<GenomeRecord> genome;
  scan::FastaRecord record;
  while (reader.next(record)) {
    GenomeRecord g;
    g.name = record.name;
    g.letters = std::move(record.letters);
    for (char& c : g.letters) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    genome.push_back(std::move(g));
  }
  return genome;
}

bool same_record_name(std::string_view map_name, std::string_view record_name) {
  // Two different versions name two different sequences.
  return map_name == record_name || without_version(map_name) == record_name ||
         map_name == without_version(record_name);
}

int64_t TssMap::starts() const {
  int64_t n = 0;
  for (const RecordStarts& r : records) n += static_cast<int64_t>(r.plus.size() + r.minus.size());
  return n;
}

TssMap read_tss_map(const std::string& path, const std::vector<GenomeRecord>& genome) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  TssMap map;
  map.records.resize(genome.size());
  std::string line;
  int64_t number = 0;
  size_t last_record = 0;  // maps list one record's starts together: try it first
  while (read_table_line(in, line, path, number + 1)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (skipped_line(line)) continue;
    const std::string where = path + " line " + std::to_string(number);
    const std::vector<std::string_view> f = split_tabs(line);
    if (f.size() < kBedColumns) {
      throw std::runtime_error(
          where + ": " + std::to_string(f.size()) +
          " columns, a map of starts needs 6 (BED6: record, start, end, name, score, strand)");
    }
    int64_t from = 0, to = 0;
    if (!whole_number(f[1], from) || !whole_number(f[2], to)) {
      throw std::runtime_error(where + ": start and end must be whole numbers");
    }
    if (to != from + 1) {
      throw std::runtime_error(where + ": a start is one letter (end = start + 1), not " +
                               std::string(f[1]) + ".." + std::string(f[2]));
    }
    if (f[5] != "+" && f[5] != "-") {
      throw std::runtime_error(where + ": strand '" + std::string(f[5]) + "' (+ or - expected)");
    }
    size_t r = last_record;
    if (r >= genome.size() || !same_record_name(f[0], genome[r].name)) {
      r = 0;
      while (r < genome.size() && !same_record_name(f[0], genome[r].name)) ++r;
      if (r == genome.size()) {
        throw std::runtime_error(where + ": record '" + std::string(f[0]) +
                                 "' is not in the genome");
      }
    }
    last_record = r;
    const int64_t length = static_cast<int64_t>(genome[r].letters.size());
    if (to > length) {
      throw std::runtime_error(where + ": start " + std::to_string(to) + " is past the end of " +
                               genome[r].name + " (" + std::to_string(length) + " letters)");
    }
    (f[5] == "+" ? map.records[r].plus : map.records[r].minus).push_back(to);
    ++map.lines;
  }
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  for (RecordStarts& r : map.records) {
    for (std::vector<int64_t>* strand : {&r.plus, &r.minus}) {
      std::sort(strand->begin(), strand->end());
      const auto end = std::unique(strand->begin(), strand->end());
      map.duplicates += strand->end() - end;
      strand->erase(end, strand->end());
    }
  }
  if (map.lines == 0) throw std::runtime_error(path + ": no start in the map");
  return map;
}

Half parse_half(std::string_view text) {
  if (text == "first") return Half::first;
  if (text == "second") return Half::second;
  throw std::invalid_argument("half must be first or second, not '" + std::string(text) + "'");
}

}  // namespace quvel
