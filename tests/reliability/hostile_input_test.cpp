// Input a user may hand the program by mistake: garbage, NUL bytes, huge
// lines and sequences, extreme models, site lists that match everywhere,
// directories, pipes, unwritable places and very long names. Each has one
// outcome, asserted exactly: a complete report, or a failure report naming
// the file and nothing written where it should not be.
#include <gtest/gtest.h>

#include <cctype>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "support.h"

namespace quvel::reliability {
namespace {

using e2e::Invocation;
using e2e::RunResult;
using e2e::Sandbox;
using Env = std::map<std::string, std::optional<std::string>>;

const Env kModel{{"ZEL_DATA", "model"}};
const std::string kShortSeq = "short\nACGT\n";

std::string failure(const std::string& first, const std::string& unit, const std::string& lately,
                    const std::string& format = "") {
  return first + "\napparent state: unit " + unit + "\n" +
         (format.empty() ? "" : "last format: " + format + "\n") + "lately " + lately +
         " external IO\n";
}
const std::string kBefore = "writing direct unformatted";
const std::string kReading = "reading sequential formatted";
const std::string kWriting = "writing sequential formatted";

std::string padded_title(const std::string& title) {
  return title + std::string(80 - title.size(), ' ');
}

std::string header(const std::string& title, int64_t length, int promoters) {
  char line[128];
  std::string out = padded_title(title) + "\n";
  std::snprintf(line, sizeof line, " Length of sequence-%10lld\n", static_cast<long long>(length));
  out += line;
  out += " Threshold for promoters -  0.20\n";
  std::snprintf(line, sizeof line, " Number of predicted promoters - %6d\n", promoters);
  return out + line;
}

// The positions a sequence file gives, read the plain way: the first line
// is the title; of every later line the first 80 bytes count, each one that
// is not a space a position. A CR right before a line end (or the end of
// the file) belongs to the line end. Also the warnings a complete run gives
// for the file: gzip bytes at its start, later lines that begin with '>',
// letters mostly protein-only, lines with a character that is not a space
// past column 80.
struct PlainRead {
  std::string title;
  int64_t positions = 0;
  std::string warnings;
};
PlainRead plain_read(const std::string& file) {
  PlainRead r;
  std::vector<std::string> lines = lines_of(file);
  for (std::string& l : lines) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
  }
  if (lines.empty()) return r;
  r.title = lines[0].substr(0, 80);
  int64_t headers = 0, cut = 0;
  int64_t letters = 0, protein_only = 0;  // letters and '*'; of them E F I J L O P Q Z and '*'
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view used = std::string_view(lines[i]).substr(0, 80);
    for (char c : used) {
      r.positions += c != ' ';
      letters += std::isalpha(static_cast<unsigned char>(c)) || c == '*';
      protein_only +=
          c != '\0' && std::string_view("EFIJLOPQZefijlopqz*").find(c) != std::string_view::npos;
    }
    headers += !lines[i].empty() && lines[i][0] == '>';
    cut += lines[i].size() > 80 && lines[i].find_first_not_of(' ', 80) != std::string::npos;
  }
  const std::string warning = "quvel: warning: ";
  if (file.compare(0, 2, "\x1f\x8b") == 0) {
    r.warnings +=
        warning + "the sequence file is gzip data, read as text (quvel-scan reads gzip files)\n";
  }
  if (headers > 0) {
    r.warnings += warning + std::to_string(headers) +
                  (headers == 1 ? " line after the title begins" : " lines after the title begin") +
                  " with '>': a further record, read as sequence letters (quvel-scan reads "
                  "multi-record FASTA files)\n";
  }
  if (protein_only * 10 > letters) {
    r.warnings += warning +
                  "the sequence looks like protein, not DNA: " + std::to_string(protein_only) +
                  " of its " + std::to_string(letters) +
                  " letters are no nucleotide codes (E F I J L O P Q Z or '*'), read as T\n";
  }
  if (cut > 0) {
    r.warnings += warning + std::to_string(cut) +
                  (cut == 1 ? " sequence line has" : " sequence lines have") +
                  " characters past column 80, which were not read\n";
  }
  return r;
}

// ------------------------------------------------------------- sequences

struct SequenceCase {
  std::string name;
  std::string (*make)();
};

std::ostream& operator<<(std::ostream& os, const SequenceCase& c) { return os << c.name; }

class HostileSequence : public ::testing::TestWithParam<SequenceCase> {};

