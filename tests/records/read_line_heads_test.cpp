// Line heads straight from the channel buffer: checked against one
// read_record "(a)" call per line on random files and on lines placed across
// the buffer's refills, and for the same failures with the same reports.
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/records.h"
#include "test_support.h"

namespace {

using quvel::Layout;
using quvel::ReadResult;
using quvel::Target;
using records_test::TempDir;

constexpr int kUnit = 20;
constexpr std::size_t kBlock = std::size_t{1} << 16;  // the channel's read size

// The direct way: one read_record per line into a text of `columns`
// characters, which pads a shorter line with blanks.
std::vector<std::string> direct_heads(const std::string& path, std::size_t columns, bool strip_cr) {
  quvel::open_channel(kUnit, path, quvel::OpenStatus::old);
  if (strip_cr) quvel::set_strip_cr_before_lf(kUnit, true);
  const Layout layout("(a)");
  std::vector<std::string> heads;
  std::string text(columns, '#');
  const Target target[] = {Target(text.data(), text.size())};
  while (quvel::read_record(kUnit, layout, target, true) == ReadResult::ok) heads.push_back(text);
  // Every later read meets the end of the file too.
  EXPECT_EQ(quvel::read_record(kUnit, layout, target, true), ReadResult::end_of_file);
  quvel::close_channel(kUnit);
  return heads;
}

// `cut` gets the count of lines with a character beyond the columns.
std::vector<std::string> fast_heads(const std::string& path, std::size_t columns, bool strip_cr,
                                    int64_t* cut = nullptr) {
  quvel::open_channel(kUnit, path, quvel::OpenStatus::old);
  if (strip_cr) quvel::set_strip_cr_before_lf(kUnit, true);
  std::vector<std::string> heads;
  const int64_t lines_cut = quvel::read_line_heads(
      kUnit, columns, [&](std::string_view head) { heads.emplace_back(head); });
  if (cut != nullptr) *cut = lines_cut;
  // The file is used up: nothing more from either way of reading.
  EXPECT_EQ(quvel::read_line_heads(
                kUnit, columns, [&](std::string_view) { ADD_FAILURE() << "a line after the end"; }),
            0);
  std::string text(columns, '#');
  const Target target[] = {Target(text.data(), text.size())};
  EXPECT_EQ(quvel::read_record(kUnit, Layout("(a)"), target, true), ReadResult::end_of_file);
  quvel::close_channel(kUnit);
  return heads;
}

// The heads by the plain rule, unpadded: lines end at a line feed or at the
// end of a non-empty tail, and with CR LF ends on, a carriage return that is
// the last character of a line within the columns is dropped.
std::vector<std::string> plain_heads(const std::string& bytes, std::size_t columns, bool strip_cr) {
  std::vector<std::string> heads;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    if (strip_cr && !line.empty() && line.size() <= columns && line.back() == '\r') line.pop_back();
    heads.push_back(line.substr(0, columns));
    start = end + 1;
  }
  return heads;
}

// The lines that have a character (anything but a blank) beyond the
// columns, by the plain rule; with CR LF ends on, a carriage return that
// ends the line is no character.
int64_t plain_cut_lines(const std::string& bytes, std::size_t columns, bool strip_cr) {
  int64_t cut = 0;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    if (strip_cr && !line.empty() && line.back() == '\r') line.pop_back();
    cut += line.size() > columns && line.find_first_not_of(' ', columns) != std::string::npos;
    start = end + 1;
  }
  return cut;
}

