// The map of transcription starts: what a good map gives, the errors of bad
// maps with their file and line, and the rule of the two halves.
#include "train/tss_map.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace quvel;

class MapFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("quvel_tss_map_" + std::to_string(::getpid()) + ".bed");
  }
  void TearDown() override { fs::remove(path_); }
  std::string write(const std::string& text) const {
    std::ofstream(path_, std::ios::binary) << text;
    return path_.string();
  }
  // Two records: one with a versioned name, one without.
  const std::vector<GenomeRecord> genome_{{"NC_1.2", std::string(100, 'A')},
                                          {"chrB", std::string(11, 'C')}};
  fs::path path_;
};

TEST_F(MapFile, ReadsStartsPerRecordAndStrand) {
  const TssMap map = read_tss_map(write("track name=starts\n"
                                        "# a comment\n"
                                        "NC_1\t9\t10\tt1\t0\t+\n"
                                        "NC_1.2\t99\t100\tt2\t0\t-\textra\r\n"
                                        "\n"
                                        "chrB.1\t0\t1\tt3\t0\t+\n"
                                        "NC_1\t4\t5\tt4\t0\t+\n"
                                        "NC_1\t9\t10\tt1again\t0\t+\n"),
                                  genome_);
  ASSERT_EQ(map.records.size(), 2u);
  EXPECT_EQ(map.records[0].plus, (std::vector<int64_t>{5, 10}));  // sorted, the repeat once
  EXPECT_EQ(map.records[0].minus, (std::vector<int64_t>{100}));   // the last letter is a start
  EXPECT_EQ(map.records[1].plus, (std::vector<int64_t>{1}));
  EXPECT_TRUE(map.records[1].minus.empty());
  EXPECT_EQ(map.lines, 5);
  EXPECT_EQ(map.duplicates, 1);
  EXPECT_EQ(map.starts(), 4);
}

TEST_F(MapFile, BadMapsNameTheirFileAndLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"NC_1\t9\t10\n", "line 1: 3 columns, a map of starts needs 6"},
      {"NC_1\t9\t10\tt\t0\t+\nNC_1\t100\t101\tt\t0\t+\n",
       "line 2: start 101 is past the end of NC_1.2"},
      {"\nchrC\t9\t10\tt\t0\t+\n", "line 2: record 'chrC' is not in the genome"},
      {"NC_1\t9\t10\tt\t0\t.\n", "line 1: strand '.' (+ or - expected)"},
      {"NC_1\t9\t12\tt\t0\t+\n", "line 1: a start is one letter"},
      {"NC_1\t-1\t0\tt\t0\t+\n", "line 1: start and end must be whole numbers"},
      {"NC_1\t9x\t10\tt\t0\t+\n", "line 1: start and end must be whole numbers"},
      {"NC_12\t9\t10\tt\t0\t+\n", "record 'NC_12' is not in the genome"},
      {"# nothing\n", "no start in the map"},
  };
  for (const Case& c : cases) {
    const std::string path = write(c.text);
    try {
      read_tss_map(path, genome_);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind(path, 0), 0u) << what;
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
    }
  }
  EXPECT_THROW(read_tss_map((path_.string() + ".missing"), genome_), std::runtime_error);
}

TEST(Halves, SplitARecordAtTheFloorOfHalfItsLength) {
  struct Case {
    int64_t position, length;
    bool first;
  };
  const Case cases[] = {{1, 7, true}, {3, 7, true},  {4, 7, false}, {7, 7, false},
                        {4, 8, true}, {5, 8, false}, {1, 1, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(in_half(c.position, c.length, Half::first), c.first) << c.position << "/" << c.length;
    EXPECT_EQ(in_half(c.position, c.length, Half::second), !c.first)
        << c.position << "/" << c.length;
    EXPECT_TRUE(in_half(c.position, c.length, Half::whole));
  }
  EXPECT_TRUE(span_in_half(1, 4, 8, Half::first));
  EXPECT_FALSE(span_in_half(3, 5, 8, Half::first));
  EXPECT_FALSE(span_in_half(3, 5, 8, Half::second));
  EXPECT_FALSE(span_in_half(6, 9, 8, Half::second));
  EXPECT_EQ(parse_half("second"), Half::second);
  EXPECT_THROW(parse_half("both"), std::invalid_argument);
}

TEST(RecordNames, MatchWithOrWithoutAVersion) {
  EXPECT_TRUE(same_record_name("NC_011916", "NC_011916.1"));
  EXPECT_TRUE(same_record_name("NC_000913.2", "NC_000913"));
  EXPECT_FALSE(same_record_name("NC_000913.2", "NC_000913.3"));
  EXPECT_FALSE(same_record_name("NC_0009", "NC_000913"));
  EXPECT_FALSE(same_record_name("chr.a", "chr"));
}

}  // namespace