// Whatever bytes the sequence file holds, the run ends normally, the report
// counts exactly the positions the file gives, and standard error holds the
// warnings that apply.
TEST_P(HostileSequence, IsReadWholeAndReported) {
  const std::string content = GetParam().make();
  const PlainRead expected = plain_read(content);
  Sandbox box;
  const std::string seq = box.dir() + "/in.seq";
  write_file(seq, content);
  const RunResult r = box.run(e2e::quvel_run({seq, "out.rep"}, kModel, fixture_model("model")));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, expected.warnings);
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(r.files.count("out.rep"), 1u);
  const std::string& report = r.files.at("out.rep");
  const std::vector<std::string> lines = lines_of(report);
  ASSERT_GE(lines.size(), 4u);
  std::string title = expected.title;
  title.resize(80, ' ');
  EXPECT_EQ(lines[0], title);
  char length[64];
  std::snprintf(length, sizeof length, " Length of sequence-%10lld",
                static_cast<long long>(expected.positions));
  EXPECT_EQ(lines[1], length);
  // The line count the promoter count gives (the model has no site that
  // random bytes are likely to hold; any listed one counts as a line).
  const int promoters = std::stoi(lines[3].substr(33));
  if (promoters == 0) {
    EXPECT_EQ(lines.size(), 4u);
  } else {
    EXPECT_GE(lines.size(), 7u + 4u * promoters);
  }
  EXPECT_EQ(report.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, HostileSequence,
    ::testing::Values(
        SequenceCase{"binary_garbage", [] { return random_bytes(300'000, 1); }},
        SequenceCase{"garbage_after_a_title",
                     [] { return "garbage follows\n" + random_bytes(300'000, 2); }},
        SequenceCase{"nul_bytes",
                     [] {
                       return sequence_file(std::string("nul\0title", 9),
                                            random_letters(20'000, 3, std::string("ACGT\0", 5)));
                     }},
        SequenceCase{"only_nul_bytes", [] { return std::string(100'000, '\0'); }},
        SequenceCase{"crlf_and_lone_cr",
                     [] { return "cr lf\r\n" + random_letters(50'000, 4, "ACGT\r\r\n\n"); }},
        SequenceCase{"a_100_MB_line_without_line_feed",
                     [] { return "title\n" + std::string(100'000'000, 'A'); }},
        SequenceCase{"a_100_MB_title_without_line_feed",
                     [] { return std::string(100'000'000, 'G'); }},
        SequenceCase{"a_100_MB_line_then_more_lines",
                     [] { return "title\n" + std::string(100'000'000, 'C') + "\nACGT\n"; }},
        SequenceCase{
            "30_million_letters",
            [] { return sequence_file("thirty million", random_letters(30'000'000, 5)); }}),
    test_support::CaseName());

// --------------------------------------------------------------- models

// Every weight 9999 and every window alike: equal values keep window order,
// so promoters stand at 61, 361, ... with the first box position of each
// range, and their values are too wide for the report's field.
TEST(HostileModel, AllWeightsAtTheTopOfTheirField) {
  const std::string letters = random_letters(3000, 6);
  Files files = fixture_model("model");
  files["model/five.mat"] = five_mat({9, 6, 15, 15, 15}, 9999);
  files["model/bs.list"] = "";
  files["in.seq"] = sequence_file("top weights", letters);
  Sandbox box;
  const RunResult r = box.run(e2e::quvel_run({"in.seq", "out.rep"}, kModel, files));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<int> at;
  for (int p = 61; p <= 3000 - 19; p += 300) at.push_back(p);
  std::string expected = header("top weights", 3000, static_cast<int>(at.size()));
  char line[128];
  for (int p : at) {
    std::snprintf(line, sizeof line, " Promoter Pos:%7d LDF-******\n", p);
    expected += line;
    std::snprintf(line, sizeof line, " -10 box at pos.%7d %s Score %5d\n", p - 21,
                  letters.substr(p - 22, 9).c_str(), 9 * 9999);
    expected += line;
    std::snprintf(line, sizeof line, " -35 box at pos.%7d %s    Score %5d\n", p - 40,
                  letters.substr(p - 41, 6).c_str(), 6 * 9999);
    expected += line;
  }
  expected += "\n Oligonucleotides from known TF binding sites:\n\n";
  for (int p : at) {
    std::snprintf(line, sizeof line, " No such sites for promoter at %6d\n", p);
    expected += line;
  }
  EXPECT_EQ(r.files.at("out.rep"), expected);
}

// Every weight -999: no window comes near the threshold.
TEST(HostileModel, AllWeightsAtTheBottomOfTheirField) {
  Files files = fixture_model("model");
  files["model/five.mat"] = five_mat({9, 6, 15, 15, 15}, -999);
  files["in.seq"] = sequence_file("bottom weights", random_letters(3000, 7));
  Sandbox box;
  const RunResult r = box.run(e2e::quvel_run({"in.seq", "out.rep"}, kModel, files));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.files.at("out.rep"), header("bottom weights", 3000, 0));
}

// The 8-letter code of entry i of a site list made of the first `n` codes
// in order (A C G T as digits 0..3, first letter highest).
std::string code_letters(uint32_t code) {
  std::string s(8, 'A');
  for (int m = 7; m >= 0; --m, code >>= 2) s[m] = "ACGT"[code & 3];
  return s;
}

// The site section of a report, from its promoter positions, found the
// plain way: for each promoter, every position of its window and the one
// after it, every entry whose site matches there.
struct SiteEntry {
  std::string name, site;
  int tenths;
};
std::string site_section(const std::vector<int>& promoters, const std::string& letters,
                         const std::vector<SiteEntry>& entries) {
  std::string out = "\n Oligonucleotides from known TF binding sites:\n\n";
  char line[160];
  const int lseq = static_cast<int>(letters.size());
  for (int p0 : promoters) {
    std::string block;
    for (int pos = std::max(1, p0 - 60); pos <= std::min(p0 + 20, lseq - 7); ++pos) {
      for (const SiteEntry& e : entries) {
        if (letters.compare(pos - 1, 8, e.site) != 0) continue;
        // Names and sites are shown as stored: 6 and 8 characters.
        std::snprintf(line, sizeof line, "     %-6.6s:  %-8.8s at position %7d Score - %3d\n",
                      e.name.c_str(), e.site.c_str(), pos, e.tenths);
        block += line;
      }
    }
    if (block.empty()) {
      std::snprintf(line, sizeof line, " No such sites for promoter at %6d\n", p0);
      out += line;
    } else {
      std::snprintf(line, sizeof line, " For promoter at %6d:\n", p0);
      out += line + block;
    }
  }
  return out;
}

// The promoter positions of a report and the text from the site section on.
std::pair<std::vector<int>, std::string> promoters_and_sites(const std::string& report) {
  std::vector<int> at;
  std::size_t pos = 0;
  while ((pos = report.find("\n Promoter Pos:", pos)) != std::string::npos) {
    at.push_back(std::stoi(report.substr(pos + 15, 7)));
    pos += 15;
  }
  const std::size_t section = report.find("\n\n Oligonucleotides");
  return {at, section == std::string::npos ? "" : report.substr(section + 1)};
}

// Ten times the list's room of 1000 entries: the last entries count as much
// as the first.
TEST(HostileModel, TenThousandSiteEntries) {
  const std::string letters = random_letters(20'000, 8);
  std::vector<SiteEntry> entries;
  std::string list;
  for (uint32_t i = 0; i < 10'000; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "S%05u", i);
    const int tenths = static_cast<int>(i % 90);
    entries.push_back({name, code_letters(i), tenths});
    list += site_record(name, code_letters(i), tenths / 10.0);
  }
  Files files = fixture_model("model");
  files["model/bs.list"] = list;
  files["model/ldfb.zel"] = ldfb({0.02, 0.02, 0, 0, 0, 0, 0.01}, 2.5);
  files["in.seq"] = sequence_file("ten thousand sites", letters);
  Sandbox box;
  const RunResult r = box.run(e2e::quvel_run({"in.seq", "out.rep"}, kModel, files));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto [at, sites] = promoters_and_sites(r.files.at("out.rep"));
  ASSERT_GT(at.size(), 20u);
  const std::string expected = site_section(at, letters, entries);
  EXPECT_TRUE(same_text(sites, expected));
  // Entries past the first thousand are listed.
  EXPECT_NE(sites.find("S09"), std::string::npos);
}

// A sequence of one letter and 1000 entries that all match it: a billion
// occurrences. With a negative weight for the sites no window is a
// candidate; with a positive one every window is, and each promoter lists
// 81 positions times 1000 entries.
TEST(HostileModel, EveryPositionMatchesEveryEntry) {
  std::string list;
  std::vector<SiteEntry> entries;
  for (int i = 0; i < 1000; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "A%04d", i);
    list += site_record(name, "AAAAAAAA", 1.5);
    entries.push_back({name, "AAAAAAAA", 15});
  }
  {
    Files files = fixture_model("model");
    files["model/bs.list"] = list;
    files["model/ldfb.zel"] = ldfb({0.02, 0.02, 0, 0, 0, 0, -0.01}, 1.5);
    Sandbox box;
    const std::string seq = box.dir() + "/in.seq";
    write_file(seq, sequence_file("all A", std::string(1'000'000, 'A')));
    const RunResult r = box.run(e2e::quvel_run({seq, "out.rep"}, kModel, files));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.files.at("out.rep"), header("all A", 1'000'000, 0));
  }
  {
    const std::string letters(1000, 'A');
    Files files = fixture_model("model");
    files["model/bs.list"] = list;
    files["in.seq"] = sequence_file("all A", letters);
    Sandbox box;
    const RunResult r = box.run(e2e::quvel_run({"in.seq", "out.rep"}, kModel, files));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string& report = r.files.at("out.rep");
    const auto [at, sites] = promoters_and_sites(report);
    EXPECT_EQ(at, (std::vector<int>{61, 361, 661, 961}));
    EXPECT_TRUE(same_text(sites, site_section(at, letters, entries)));
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 7 + 4 * 4 + 4 * 81 * 1000);
  }
}

// Model files of garbage and with NUL bytes stop at the first malformed
// field, naming the file and its layout; no report file is made.
struct ModelCase {
  std::string name;
  std::string file;  // which model file is replaced
  std::string content;
  std::string err;
};
std::ostream& operator<<(std::ostream& os, const ModelCase& c) { return os << c.name; }

class BrokenModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(BrokenModel, StopsAtTheMalformedField) {
  const ModelCase& c = GetParam();
  Files files = fixture_model("model");
  files["model/" + c.file] = c.content;
  files["in.seq"] = kShortSeq;
  Sandbox box;
  const RunResult r = box.run(e2e::quvel_run({"in.seq", "out.rep"}, kModel, files));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.files.count("out.rep"), 0u);
}

const std::string kUnexpected = "fmt: read unexpected character";

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenModel,
    ::testing::Values(
        ModelCase{"garbage_ldfb", "ldfb.zel", "\x80" + random_bytes(10'000, 9),
                  failure(kUnexpected, "1 named model/ldfb.zel", kReading, "(i3)")},
        ModelCase{"garbage_five_mat", "five.mat", "\x80" + random_bytes(10'000, 10),
                  failure(kUnexpected, "1 named model/five.mat", kReading, "(i3)")},
        ModelCase{
            "garbage_bs_list", "bs.list", random_bytes(10'000, 11),
            failure(kUnexpected, "1 named model/bs.list", kReading, "(4X,A6,1X,A8,39X,F4.1)")},
        ModelCase{"nul_in_a_weight", "five.mat", std::string("  1\n   1\n   1\n   1\n 0\0 1\n", 25),
                  failure(kUnexpected, "1 named model/five.mat", kReading, "(15I4)")},
        ModelCase{"nul_in_a_count", "ldfb.zel",
                  std::string(" \0"
                              "7\n",
                              4),
                  failure(kUnexpected, "1 named model/ldfb.zel", kReading, "(i3)")},
        // Finite, but every window's value would print as inf.
        ModelCase{"weight_that_overflows", "ldfb.zel", "  1\n 1.0E+38  0.0000\n  0\n  0\n  0\n",
                  failure("model: coefficients so large that a window's value can overflow",
                          "1 named model/ldfb.zel", kReading)}),
    test_support::CaseName());

// ------------------------------------------------- paths of every kind

struct PathCase {
  std::string name;
  std::vector<std::string> args;
  Env env;
  Files files;                                        // besides the model in model/
  std::vector<std::string> dirs;                      // made before the run (mode 0755)
  std::vector<std::pair<std::string, mode_t>> modes;  // chmod before the run
  bool as_nobody;
  int status;
  std::string err;
  Files left;  // every file afterwards besides the model
};
std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << c.name; }

class Paths : public ::testing::TestWithParam<PathCase> {};

TEST_P(Paths, GiveOneClearOutcome) {
  const PathCase& c = GetParam();
  Sandbox box;
  Files model = fixture_model("model");
  Invocation run = e2e::quvel_run(c.args, c.env, model);
  for (const auto& [name, content] : c.files) run.files[name] = content;
  for (const std::string& d : c.dirs) {
    for (std::size_t end = d.find('/');; end = d.find('/', end + 1)) {
      mkdir((box.dir() + "/work/" + d.substr(0, end)).c_str(), 0755);
      if (end == std::string::npos) break;
    }
  }
  for (const auto& [name, content] : run.files) box.write(name, content);
  run.files.clear();
  for (const auto& [name, mode] : c.modes) chmod((box.dir() + "/work/" + name).c_str(), mode);
  run.as_nobody = c.as_nobody;
  const RunResult r = box.run(run);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.err);
  Files expected = model;
  for (const auto& [name, content] : c.left) expected[name] = content;
  EXPECT_EQ(r.files, expected);
}

const std::string kShortReport = header("short", 4, 0);
const Files kSeq{{"in.seq", kShortSeq}};
Files with_seq(Files more) {
  more["in.seq"] = kShortSeq;
  return more;
}

// A path of `total` characters in nine folders of 100 characters and a file
// name, every component well under the 255 of one name.
std::string deep_path(std::size_t total) {
  std::string dirs;
  for (int i = 0; i < 9; ++i) dirs += std::string(99, static_cast<char>('a' + i)) + "/";
  return dirs + std::string(total - dirs.size(), 'f');
}
std::string folders_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

INSTANTIATE_TEST_SUITE_P(
    FileSystem, Paths,
    ::testing::Values(
        PathCase{"report_is_a_directory",
                 {"in.seq", "rep"},
                 kModel,
                 kSeq,
                 {"rep"},
                 {},
                 false,
                 1,
                 failure("write start: can't write file", "8 named rep", kWriting, "(a)"),
                 kSeq},
        PathCase{"model_file_is_a_directory",
                 {"in.seq", "out.rep"},
                 {{"ZEL_DATA", "other"}},
                 with_seq({{"other/ldfb.zel", fixture_model("m").at("m/ldfb.zel")}}),
                 {"other/five.mat"},
                 {},
                 false,
                 1,
                 failure("read: Is a directory", "1 named other/five.mat", kReading, "(i3)"),
                 with_seq({{"other/ldfb.zel", fixture_model("m").at("m/ldfb.zel")}})},
        PathCase{"data_directory_is_a_file",
                 {"in.seq", "out.rep"},
                 {{"ZEL_DATA", "in.seq"}},
                 kSeq,
                 {},
                 {},
                 false,
                 1,
                 failure("open: Not a directory", "1 named in.seq/ldfb.zel", kBefore),
                 kSeq},
        PathCase{"sequence_is_dev_null",
                 {"/dev/null", "out.rep"},
                 kModel,
                 {},
                 {},
                 {},
                 false,
                 0,
                 "",
                 {{"out.rep", header("", 0, 0)}}},
        PathCase{"report_folder_without_write_permission",
                 {"in.seq", "ro/out.rep"},
                 kModel,
                 kSeq,
                 {"ro"},
                 {{"ro", 0555}},
                 true,
                 1,
                 failure("open: Permission denied", "8 named ro/out.rep", kReading),
                 kSeq},
        PathCase{"unreadable_sequence",
                 {"in.seq", "out.rep"},
                 kModel,
                 kSeq,
                 {},
                 {{"in.seq", 0}},
                 true,
                 1,
                 failure("open: Permission denied", "9 named in.seq", kReading),
                 {{"in.seq", kShortSeq}, {"out.rep", ""}}},
        PathCase{"unreadable_model_file",
                 {"in.seq", "out.rep"},
                 kModel,
                 kSeq,
                 {},
                 {{"model/bs.list", 0}},
                 true,
                 1,
                 failure("open: Permission denied", "1 named model/bs.list", kReading),
                 kSeq}),
    test_support::CaseName());

// Names: one component holds 255 characters; the program takes names of up
// to 1024 characters; longer ones, and a component over 255, fail with the
// system's message for a name too long.
INSTANTIATE_TEST_SUITE_P(
    NameLengths, Paths,
    ::testing::Values(
        PathCase{"report_name_of_255",
                 {"in.seq", std::string(255, 'r')},
                 kModel,
                 kSeq,
                 {},
                 {},
                 false,
                 0,
                 "",
                 with_seq({{std::string(255, 'r'), kShortReport}})},
        PathCase{"report_name_of_256",
                 {"in.seq", std::string(256, 'r')},
                 kModel,
                 kSeq,
                 {},
                 {},
                 false,
                 1,
                 failure("open: File name too long", "8 named " + std::string(256, 'r'), kReading),
                 kSeq},
        PathCase{"report_path_of_1024",
                 {"in.seq", deep_path(1024)},
                 kModel,
                 kSeq,
                 {folders_of(deep_path(1024))},
                 {},
                 false,
                 0,
                 "",
                 with_seq({{deep_path(1024), kShortReport}})},
        PathCase{"report_path_of_1025",
                 {"in.seq", deep_path(1025)},
                 kModel,
                 kSeq,
                 {folders_of(deep_path(1025))},
                 {},
                 false,
                 1,
                 failure("open: File name too long", "8 named " + deep_path(1025), kReading),
                 kSeq},
        PathCase{"sequence_path_of_1024",
                 {deep_path(1024), "out.rep"},
                 kModel,
                 {{deep_path(1024), kShortSeq}},
                 {},
                 {},
                 false,
                 0,
                 "",
                 {{deep_path(1024), kShortSeq}, {"out.rep", kShortReport}}},
        PathCase{"sequence_path_of_1025",
                 {deep_path(1025), "out.rep"},
                 kModel,
                 {{deep_path(1025), kShortSeq}},
                 {},
                 {},
                 false,
                 1,
                 failure("open: File name too long", "9 named " + deep_path(1025), kReading),
                 {{deep_path(1025), kShortSeq}, {"out.rep", ""}}},
        PathCase{"model_path_of_1025",
                 {"in.seq", "out.rep"},
                 {{"ZEL_DATA", std::string(1016, 'm')}},
                 kSeq,
                 {},
                 {},
                 false,
                 1,
                 failure("open: File name too long",
                         "1 named " + std::string(1016, 'm') + "/ldfb.zel", kBefore),
                 kSeq}),
    test_support::CaseName());

// A data directory of 1015 characters makes model paths of exactly 1024.
TEST(NameLengths, ModelPathOf1024) {
  const std::string dir = folders_of(deep_path(1000)) + "/" + std::string(115, 'm');
  ASSERT_EQ(dir.size() + std::string("/ldfb.zel").size(), 1024u);
  Sandbox box;
  Files files = fixture_model(dir);
  files["in.seq"] = kShortSeq;
  const RunResult r = box.run(e2e::quvel_run({"in.seq", "out.rep"}, {{"ZEL_DATA", dir}}, files));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.files.at("out.rep"), kShortReport);
}

// ----------------------------------------------------------------- pipes

// A sequence that arrives through a FIFO from a writer that then closes it
// gives the same report as the same sequence in a file.
TEST(Fifo, SequenceFromAWriterThatCloses) {
  const std::string content = sequence_file("through a pipe", random_letters(300'000, 12));
  Files files = fixture_model("model");
  files["model/ldfb.zel"] = ldfb({0.02, 0.02, 0, 0, 0, 0, 0.01}, 2.0);

  Sandbox plain;
  Files with_file = files;
  with_file["in.seq"] = content;
  const RunResult from_file = plain.run(e2e::quvel_run({"in.seq", "out.rep"}, kModel, with_file));
  ASSERT_EQ(from_file.status, 0) << from_file.err;

  Sandbox box;
  const std::string fifo = box.dir() + "/work/in.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  e2e::Child child = box.start(e2e::quvel_run({"in.fifo", "out.rep"}, kModel, files));
  // Opening for writing without blocking fails until the program opens the
  // pipe for reading.
  int fd = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
    fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (fd < 0) child.signal(SIGKILL);
  ASSERT_GE(fd, 0) << "the program never opened the pipe";
  fcntl(fd, F_SETFL, 0);
  signal(SIGPIPE, SIG_IGN);
  // In pieces with pauses, so the reader meets an empty pipe now and then.
  for (std::size_t at = 0; at < content.size(); at += 50'000) {
    const std::string piece = content.substr(at, 50'000);
    ASSERT_EQ(write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close(fd);
  const RunResult r = child.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(same_text(r.files.at("out.rep"), from_file.files.at("out.rep")));
}

}  // namespace
}  // namespace quvel::reliability