// Compares both ways on one file; `label` names the case in a failure.
void expect_same_heads(const std::string& bytes, std::size_t columns, bool strip_cr,
                       const std::string& label) {
  SCOPED_TRACE(label + ", columns " + std::to_string(columns) + (strip_cr ? ", CR LF" : ""));
  TempDir dir;
  const std::string path = dir.file("lines");
  records_test::write_file(path, bytes);
  int64_t cut = -1;
  const std::vector<std::string> fast = fast_heads(path, columns, strip_cr, &cut);
  const std::vector<std::string> direct = direct_heads(path, columns, strip_cr);
  const std::vector<std::string> plain = plain_heads(bytes, columns, strip_cr);
  ASSERT_EQ(fast.size(), direct.size());
  ASSERT_EQ(fast, plain);
  ASSERT_EQ(cut, plain_cut_lines(bytes, columns, strip_cr));
  for (std::size_t i = 0; i < fast.size(); ++i) {
    std::string padded = fast[i];
    padded.resize(columns, ' ');
    ASSERT_EQ(padded, direct[i]) << "line " << i;
  }
}

std::string random_bytes(std::mt19937& rng, bool large) {
  const char kPieces[] = "ACGTacgtN  \r\r\n\t";
  std::string bytes;
  const std::size_t target = large ? 2 * kBlock + rng() % (2 * kBlock) : rng() % 400;
  while (bytes.size() < target) {
    const unsigned pick = rng() % 16;
    std::size_t length = pick < 4 ? 80 + pick % 2 : rng() % 200;
    if (large && pick == 15) length = kBlock + rng() % 5000;  // longer than a buffer
    for (std::size_t i = 0; i < length; ++i) {
      const unsigned r = rng() % 64;
      bytes += r == 0 ? static_cast<char>(rng() % 256) : kPieces[r % (sizeof kPieces - 1)];
    }
    if (rng() % 4 == 0) bytes += '\r';
    bytes += '\n';
  }
  if (rng() % 2 == 0 && !bytes.empty()) bytes.pop_back();  // no final line feed
  return bytes;
}

