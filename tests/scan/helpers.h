// Shared pieces of the scanner tests: running a program, scratch files,
// test sequences with planted promoters, TSV parsing.
#pragma once

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "scan/scan.h"
#include "support/test_support.h"

namespace scantest {

namespace fs = std::filesystem;

inline const std::string kStrictModel = std::string(QUVEL_TEST_DIR) + "/fixtures/strict";
inline const std::string kLooseModel = std::string(QUVEL_TEST_DIR) + "/fixtures/loose";

// Scratch directories and whole files, as every room's tests have them.
using ScratchDir = quvel::test_support::TempDir;
// A file not made reads as "".
inline std::string read_file(const std::string& path) {
  return quvel::test_support::read_file_if_any(path);
}
using quvel::test_support::write_file;

// Every way a reader can take gzip in: each inflater of the build, on the
// reading thread, on a thread of its own, and BGZF's members side by side
// on three.
inline std::vector<quvel::scan::ReaderOptions> every_reader() {
  std::vector<quvel::scan::ReaderOptions> readers;
  for (const quvel::scan::InflaterKind kind : quvel::scan::built_inflaters()) {
    readers.push_back({kind, false, 1});
    readers.push_back({kind, true, 1});
    readers.push_back({kind, true, 3});
  }
  return readers;
}

inline std::string reader_name(const quvel::scan::ReaderOptions& reader) {
  return std::string(quvel::scan::inflater_name(reader.inflater)) +
         (reader.inflate_beside ? " on " + std::to_string(reader.inflate_threads) + " thread(s)"
                                : "");
}

// One BGZF member (a gzip member whose extra field tells its length) of
// `text`, at most 64 KiB, at `level`.
inline std::string bgzf_member(const std::string& text, int level = 6) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string data(deflateBound(&z, text.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(data.data());
  z.avail_out = static_cast<uInt>(data.size());
  deflate(&z, Z_FINISH);
  data.resize(data.size() - z.avail_out);
  deflateEnd(&z);
  auto le = [](std::string& to, uint32_t value, int bytes) {
    for (int k = 0; k < bytes; ++k) to += static_cast<char>((value >> (8 * k)) & 0xff);
  };
  std::string member("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0", 16);
  le(member, static_cast<uint32_t>(18 + data.size() + 8 - 1), 2);
  member += data;
  le(member,
     static_cast<uint32_t>(
         crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()))),
     4);
  le(member, static_cast<uint32_t>(text.size()), 4);
  return member;
}

// Each piece becomes its own gzip member, one after the other in the file.
inline void write_gzip(const std::string& path, const std::vector<std::string>& members) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  for (const std::string& member : members) {
    std::vector<unsigned char> buffer(compressBound(member.size()) + 64);
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    z.avail_in = static_cast<uInt>(member.size());
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    deflate(&z, Z_FINISH);
    std::fwrite(buffer.data(), 1, buffer.size() - z.avail_out, out);
    deflateEnd(&z);
  }
  std::fclose(out);
}

// Every scanner these tests start keeps its nulls in a folder of this test
// process (removed at its end), never in the user's cache nor in another
// test's: a test that needs a cache of its own sets XDG_CACHE_HOME itself.
inline const bool kNullCacheOfTheProcess = [] {
  static const ScratchDir folder("quvel-null-cache");
  return ::setenv("XDG_CACHE_HOME", folder.path().c_str(), 1) == 0;
}();

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// Runs a shell command line; stdout and stderr are captured through files.
inline RunResult run_shell(const std::string& command) {
  ScratchDir scratch;
  const std::string out = scratch.file("stdout");
  const std::string err = scratch.file("stderr");
  const int raw = std::system((command + " >" + quoted(out) + " 2>" + quoted(err)).c_str());
  RunResult result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  result.out = read_file(out);
  result.err = read_file(err);
  return result;
}

inline RunResult run_scan(const std::vector<std::string>& args, const std::string& env = "") {
  std::string command = env + " " + quoted(QUVEL_SCAN_BINARY);
  for (const std::string& a : args) command += " " + quoted(a);
  return run_shell(command);
}

inline bool have_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string random_dna(std::mt19937& rng, std::size_t n) {
  static const char letters[] = "ACGT";
  std::string s(n, 'A');
  for (char& c : s) c = letters[rng() % 4];
  return s;
}

// A promoter for the test models, 100 letters, read on its own strand:
// the promoter position (the window start + 60) is letter 70; the -35 box
// TTGACA is letters 34..39, the -10 box GTATAATGT letters 54..62, and the
// site TGTGATCT (two entries of the site list) letters 75..82.
inline std::string planted_promoter(std::mt19937& rng) {
  std::string c = random_dna(rng, 100);
  c.replace(33, 6, "TTGACA");
  c.replace(53, 9, "GTATAATGT");
  c.replace(74, 8, "TGTGATCT");
  return c;
}
inline constexpr int kPlantedPos = 70;

inline std::string fasta(const std::string& name, const std::string& letters, int width = 60) {
  std::string out = ">" + name + " test record\n";
  for (std::size_t i = 0; i < letters.size(); i += width) {
    out += letters.substr(i, width) + "\n";
  }
  return out;
}

