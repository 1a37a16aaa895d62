// Whole runs on sequences with planted boxes and sites, checked by hand.
//
// The test model (fixtures/model) scores 10 per consensus letter: the -10 box
// TATAATGGG (best 90) and the -35 box TTGATA (best 60); its tables are all
// -100; the value of a window is 1.5 + 0.02 (s10 - 100) + 0.02 (s35 - 100)
// + 0.01 x (site scores in tenths). Both perfect boxes give 0.50, a -10 box
// with one mismatch 0.30, a GAGAGAGA site adds 0.20. The background is all C,
// which no matrix column rewards. With the -35 box 28 positions before the
// -10 box, exactly one window (start = -10 box - 48) holds both, so a planted
// promoter has one best window and p0 = -10 box + 12.
#include <gtest/gtest.h>

#include "harness.h"

namespace quvel::e2e {
namespace {

using Files = std::map<std::string, std::string>;

struct Plant {
  int position;
  std::string letters;
};

// A sequence file: the title, then the letters 60 to a line.
std::string sequence_file(const std::string& title, int length, const std::vector<Plant>& plants) {
  std::string letters(length, 'C');
  for (const Plant& p : plants) letters.replace(p.position - 1, p.letters.size(), p.letters);
  std::string file = title + "\n";
  for (int i = 0; i < length; i += 60) file += letters.substr(i, 60) + "\n";
  return file;
}

std::string title_line(const std::string& title) {
  return title + std::string(80 - title.size(), ' ') + "\n";
}

const std::string kHeading =
    "\n"
    " Oligonucleotides from known TF binding sites:\n"
    "\n";

std::string promoter_block(const std::string& position, const std::string& value,
                           const std::string& box10, const std::string& letters10,
                           const std::string& score10, const std::string& box35) {
  return " Promoter Pos:" + position + " LDF-" + value + "\n" + " -10 box at pos." + box10 + " " +
         letters10 + " Score " + score10 + "\n" + " -35 box at pos." + box35 +
         " TTGATA    Score    60\n";
}

RunResult run_on(const std::string& sequence) {
  Sandbox box;
  Invocation run = quvel_run({"in.seq", "out.rep"}, {{"ZEL_DATA", "model"}},
                             {{"model/ldfb.zel", fixture("model/ldfb.zel")},
                              {"model/five.mat", fixture("model/five.mat")},
                              {"model/bs.list", fixture("model/bs.list")},
                              {"in.seq", sequence}});
  return box.run(run);
}

struct Case {
  std::string name;
  std::string sequence;
  std::string report;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class Report : public ::testing::TestWithParam<Case> {};

TEST_P(Report, IsWrittenExactly) {
  const RunResult result = run_on(GetParam().sequence);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(result.files.count("out.rep"), 1u);
  EXPECT_EQ(result.files.at("out.rep"), GetParam().report);
}

const Plant kBox35{96, "TTGATA"};
const Plant kBox10{124, "TATAATGGG"};

INSTANTIATE_TEST_SUITE_P(
    Runs, Report,
    ::testing::Values(
        Case{"NoPromoter", sequence_file("background only", 500, {}),
             title_line("background only") + " Length of sequence-       500\n"
                                             " Threshold for promoters -  0.20\n"
                                             " Number of predicted promoters -      0\n"},
        Case{"SitesAtTheEdgesAreListed",
             sequence_file("edges", 400, {kBox35, kBox10, {76, "GAGAGAGA"}, {156, "GAGAGAGA"}}),
             title_line("edges") +
                 " Length of sequence-       400\n"
                 " Threshold for promoters -  0.20\n"
                 " Number of predicted promoters -      1\n" +
                 promoter_block("    136", "  0.70", "    124", "TATAATGGG", "   90", "     96") +
                 kHeading +
                 " For promoter at    136:\n"
                 "     GAGA1 :  GAGAGAGA at position      76 Score -  20\n"
                 "     GAGA1 :  GAGAGAGA at position     156 Score -  20\n"},
        Case{"SitesJustOutsideAreNot",
             sequence_file("outside", 400, {kBox35, kBox10, {75, "GAGAGAGA"}, {157, "GAGAGAGA"}}),
             title_line("outside") +
                 " Length of sequence-       400\n"
                 " Threshold for promoters -  0.20\n"
                 " Number of predicted promoters -      1\n" +
                 promoter_block("    136", "  0.50", "    124", "TATAATGGG", "   90", "     96") +
                 kHeading + " No such sites for promoter at    136\n"},
        Case{"BetterPromoterFirst",
             sequence_file("two", 800,
                           {kBox35,
                            {124, "TATGATGGG"},
                            {596, "TTGATA"},
                            {624, "TATAATGGG"},
                            {656, "GAGAGAGA"}}),
             title_line("two") +
                 " Length of sequence-       800\n"
                 " Threshold for promoters -  0.20\n"
                 " Number of predicted promoters -      2\n" +
                 promoter_block("    636", "  0.50", "    624", "TATAATGGG", "   90", "    596") +
                 promoter_block("    136", "  0.30", "    124", "TATGATGGG", "   80", "     96") +
                 kHeading +
                 " For promoter at    636:\n"
                 "     GAGA1 :  GAGAGAGA at position     656 Score -  20\n"
                 " No such sites for promoter at    136\n"},
        Case{"PositionsOfSevenDigits",
             sequence_file("far", 1000200,
                           {{1000010, "TTGATA"}, {1000038, "TATAATGGG"}, {1000070, "GAGAGAGA"}}),
             title_line("far") +
                 " Length of sequence-   1000200\n"
                 " Threshold for promoters -  0.20\n"
                 " Number of predicted promoters -      1\n" +
                 promoter_block("1000050", "  0.50", "1000038", "TATAATGGG", "   90", "1000010") +
                 kHeading +
                 " For promoter at ******:\n"
                 "     GAGA1 :  GAGAGAGA at position 1000070 Score -  20\n"}),
    test_support::CaseName());

}  // namespace
}  // namespace quvel::e2e
