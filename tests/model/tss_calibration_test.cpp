// The optional p_tss file of a model directory: written, read back, looked
// up, and refused when damaged.
#include <gtest/gtest.h>

#include "model/tss_calibration.h"
#include "support/test_support.h"

namespace quvel {
namespace {

using test_support::TempDir;

TssCalibration sample() {
  TssCalibration c;
  c.notes = {"fitted on a test"};
  c.curves[kAnyPlace] = {{-2.5f, 0.01}, {0.2f, 0.1}, {1.75f, 0.4}};
  c.curves["upstream"] = {{-1.0f, 0.2}};
  return c;
}

TEST(TssCalibration, ReadsBackWhatItWritesAndLooksUpTheStepOfAValue) {
  TempDir dir;
  EXPECT_FALSE(read_tss_calibration(dir.path()).has_value());  // a model without the file
  write_tss_calibration(sample(), dir.path());
  const auto c = read_tss_calibration(dir.path());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(format_tss_calibration(*c), format_tss_calibration(sample()));
  EXPECT_EQ(c->notes, sample().notes);
  const struct {
    const char* curve;
    float value;
    double p;
  } rows[] = {
      {kAnyPlace, -9.0f, 0.01},  // below the first step: the first's
      {kAnyPlace, -2.5f, 0.01}, {kAnyPlace, 0.19f, 0.01}, {kAnyPlace, 0.2f, 0.1},
      {kAnyPlace, 1.75f, 0.4},  {kAnyPlace, 50.0f, 0.4},  {"upstream", 3.0f, 0.2},
  };
  for (const auto& row : rows)
    EXPECT_EQ(c->p(row.curve, row.value), row.p) << row.curve << " " << row.value;
  EXPECT_TRUE(c->has("upstream"));
  EXPECT_FALSE(c->has("intergenic"));
}

TEST(TssCalibration, RefusesADamagedFileNamingItsLine) {
  const std::string header = "curve\tvalue_from\tp_tss\n";
  const struct {
    std::string text;
    std::string message;
  } rows[] = {
      {"# x\nvalue\tp\n", "line 2: the header"},
      {header + "any\t0.5\n", "line 2: three fields expected"},
      {header + "any\tx\t0.1\n", "line 2: invalid value 'x'"},
      {header + "any\t0.5\t1.5\n", "line 2: invalid p_tss '1.5'"},
      {header + "any\t0.5\t0.2\nany\t0.5\t0.3\n", "line 3: the steps of 'any' do not ascend"},
      {header + "any\t0.5\t0.2\nany\t0.7\t0.1\n", "line 3: p_tss of 'any' falls"},
      {header, "no curve"},
  };
  for (const auto& row : rows) {
    TempDir dir;
    test_support::write_file(dir.file(kTssCalibrationFileName), row.text);
    try {
      read_tss_calibration(dir.path());
      ADD_FAILURE() << "accepted " << row.text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace quvel