// How random FASTA text is laid out (random_fasta): records of these
// lengths, `width` letters a line (0: each record on one line).
struct FastaLayout {
  const char* label;
  std::vector<std::size_t> lengths;
  std::size_t width = 60;
  bool crlf = false;
  bool blanks = false;  // blank lines, spaces and tabs among the letters
  bool final_line_end = true;
  std::string alphabet = "ACGT";
};

inline std::string random_fasta(std::mt19937& rng, const FastaLayout& layout) {
  std::string text;
  const std::string line_end = layout.crlf ? "\r\n" : "\n";
  for (std::size_t r = 0; r < layout.lengths.size(); ++r) {
    text += ">rec" + std::to_string(r) + " record " + std::to_string(r) + line_end;
    const std::size_t n = layout.lengths[r];
    for (std::size_t i = 0; i < n; ++i) {
      text += layout.alphabet[rng() % layout.alphabet.size()];
      const bool line_full = layout.width > 0 && (i + 1) % layout.width == 0;
      if (layout.blanks && rng() % 97 == 0) text += " \t\v\f"[rng() % 4];
      if (line_full || i + 1 == n) {
        if (layout.blanks && rng() % 7 == 0) text += "\t ";
        if (i + 1 < n || r + 1 < layout.lengths.size() || layout.final_line_end) text += line_end;
        if (layout.blanks && i + 1 < n && rng() % 11 == 0) text += line_end + " " + line_end;
      }
    }
  }
  return text;
}

inline std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.push_back("");
  return parts;
}

// GFF3 output without the '#!' lines that tell the command line of a run.
inline std::string without_run_lines(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("#!", 0) != 0) out += line + "\n";
  }
  return out;
}

using quvel::test_support::lines_of;

inline std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One TSV line of quvel-scan.
struct TsvSite {
  std::string name, text;
  long start = 0, end = 0;
  int score = 0;
};
struct TsvRow {
  std::string record;
  char strand = '?';
  long position = 0;
  int rank = 0;
  float value = 0;
  double fp_per_10kb = 0;
  double evalue = 0;
  long start = 0, end = 0;
  long b10_start = 0, b10_end = 0;
  std::string b10_seq;
  int b10_score = 0;
  long b35_start = 0, b35_end = 0;
  std::string b35_seq;
  int b35_score = 0;
  std::vector<TsvSite> sites;
  std::map<std::string, std::string> field;  // every field, by its column's name
};

// The '#' lines that open a TSV output.
inline std::vector<std::string> tsv_comments(const std::string& text) {
  std::vector<std::string> comments;
  for (const std::string& line : lines_of(text)) {
    if (line.rfind("#", 0) != 0) break;
    comments.push_back(line);
  }
  return comments;
}

// Parses the output of --format tsv, its columns found by name; the '#'
// lines before the header are skipped, and the header is checked.
inline std::vector<TsvRow> parse_tsv(const std::string& text) {
  std::vector<TsvRow> rows;
  const std::vector<std::string> lines = lines_of(text);
  std::size_t first = 0;
  while (first < lines.size() && lines[first].rfind("#", 0) == 0) ++first;
  if (first == lines.size() || lines[first].rfind("record\tstrand\tposition", 0) != 0) return rows;
  const std::vector<std::string> names = split(lines[first], '\t');
  for (std::size_t i = first + 1; i < lines.size(); ++i) {
    const std::vector<std::string> f = split(lines[i], '\t');
    if (f.size() != names.size()) return {};
    TsvRow r;
    for (std::size_t k = 0; k < names.size(); ++k) r.field[names[k]] = f[k];
    auto at = [&](const char* name) -> const std::string& { return r.field.at(name); };
    r.record = at("record");
    r.strand = at("strand")[0];
    r.position = std::stol(at("position"));
    r.rank = std::stoi(at("rank"));
    r.value = std::strtof(at("value").c_str(), nullptr);
    r.fp_per_10kb = std::strtod(at("fp_per_10kb").c_str(), nullptr);
    r.evalue = std::strtod(at("evalue").c_str(), nullptr);
    r.start = std::stol(at("start"));
    r.end = std::stol(at("end"));
    r.b10_start = std::stol(at("box10_start"));
    r.b10_end = std::stol(at("box10_end"));
    r.b10_seq = at("box10_seq");
    r.b10_score = std::stoi(at("box10_score"));
    r.b35_start = std::stol(at("box35_start"));
    r.b35_end = std::stol(at("box35_end"));
    r.b35_seq = at("box35_seq");
    r.b35_score = std::stoi(at("box35_score"));
    if (at("sites") != ".") {
      for (const std::string& s : split(at("sites"), ',')) {
        const std::vector<std::string> parts = split(s, ':');
        TsvSite site;
        site.name = percent_decode(parts.at(0));
        site.text = percent_decode(parts.at(1));
        const std::vector<std::string> span = split(parts.at(2), '-');
        site.start = std::stol(span.at(0));
        site.end = std::stol(span.at(1));
        site.score = std::stoi(parts.at(3));
        r.sites.push_back(site);
      }
    }
    rows.push_back(r);
  }
  return rows;
}

}  // namespace scantest
