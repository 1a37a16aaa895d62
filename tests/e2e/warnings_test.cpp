// The warnings of a complete run about a sequence file read otherwise than
// its user may expect: they go to standard error after the report is
// complete and change nothing else; a run that fails prints none.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "harness.h"

namespace quvel::e2e {
namespace {

using Files = std::map<std::string, std::string>;

const std::map<std::string, std::optional<std::string>> kModel{{"ZEL_DATA", "model"}};
const std::string kWarning = "quvel: warning: ";
const std::string kGzip =
    kWarning + "the sequence file is gzip data, read as text (quvel-scan reads gzip files)\n";

std::string records_warning(int n) {
  return kWarning + std::to_string(n) +
         (n == 1 ? " line after the title begins" : " lines after the title begin") +
         " with '>': a further record, read as sequence letters (quvel-scan reads multi-record "
         "FASTA files)\n";
}

std::string columns_warning(int n) {
  return kWarning + std::to_string(n) + (n == 1 ? " sequence line has" : " sequence lines have") +
         " characters past column 80, which were not read\n";
}

Files model_files() {
  return {{"model/ldfb.zel", fixture("model/ldfb.zel")},
          {"model/five.mat", fixture("model/five.mat")},
          {"model/bs.list", fixture("model/bs.list")}};
}

// `letters` in lines of `width`, each ended by `end`.
std::string lines_of_width(const std::string& letters, std::size_t width,
                           const std::string& end = "\n") {
  std::string out;
  for (std::size_t i = 0; i < letters.size(); i += width) out += letters.substr(i, width) + end;
  return out;
}

std::string letters(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "ACGT"[(i * 7 + i / 3) % 4];
  return out;
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

struct Case {
  const char* label;
  std::string sequence;
  std::string warnings;
};

// The report of the same run is the same bytes with or without warnings:
// each case's report is compared with that of a run whose sequence file
// holds the positions the case's file gives, in plain lines of 60.
TEST(Warnings, OneLineForEachSurpriseAfterACompleteRun) {
  const std::string dna = letters(400);
  const std::string gzip_head = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  const Case cases[] = {
      {"60-column FASTA", ">one record\n" + lines_of_width(dna, 60), ""},
      {"80-column FASTA", ">one record\n" + lines_of_width(dna, 80), ""},
      {"80 columns with CR LF", ">one record\r\n" + lines_of_width(dna, 80, "\r\n"), ""},
      {"blanks past column 80",
       ">r\n" + dna.substr(0, 80) + "          \n" + dna.substr(80, 60) + "\n", ""},
      {"'>' only in the title", ">r > s\n" + lines_of_width(dna, 60), ""},
      {"single-line FASTA", ">r\n" + dna + "\n", columns_warning(1)},
      {"long lines, the last unterminated", ">r\n" + dna + "\n" + dna + "\n" + dna,
       columns_warning(3)},
      {"multi-record FASTA", ">a\n" + lines_of_width(dna, 60) + ">b\nACGT\n>c\nGG\n",
       records_warning(2)},
      {"gzip signature", gzip_head + "\nACGT\n", kGzip},
      {"all three", gzip_head + "\n>b\n" + dna + "\n",
       kGzip + records_warning(1) + columns_warning(1)},
      // 9 protein-only letters in each 21: L I L L L Q P F E.
      {"protein", ">sp|P1|\n" + lines_of_width(repeated("MKVLAAGIVGLLLASQPAFAE", 20), 60),
       kWarning + "the sequence looks like protein, not DNA: 180 of its 420 letters are no "
                  "nucleotide codes (E F I J L O P Q Z or '*'), read as T\n"},
      {"a tenth protein-only is DNA", ">r\n" + lines_of_width(repeated("ACGTRYKMNE", 40), 60), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox box;
    Files files = model_files();
    files["in.seq"] = c.sequence;
    const RunResult r = box.run(quvel_run({"in.seq", "out.rep"}, kModel, files));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.warnings);
    ASSERT_EQ(r.files.count("out.rep"), 1u);
    // The report is that of the positions read, whatever the warnings.
    std::string plain_title = c.sequence.substr(0, c.sequence.find('\n'));
    if (!plain_title.empty() && plain_title.back() == '\r') plain_title.pop_back();
    Sandbox plain;
    Files plain_files = model_files();
    std::string read;  // the positions the fixed format gives
    std::size_t at = c.sequence.find('\n') + 1;
    while (at < c.sequence.size()) {
      std::size_t end = c.sequence.find('\n', at);
      if (end == std::string::npos) end = c.sequence.size();
      std::string line = c.sequence.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      for (char ch : line.substr(0, 80)) {
        if (ch != ' ') read += ch;
      }
      at = end + 1;
    }
    plain_files["in.seq"] = plain_title + "\n" + lines_of_width(read, 60);
    const RunResult expected = plain.run(quvel_run({"in.seq", "out.rep"}, kModel, plain_files));
    ASSERT_EQ(expected.status, 0);
    EXPECT_EQ(r.files.at("out.rep"), expected.files.at("out.rep"));
  }
}

// A run that fails prints its failure report and no warning.
TEST(Warnings, NoneAfterAFailure) {
  Sandbox box;
  for (const auto& [name, content] : model_files()) box.write(name, content);
  box.write("in.seq", ">a\n" + letters(200) + "\n>b\nACGT\n");
  box.write("out.rep", "old report\n");
  chmod((box.dir() + "/work/out.rep").c_str(), 0444);
  Invocation run = quvel_run({"in.seq", "out.rep"}, kModel, {});
  run.as_nobody = true;  // so that the permission holds
  const RunResult r = box.run(run);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "write start: can't write file\napparent state: unit 8 named out.rep\n"
            "last format: (a)\nlately writing sequential formatted external IO\n");
  EXPECT_EQ(r.files.at("out.rep"), "old report\n");
}

}  // namespace
}  // namespace quvel::e2e
