// The model files written by the layouts loadmod reads: fixed columns, and
// read back into the same tables; the limits every model the search takes
// is held to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/model.h"
#include "support/test_support.h"

namespace quvel {
namespace {

Model hand_made_model() {
  Model m;
  m.ncoef = 7;
  m.cdf = {0.0169f, 0.0222f, -0.0032f, 12.5f, 0.0f, -99.9999f, 0.0845f, -38.7331f};
  m.tb10.fill(-100);
  m.tb35.fill(-100);
  m.tbsp.fill(-100);
  m.tb10[0] = m.tb35[0] = m.tbsp[0] = 0;
  for (int j = 40; j <= 49; ++j) m.tb10[j] = 10 * (j - 45);
  m.tb35[25] = 273;
  m.tb35[1] = -5000;
  m.tbsp[80] = 999999;
  const int32_t widths[] = {0, 9, 6, 15, 0, 1};
  for (int k = 1; k <= kMatrices; ++k) {
    m.lm[k] = widths[k];
    for (int r = 1; r <= 4; ++r)
      for (int j = 1; j <= m.lm[k]; ++j) m.wm[k][r][j] = (k * 997 + r * 131 + j * 71) % 1999 - 999;
  }
  m.wm[1][1][1] = 9999;
  m.wm[1][2][1] = -999;
  const struct {
    const char* word;
    int32_t tenths;
  } words[] = {
      {"AAATGTGA", 100}, {"TCACATTT", 0}, {"acgtnnRU", -14}, {"TTTTTTTT", 999}, {"CCCCCCCC", -98}};
  for (const auto& w : words) {
    Site s;
    s.sname = "CRP   ";
    s.sseq = w.word;
    s.sscore = w.tenths;
    for (size_t i = 0; i < 8; ++i) s.scode[i] = site_code(static_cast<unsigned char>(s.sseq[i]));
    m.sites.push_back(s);
  }
  return m;
}

TEST(ModelFiles, LoaderReadsBackTheSameTables) {
  const Model m = hand_made_model();
  const test_support::TempDir dir("quvel-writemod");
  write_model(m, dir.path());
  const Model back = read_model(dir.path());
  std::string why;
  EXPECT_TRUE(same_model(m, back, &why)) << why;
}

TEST(ModelFiles, FixedColumns) {
  const Model m = hand_made_model();
  const std::string ldfb = format_ldfb(m);
  EXPECT_EQ(ldfb.substr(0, 4), "  7\n");
  // Eight reals of eight columns and the newline make 65 characters; -99.9999 fills its field and
  // so follows 0.0000 without a blank.
  EXPECT_EQ(ldfb.substr(4, 65),
            "  0.0169  0.0222 -0.0032 12.5000  0.0000-99.9999  0.0845-38.7331\n");
  EXPECT_NE(ldfb.find(" 10\n 40   -50\n 41   -40\n"), std::string::npos);
  EXPECT_NE(ldfb.find("  2\n  1 -5000\n 25   273\n  1\n 80999999\n"), std::string::npos);

  const std::string five = format_five(m);
  // Matrix 4 has no columns: its width, then four empty row records.
  EXPECT_NE(five.find("  0\n\n\n\n\n  1\n"), std::string::npos);
  // A row of nine weights at four columns each is 36 characters, and its newline makes 37. The
  // middle 32 are taken from the text itself, so only the first weight and the row's length are
  // checked.
  EXPECT_EQ(five.substr(0, 4 + 37), "  9\n9999" + five.substr(8, 32) + "\n");

  const std::string bs = format_bslist(m);
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = bs.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(bs.substr(at, end - at));
  // Stops the test here on a wrong count, since the lines are indexed below.
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& line : lines) {
    ASSERT_EQ(line.size(), 62u) << line;
    EXPECT_EQ(line.substr(0, 4), "    ");
    EXPECT_EQ(line.substr(4, 6), "CRP   ");
    EXPECT_EQ(line.substr(18 + 1, 39), std::string(39, ' '));
  }
  EXPECT_EQ(lines[0].substr(11, 8), "AAATGTGA");
  EXPECT_EQ(lines[0].substr(58, 4), "10.0");
  EXPECT_EQ(lines[1].substr(58, 4), " 0.0");
  EXPECT_EQ(lines[2].substr(58, 4), "-1.5");  // read back as trunc(-15 + 0.5) = -14
  EXPECT_EQ(lines[3].substr(58, 4), "99.9");
}

// A model the loader could return, then each limit broken in turn.
TEST(ModelLimits, NameTheFirstBrokenLimit) {
  Model base;
  base.ncoef = 2;
  base.cdf = {1.0f, 2.0f, 3.0f};
  base.lm = {0, 9, 10, 15, 0, 6};
  ASSERT_EQ(limits_problem(base), "");
  const struct {
    const char* what;
    void (*change)(Model&);
    const char* problem;
  } rows[] = {
      {"eight coefficients",
       [](Model& m) {
         m.ncoef = 8;
         m.cdf.assign(9, 0.0f);
       },
       "ldfb.zel has 8 coefficients (0 to 7 expected)"},
      {"negative count", [](Model& m) { m.ncoef = -1; },
       "ldfb.zel has -1 coefficients (0 to 7 expected)"},
      {"no constant term", [](Model& m) { m.cdf.pop_back(); }, "ldfb.zel lacks coefficients"},
      {"16 columns", [](Model& m) { m.lm[4] = 16; },
       "five.mat matrix 4 has 16 columns (0 to 15 expected)"},
      {"negative width", [](Model& m) { m.lm[1] = -1; },
       "five.mat matrix 1 has -1 columns (0 to 15 expected)"},
      {"-35 box of 11", [](Model& m) { m.lm[2] = 11; },
       "five.mat: the -35 box matrix has more than 10 columns"},
      {"no weights at all",
       [](Model& m) {
         m.ncoef = 0;
         m.cdf = {0.5f};
         m.lm = {};
       },
       ""},
  };
  for (const auto& row : rows) {
    Model m = base;
    row.change(m);
    EXPECT_EQ(limits_problem(m), row.problem) << row.what;
  }
}

// A slash is put between directory and name only if the directory does not already end in one.
TEST(ModelFiles, PathsOfTheThreeFiles) {
  EXPECT_EQ(model_file_path("data", kLdfbFile), "data/ldfb.zel");
  EXPECT_EQ(model_file_path("data/", kFiveMatFile), "data/five.mat");
  EXPECT_EQ(model_file_path("/", kSiteListFile), "/bs.list");
}

}  // namespace
}  // namespace quvel
