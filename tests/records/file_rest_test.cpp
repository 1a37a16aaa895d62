// The rest of a regular file taken in pieces: the bytes the line reads would
// meet from where reading stands (the channel's buffer first, then the file),
// and the line reads going on from any line start afterwards.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/records.h"
#include "test_support.h"

namespace {

using quvel::FileRest;
using records_test::TempDir;

constexpr int kUnit = 21;
constexpr std::size_t kBlock = std::size_t{1} << 16;  // the channel's read size

std::string numbered_lines(std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) text += "line " + std::to_string(i) + " ACGT\n";
  return text;
}

std::vector<std::string> rest_by_lines(int unit) {
  std::vector<std::string> lines;
  quvel::read_line_heads(unit, 200, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

TEST(FileRest, BytesFromTheReadPositionThenTheLineReadsGoOn) {
  TempDir dir;
  const std::string path = dir.file("f");
  // One line first, then more than a buffer, so that the rest begins in the
  // buffer and goes on in the file.
  const std::string content = "title\n" + numbered_lines(3 * kBlock + 123);
  records_test::write_file(path, content);
  const quvel::Layout layout("(a)");
  // Resumed at the start, inside the buffered bytes, past them, at the end.
  for (const std::size_t resume :
       {std::size_t{0}, std::size_t{1000}, kBlock + 7, content.size() - 6}) {
    SCOPED_TRACE(resume);
    quvel::open_channel(kUnit, path, quvel::OpenStatus::old);
    char title[5];
    const quvel::Target target[] = {quvel::Target(title, sizeof title)};
    ASSERT_EQ(quvel::read_record(kUnit, layout, target, true), quvel::ReadResult::ok);
    std::optional<FileRest> rest = FileRest::of(kUnit);
    ASSERT_TRUE(rest.has_value());
    const std::string expected = content.substr(6);
    ASSERT_EQ(rest->size(), static_cast<int64_t>(expected.size()));
    // Pieces across the buffer's end and the file's end.
    for (const std::size_t from :
         {std::size_t{0}, kBlock - 10, 2 * kBlock + 1, expected.size() - 3}) {
      std::string piece(40, '#');
      const int64_t got = rest->read(static_cast<int64_t>(from), piece.data(), piece.size());
      const std::string want = expected.substr(from, 40);
      ASSERT_EQ(got, static_cast<int64_t>(want.size())) << from;
      EXPECT_EQ(piece.substr(0, want.size()), want) << from;
    }
    // A line start at or after `resume`.
    const std::size_t at = resume == 0 ? 0 : expected.find('\n', resume - 1) + 1;
    rest->resume_at(static_cast<int64_t>(at));
    std::vector<std::string> expected_lines;
    for (std::size_t p = at; p < expected.size();) {
      const std::size_t lf = expected.find('\n', p);
      expected_lines.push_back(expected.substr(p, lf - p));
      p = lf + 1;
    }
    EXPECT_EQ(rest_by_lines(kUnit), expected_lines);
    quvel::close_channel(kUnit);
  }
}

TEST(FileRest, NoneForAPipeOrAtTheEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "a\nb\n", 4), 4);
  close(fds[1]);
  quvel::open_channel(kUnit, "/dev/fd/" + std::to_string(fds[0]), quvel::OpenStatus::old);
  EXPECT_FALSE(FileRest::of(kUnit).has_value());
  EXPECT_EQ(rest_by_lines(kUnit), (std::vector<std::string>{"a", "b"}));
  quvel::close_channel(kUnit);
  close(fds[0]);

  TempDir dir;
  records_test::write_file(dir.file("f"), "only");
  quvel::open_channel(kUnit, dir.file("f"), quvel::OpenStatus::old);
  EXPECT_EQ(rest_by_lines(kUnit), std::vector<std::string>{"only"});
  EXPECT_FALSE(FileRest::of(kUnit).has_value());  // the reads have met the end
  quvel::close_channel(kUnit);
}

}  // namespace