TEST(ReadLineHeads, MatchesReadRecordOnRandomFiles) {
  std::mt19937 rng(7031);
  const std::size_t kColumns[] = {1, 2, 15, 16, 80, 81, 200};
  for (int round = 0; round < 400; ++round) {
    const bool large = round % 20 == 0;
    const std::string bytes = random_bytes(rng, large);
    const std::size_t columns = kColumns[rng() % std::size(kColumns)];
    expect_same_heads(bytes, columns, round % 3 != 0, "round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
}

// Line ends and carriage returns on both sides of a refill: the chosen line
// starts `before` bytes ahead of the first refill after the opening one.
TEST(ReadLineHeads, LinesAcrossRefills) {
  struct Row {
    const char* label;
    std::string line;  // the bytes placed across the refill
  };
  const Row rows[] = {
      {"CR LF", "AC\r\nGT\n"},
      {"empty lines", "\n\n\r\n\n"},
      {"80 letters, CR LF", std::string(80, 'x') + "\r\nA\n"},
      {"79 letters, CR LF", std::string(79, 'x') + "\r\nA\n"},
      {"81 letters, CR LF", std::string(81, 'x') + "\r\nA\n"},
      {"CR in the last column of a longer line", std::string(79, 'x') + "\r\r\n"},
      {"inner CR", "A\rC\r\r\n"},
      {"unterminated, CR at the end", "ACGT\r"},
      {"unterminated", std::string(85, 'g')},
      {"a lone CR at the end", "\r"},
      {"blanks past the columns", std::string(80, 'x') + std::string(20, ' ') + "\nA\n"},
      {"blanks and CR LF past the columns", std::string(80, 'x') + "   \r\nA\n"},
      {"CR past the columns, then blanks", std::string(80, 'x') + "  \r  \nA\n"},
      {"unterminated, blanks and a CR past the columns", std::string(80, 'x') + "  \r"},
  };
  for (const Row& row : rows) {
    for (std::size_t before = 0; before <= 90; before += before < 6 || before > 74 ? 1 : 10) {
      std::string bytes = "title\n";
      bytes += std::string(kBlock - bytes.size() - before - 1, 'f') + "\n";
      bytes += row.line;
      for (const bool strip_cr : {true, false}) {
        expect_same_heads(bytes, 80, strip_cr,
                          std::string(row.label) + ", " + std::to_string(before) + " before");
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Data that comes in pieces of any size: the reads of a pipe.
TEST(ReadLineHeads, PipeInput) {
  std::mt19937 rng(99);
  std::string bytes;
  for (int i = 0; i < 3; ++i) bytes += random_bytes(rng, true);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 7000, bytes.size() - at);
      if (::write(fds[1], bytes.data() + at, n) != static_cast<ssize_t>(n)) break;
      at += n;
    }
    ::close(fds[1]);
  });
  records_test::FailureCapture no_failure;
  quvel::open_channel(kUnit, "/dev/fd/" + std::to_string(fds[0]), quvel::OpenStatus::old);
  quvel::set_strip_cr_before_lf(kUnit, true);
  std::vector<std::string> heads;
  quvel::read_line_heads(kUnit, 80, [&](std::string_view head) { heads.emplace_back(head); });
  quvel::close_channel(kUnit);
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(no_failure.finish(), "");
  EXPECT_EQ(heads, plain_heads(bytes, 80, true));
}

// Each failure gives the report of the same failure met by read_record.
TEST(ReadLineHeads, FailuresReportAsReadRecord) {
  TempDir dir;
  const std::string file = dir.file("lines");
  records_test::write_file(file, "ACGT\n");
  std::string text(80, ' ');
  const Target target[] = {Target(text.data(), text.size())};
  struct Row {
    const char* label;
    int unit;
    std::string path;  // opened first when not empty
  };
  const Row rows[] = {
      {"directory", kUnit, dir.path()},
      {"unit not connected", kUnit, ""},
      {"illegal unit", 100, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const auto open = [&] {
      if (!row.path.empty()) quvel::open_channel(row.unit, row.path, quvel::OpenStatus::old);
    };
    int direct_status = 0;
    int fast_status = 0;
    const std::string direct = records_test::failure_of(
        [&] {
          open();
          quvel::read_record(row.unit, Layout("(a)"), target, true);
        },
        &direct_status);
    const std::string fast = records_test::failure_of(
        [&] {
          open();
          quvel::read_line_heads(row.unit, 80, [](std::string_view) {});
        },
        &fast_status);
    EXPECT_EQ(fast_status, 1);
    EXPECT_EQ(fast_status, direct_status);
    EXPECT_NE(fast.find("last format: (a)\n"), std::string::npos) << fast;
    EXPECT_EQ(fast, direct);
  }
  EXPECT_EQ(records_test::failure_of([&] {
              quvel::open_channel(kUnit, dir.path(), quvel::OpenStatus::old);
              quvel::read_line_heads(kUnit, 80, [](std::string_view) {});
            }),
            "read: Is a directory\napparent state: unit 20 named " + dir.path() +
                "\nlast format: (a)\nlately reading sequential formatted external IO\n");

  // A failure of the caller's own, between two reads and after a write on
  // another channel: no read is in progress, and reading was the latest.
  const std::string written = dir.file("written");
  std::vector<std::string> seen;
  const std::string own = records_test::failure_of([&] {
    quvel::open_channel(21, written, quvel::OpenStatus::unknown);
    quvel::write_line(21, "x");
    quvel::open_channel(kUnit, file, quvel::OpenStatus::old);
    quvel::read_line_heads(kUnit, 80, [&](std::string_view head) {
      seen.emplace_back(head);
      quvel::runtime_failure("sequence", quvel::Reason::own("too many positions"), kUnit);
    });
  });
  EXPECT_EQ(seen, std::vector<std::string>{"ACGT"});
  EXPECT_EQ(own, "sequence: too many positions\napparent state: unit 20 named " + file +
                     "\nlately reading sequential formatted external IO\n");
}

TEST(ReadLineHeads, NoColumnsIsCallersError) {
  EXPECT_THROW(quvel::read_line_heads(kUnit, 0, [](std::string_view) {}), std::invalid_argument);
}

}  // namespace
