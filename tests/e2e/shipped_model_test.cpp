// The README's run: the shipped model on the shipped 5,000-letter example.
// Its one promoter is phage lambda's early rightward promoter (-35 TTGACT,
// -10 GGTGATAAT); the box scores were checked against five.mat by hand.
#include <gtest/gtest.h>

#include "harness.h"

namespace quvel::e2e {
namespace {

TEST(ShippedModel, ReportOnTheExampleIsUnchanged) {
  const std::string root = QUVEL_SOURCE_DIR;
  Sandbox box;
  const RunResult result =
      box.run(quvel_run({"lambda-5k.seq", "lambda-5k.report"}, {{"ZEL_DATA", "data"}},
                        {{"data/ldfb.zel", read_file(root + "/data/ldfb.zel")},
                         {"data/five.mat", read_file(root + "/data/five.mat")},
                         {"data/bs.list", read_file(root + "/data/bs.list")},
                         {"lambda-5k.seq", read_file(root + "/examples/lambda-5k.seq")}}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.files.at("lambda-5k.report"), fixture("lambda-5k.report"));
}

}  // namespace
}  // namespace quvel::e2e
