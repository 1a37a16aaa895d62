// Loading the model files: tables, site list, and the failure reports for
// malformed, truncated and out-of-range model files.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/model.h"
#include "records/records.h"
#include "support/test_support.h"

namespace quvel {
namespace {

namespace fs = std::filesystem;

const fs::path kBasicModel = fs::path(QUVEL_TEST_DIR) / "fixtures" / "basic";

using test_support::read_file;

// A fresh directory holding the basic model with some files replaced.
class ModelDir {
 public:
  explicit ModelDir(std::initializer_list<std::pair<int, std::string>> replaced = {}) {
    for (int k = 1; k <= 3; ++k) fs::copy_file(model_file_path(kBasicModel.string(), k), path(k));
    for (const auto& [k, bytes] : replaced) test_support::write_file(path(k), bytes);
  }
  std::string path(int k) const { return model_file_path(dir_.path(), k); }
  Model load() const { return read_model(dir_.path()); }

 private:
  test_support::TempDir dir_{"quvel-model"};
};

// A bs.list record: name in columns 5-10, site text in 12-19, score in 59-62.
std::string site_line(const std::string& name, const std::string& text, const std::string& score) {
  std::string line(62, ' ');
  line.replace(4, name.size(), name);
  line.replace(11, text.size(), text);
  line.replace(62 - score.size(), score.size(), score);
  return line;
}

TEST(LoadModel, BasicModelFiles) {
  const Model m = ModelDir().load();

  EXPECT_EQ(m.ncoef, 7);
  // Eight values fill one record; 12345 without a point has four implied decimals.
  EXPECT_EQ(m.cdf,
            (std::vector<float>{1.5f, -0.25f, 0.0125f, 1.2345f, -2.0f, 0.5f, 3.25f, -7.1234f}));

  for (int j = 1; j <= kTableSize; ++j) {
    SCOPED_TRACE(j);
    // tb10: index 40 is set twice and the later value holds; unset entries are -100.
    EXPECT_EQ(m.tb10[j], j == 40 ? 60 : j == 41 ? -20 : -100);
    EXPECT_EQ(m.tb35[j], -100);  // a block of no entries
    EXPECT_EQ(m.tbsp[j], j == 1 ? 5 : j == 80 ? -7 : -100);
  }

  // A width-0 block still owns its four row records, so the next count is 15.
  EXPECT_EQ((std::vector<int32_t>(m.lm.begin() + 1, m.lm.end())),
            (std::vector<int32_t>{9, 6, 0, 15, 3}));
  for (int r = 1; r <= 4; ++r) {
    for (int j = 1; j <= kMaxColumns; ++j) {
      SCOPED_TRACE(testing::Message() << "r " << r << " j " << j);
      EXPECT_EQ(m.wm[1][r][j], j <= 9 ? 10 * r + j : 0);
      EXPECT_EQ(m.wm[2][r][j], j <= 6 ? -(10 * r + j) : 0);
      EXPECT_EQ(m.wm[3][r][j], 0);
      EXPECT_EQ(m.wm[4][r][j], 100 * r + j);
      EXPECT_EQ(m.wm[5][r][j], j <= 3 ? r + j - 1 : 0);
    }
  }

  struct Expected {
    const char* sname;
    const char* sseq;
    int32_t sscore;
    std::array<uint8_t, 8> scode;
  };
  const Expected expected[] = {
      {"CRP   ", "TGTGAtca", 125, {4, 3, 4, 3, 1, 4, 2, 1}},
      {"ArcA  ", "GUNRacgT", 45, {3, 2, 2, 2, 1, 2, 3, 4}},  // U, N, R code 2
      {"      ", "        ", 0, {2, 2, 2, 2, 2, 2, 2, 2}},   // a blank line is an entry
      {"Fis   ", "        ", 0, {2, 2, 2, 2, 2, 2, 2, 2}},   // short line: blanks, score 0
      {"IHF   ", "ACGT    ", 45, {1, 2, 3, 4, 2, 2, 2, 2}},  // last line, no line feed
  };
  ASSERT_EQ(m.nsite(), static_cast<int32_t>(std::size(expected)));
  for (int s = 0; s < m.nsite(); ++s) {
    SCOPED_TRACE(s + 1);
    EXPECT_EQ(m.sites[s].sname, expected[s].sname);
    EXPECT_EQ(m.sites[s].sseq, expected[s].sseq);
    EXPECT_EQ(m.sites[s].sscore, expected[s].sscore);
    EXPECT_EQ(m.sites[s].scode, expected[s].scode);
  }
}

TEST(LoadModel, CoefficientCounts) {
  struct Case {
    std::string records;  // ncoef and the coefficient records
    std::vector<float> cdf;
  };
  const Case cases[] = {
      {"  0\n  1.5000\n", {1.5f}},  // only the constant term
      {"  3\n  1.0000  2.0000     -.5    2500\n", {1.0f, 2.0f, -0.5f, 0.25f}},
      {"  2\n  1.0000\n", {1.0f, 0.0f, 0.0f}},  // fields past the end of a short line
      {"  7\n       1       2       3       4       5       6       7       8 ignored\n",
       {1e-4f, 2e-4f, 3e-4f, 4e-4f, 5e-4f, 6e-4f, 7e-4f, 8e-4f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    // The tables right after the coefficient record show that it was one record.
    const Model m = ModelDir({{1, c.records + "  1\n  7    70\n  0\n  0\n"}}).load();
    EXPECT_EQ(m.ncoef, static_cast<int32_t>(c.cdf.size()) - 1);
    EXPECT_EQ(m.cdf, c.cdf);
    EXPECT_EQ(m.tb10[7], 70);
  }
}

TEST(LoadModel, SiteScoresRoundInDoublePrecision) {
  struct Case {
    const char* field;
    int32_t sscore;
  };
  const Case cases[] = {
      {"2.3", 23}, {"12.5", 125},      {"2.35", 23}, {"-1.5", -14}, {"-9.9", -98},
      {"0.0", 0},  {"125", 125},       {"45", 45},   {"5", 5},      {"", 0},
      {"-0.", 0},  {"9E8", 900000000},  // no point: one implied decimal, so 9E7
  };
  std::string list;
  for (const Case& c : cases) list += site_line("S", "ACGT", c.field) + "\n";
  const Model m = ModelDir({{3, list}}).load();
  ASSERT_EQ(m.nsite(), static_cast<int32_t>(std::size(cases)));
  for (int s = 0; s < m.nsite(); ++s) {
    SCOPED_TRACE(cases[s].field);
    EXPECT_EQ(m.sites[s].sscore, cases[s].sscore);
  }
}

TEST(LoadModel, LastLinesWithoutLineFeedAndLongSiteLists) {
  const Model basic = ModelDir().load();
  std::string ldfb = read_file(model_file_path(kBasicModel.string(), kLdfbFile));
  std::string five = read_file(model_file_path(kBasicModel.string(), kFiveMatFile));
  ldfb.pop_back();
  five.pop_back();
  std::string list;
  for (int s = 0; s < 2500; ++s) list += site_line("S", "ACGT", std::to_string(s % 100)) + "\n";
  const Model m = ModelDir({{1, ldfb}, {2, five}, {3, list}}).load();
  EXPECT_EQ(m.cdf, basic.cdf);
  EXPECT_EQ(m.tbsp, basic.tbsp);
  EXPECT_EQ(m.lm, basic.lm);
  EXPECT_EQ(m.wm[5][4][3], basic.wm[5][4][3]);
  ASSERT_EQ(m.nsite(), 2500);  // no fixed room for the site list
  EXPECT_EQ(m.sites[2499].sscore, 99);
}

TEST(LoadModel, SiteCodes) {
  for (int c = 0; c < 256; ++c) {
    const int upper = c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
    const int expected = upper == 'A' ? 1 : upper == 'G' ? 3 : upper == 'T' ? 4 : 2;
    EXPECT_EQ(site_code(static_cast<unsigned char>(c)), expected) << "character " << c;
  }
}

// Runs loadmod in a child with standard error going to a file; returns what
// the child wrote there, and its exit status in `status`.
std::string failure_report(const ModelDir& dir, int& status) {
  const fs::path err = fs::temp_directory_path() / ("quvel_model_err_" + std::to_string(getpid()));
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    try {
      dir.load();
    } catch (const RunFailure& failure) {
      const std::string report = failure.report();
      if (write(STDERR_FILENO, report.data(), report.size()) < 0) _exit(2);
      _exit(1);
    }
    _exit(0);
  }
  int wait_status = 0;
  waitpid(child, &wait_status, 0);
  status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  std::string report = read_file(err);
  fs::remove(err);
  return report;
}

TEST(LoadModel, FailureReports) {
  const std::string lately = "lately reading sequential formatted external IO\n";
  struct Case {
    const char* label;
    int file;  // the model file that is replaced
    std::string bytes;
    std::string line1;
    std::string format;  // "" when no layout read was in progress
  };
  const std::string coefficients =
      "  1.5000 -0.2500  0.0125   12345 -2.0000  0.5000  3.2500 -7.1234\n";
  const Case cases[] = {
      {"malformed count", 1, "12a\n", "fmt: read unexpected character", "(i3)"},
      {"no coefficient record", 1, "  7\n", "fmt: end of file", "(8F8.4)"},
      {"end after a short coefficient record", 1, "  7\n  1.5000\n", "fmt: end of file", "(i3)"},
      {"record after the end", 1, "  7\n" + coefficients + "  1\n  3    30",
       "read start: end of file", "(i3)"},
      {"carriage return in a count", 1, " 7\r\n", "fmt: read unexpected character", "(i3)"},
      {"ncoef 8", 1, "  8\n", "model: coefficient count out of range", ""},
      {"ncoef -1", 1, " -1\n", "model: coefficient count out of range", ""},
      {"coefficient overflows single precision", 1, "  0\n   9.E38\n  0\n  0\n  0\n",
       "model: coefficient not finite", ""},
      {"table index 0", 1, "  0\n  1.0000\n  1\n  0     1\n", "model: table index out of range",
       ""},
      {"table index 81", 1, "  0\n  1.0000\n  0\n  0\n  2\n 80     1\n 81     1\n",
       "model: table index out of range", ""},
      {"negative table index", 1, "  0\n  1.0000\n  1\n -5     1\n",
       "model: table index out of range", ""},
      {"matrix of 16 columns", 2, " 16\n", "model: matrix width out of range", ""},
      {"negative matrix width", 2, " -1\n", "model: matrix width out of range", ""},
      {"-35 box of 11 columns", 2, "  9\n\n\n\n\n 11\n", "model: matrix width out of range", ""},
      {"truncated matrix", 2, "  9\n   1\n   2\n   3\n", "fmt: end of file", "(15I4)"},
      {"malformed weight", 2, "  2\n   1   x\n", "fmt: read unexpected character", "(15I4)"},
      {"site score 9E99", 3, site_line("S", "ACGT", "9E99") + "\n",
       "model: site score out of range", ""},
      {"site score 9E9", 3, site_line("S", "ACGT", "9E9") + "\n", "model: site score out of range",
       ""},
      {"site score -9E9", 3, site_line("S", "ACGT", "-9E9") + "\n",
       "model: site score out of range", ""},
      {"malformed site score", 3, site_line("S", "ACGT", "1.x") + "\n",
       "fmt: read unexpected character", "(4X,A6,1X,A8,39X,F4.1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ModelDir dir({{c.file, c.bytes}});
    std::string expected = c.line1 + "\napparent state: unit 1 named " + dir.path(c.file) + "\n";
    if (!c.format.empty()) expected += "last format: " + c.format + "\n";
    expected += lately;
    int status = 0;
    EXPECT_EQ(failure_report(dir, status), expected);
    EXPECT_EQ(status, 1);
  }
}

// Finite coefficients and site scores that could make a window's value
// overflow single precision are refused in the file that holds them; values
// just inside the bound load.
TEST(LoadModel, ValuesThatCanOverflowAWindowsValue) {
  const std::string lately = "lately reading sequential formatted external IO\n";
  const std::string no_tables = "  0\n  0\n  0\n";
  const std::string weight_too_large =
      "model: coefficients so large that a window's value can overflow\n";
  const std::string sites_too_large =
      "model: site scores so large for their coefficient that a window's value can overflow\n";
  // The site weight alone, 1E28: the other terms are 0.
  const std::string site_weighted =
      "  7\n  0.0000  0.0000  0.0000  0.0000  0.0000  0.0000 1.0E+28  0.0000\n" + no_tables;
  struct Case {
    const char* label;
    std::string ldfb, bslist;
    int file;  // the file named by the refusal, 0 when the model loads
    std::string line1;
  };
  const Case cases[] = {
      {"a weight of 1E38", "  1\n 1.0E+38  0.0000\n" + no_tables, "", 1, weight_too_large},
      {"a table feature's weight of 1E33",
       "  6\n  0.0000  0.0000  0.0000  0.0000  0.0000 1.0E+33  0.0000\n" + no_tables, "", 1,
       weight_too_large},
      {"a box weight of 1E32 loads", "  1\n 1.0E+32  0.0000\n" + no_tables, "", 0, ""},
      {"weights that overflow only together", "  2\n 1.0E+32 1.0E+32  0.0000\n" + no_tables, "", 1,
       weight_too_large},
      {"a constant of 1E38 loads", "  0\n 1.0E+38\n" + no_tables, "", 0, ""},
      {"a huge site weight without sites loads", site_weighted, "", 0, ""},
      {"a huge site weight with large site scores", site_weighted,
       site_line("S", "ACGTACGT", "1E6") + "\n" + site_line("T", "ACGTACGT", "-9E8") + "\n", 3,
       sites_too_large},
      {"a huge site weight with small site scores loads", site_weighted,
       site_line("S", "ACGTACGT", "1E6") + "\n", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ModelDir dir({{1, c.ldfb}, {3, c.bslist}});
    int status = 0;
    const std::string report = failure_report(dir, status);
    if (c.file == 0) {
      EXPECT_EQ(status, 0) << report;
      continue;
    }
    EXPECT_EQ(report, c.line1 + "apparent state: unit 1 named " + dir.path(c.file) + "\n" + lately);
    EXPECT_EQ(status, 1);
  }
}

}  // namespace
}  // namespace quvel
