// The check that an output would not replace an input: by name, through
// symbolic and hard links, and never for standard streams or devices.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/file_identity.h"
#include "test_support.h"

namespace {

using records_test::TempDir;
using records_test::write_file;

TEST(InputReplacedBy, FindsTheInputAnOutputWouldReplace) {
  TempDir dir;
  const std::string genes = dir.file("genes.gff");
  const std::string other = dir.file("other.fa");
  write_file(genes, "genes\n");
  write_file(other, "other\n");
  ASSERT_EQ(::symlink(genes.c_str(), dir.file("soft").c_str()), 0);
  ASSERT_EQ(::link(genes.c_str(), dir.file("hard").c_str()), 0);
  const std::vector<std::string> inputs = {"-", other, genes};

  struct Case {
    std::string output;
    const std::string* replaced;
  };
  const Case cases[] = {
      {genes, &inputs[2]},
      {dir.path() + "/./genes.gff", &inputs[2]},  // another spelling of the name
      {dir.file("soft"), &inputs[2]},
      {dir.file("hard"), &inputs[2]},
      {dir.file("new.gff"), nullptr},  // not made yet
      {dir.file("unrelated"), nullptr},
      {"-", nullptr},
      {"", nullptr},
      {"/dev/null", nullptr},
  };
  write_file(dir.file("unrelated"), "x\n");
  for (const Case& c : cases)
    EXPECT_EQ(quvel::input_replaced_by(c.output, inputs), c.replaced) << c.output;

  // The output named by a link and the input by its own name, or the reverse.
  const std::vector<std::string> through_link = {dir.file("soft")};
  EXPECT_EQ(quvel::input_replaced_by(genes, through_link), &through_link[0]);
  // A device given as both is written through, not replaced.
  EXPECT_EQ(quvel::input_replaced_by("/dev/null", {"/dev/null"}), nullptr);
  // A name that exists nowhere still matches itself.
  const std::vector<std::string> missing = {dir.file("absent")};
  EXPECT_EQ(quvel::input_replaced_by(dir.file("absent"), missing), &missing[0]);
}

}  // namespace
