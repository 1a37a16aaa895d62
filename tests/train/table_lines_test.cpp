// Lines of quvel-train's tables and maps: split as std::getline splits them,
// and bounded, so that input without line ends (/dev/zero) is an error
// naming the file and line rather than memory filled.
#include "train/table_lines.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "train/train.h"
#include "train/tss_map.h"

namespace {

using namespace quvel;

std::vector<std::string> all_lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  std::string line;
  for (int64_t n = 1; read_table_line(in, line, "t.tsv", n); ++n) lines.push_back(line);
  return lines;
}

TEST(TableLines, SplitAsGetlineDoes) {
  const std::string texts[] = {
      "", "\n", "a", "a\n", "a\nb", "a\n\nb\n", "a\r\nb\r\n", "\n\n", std::string("x\0y\n", 4)};
  for (const std::string& text : texts) {
    std::istringstream in(text);
    std::vector<std::string> expected;
    for (std::string line; std::getline(in, line);) expected.push_back(line);
    EXPECT_EQ(all_lines(text), expected) << text;
  }
  // The longest line allowed is read whole.
  const std::string longest(kMaxTableLine, 'A');
  EXPECT_EQ(all_lines("h\n" + longest + "\nz"), (std::vector<std::string>{"h", longest, "z"}));
}

TEST(TableLines, ALongerLineIsAnErrorWithFileAndLine) {
  const std::string expected = "t.tsv line 3: a line longer than " + std::to_string(kMaxTableLine) +
                               " bytes (a table of tab-separated text expected)";
  for (const std::string& tail :
       {std::string(kMaxTableLine + 1, 'A'), std::string(kMaxTableLine + 1, '\0') + "\n"}) {
    try {
      all_lines("h\nrow\n" + tail);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

// Every reader of a table or map stops at the bound on endless input.
TEST(TableLines, EndlessInputStopsEveryReader) {
  const std::string expected = "/dev/zero line 1: a line longer than " +
                               std::to_string(kMaxTableLine) +
                               " bytes (a table of tab-separated text expected)";
  const std::vector<GenomeRecord> genome = {{"chr", std::string(100, 'A')}};
  const std::function<void()> readers[] = {
      [] { read_aligned("/dev/zero", 51); },
      [] { read_sites("/dev/zero", "site_22nt"); },
      [&genome] { read_tss_map("/dev/zero", genome); },
  };
  for (const auto& read : readers) {
    try {
      read();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

}  // namespace
