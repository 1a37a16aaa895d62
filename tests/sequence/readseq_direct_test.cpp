// readseq against the direct way of reading a sequence file: one "(a)" read
// into an 80-character line per record, then each non-blank character of the
// line appended. Random files of every shape, from a file and from a pipe.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/records.h"
#include "sequence/sequence.h"
#include "support/test_support.h"

namespace quvel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = std::size_t{1} << 16;  // the channel's read size

Sequence read_on_one_thread(int unit, ReadingNotes* notes = nullptr) {
  Workers one_thread;
  return readseq(unit, one_thread, notes);
}

Sequence direct_readseq(int unit) {
  const Layout layout("(a)");
  set_strip_cr_before_lf(unit, true);
  Sequence s;
  const Target title[] = {Target(s.title.data(), s.title.size())};
  if (read_record(unit, layout, title, true) == ReadResult::end_of_file) return s;
  std::string letters;
  char line[80];
  const Target target[] = {Target(line, sizeof line)};
  while (read_record(unit, layout, target, true) == ReadResult::ok) {
    for (char c : line) {
      if (c != ' ') letters += c;
    }
  }
  s.lseq = static_cast<int32_t>(letters.size());
  s.se = std::string(1, '\0') + letters + std::string(kSequencePad, '\0');
  return s;
}

class SequenceFile {
 public:
  SequenceFile() : path_(dir_.file("sequence")) { test_support::write_file(path_, ""); }
  void write(const std::string& bytes) const { test_support::write_file(path_, bytes); }
  const std::string& path() const { return path_; }

 private:
  test_support::TempDir dir_{"quvel-seq-direct"};
  std::string path_;
};

template <typename Reader>
Sequence read_with(Reader reader, const std::string& path) {
  open_channel(kSequenceChannel, path, OpenStatus::old);
  Sequence s = reader(kSequenceChannel);
  close_channel(kSequenceChannel);
  return s;
}

void expect_same(const Sequence& fast, const Sequence& direct) {
  ASSERT_EQ(fast.lseq, direct.lseq);
  ASSERT_EQ(fast.title, direct.title);
  ASSERT_EQ(fast.se.size(), direct.se.size());
  ASSERT_EQ(fast.se, direct.se);
}

// Lines of 0 to 200 bytes, many of exactly 80 or 81; blanks, carriage
// returns (also right before a line feed and at the very end), NUL and any
// other byte; with and without a final line feed.
std::string random_file(std::mt19937& rng, std::size_t size) {
  const char kPieces[] = "ACGTACGTacgtNnRrUuY  \r\t>1";
  std::string bytes;
  while (bytes.size() < size) {
    const unsigned shape = rng() % 10;
    const std::size_t length = shape < 2 ? 80 : shape < 4 ? 81 : shape == 4 ? 79 : rng() % 201;
    for (std::size_t i = 0; i < length; ++i) {
      const unsigned r = rng() % 50;
      bytes += r == 0   ? '\0'
               : r == 1 ? static_cast<char>(rng() % 256)
                        : kPieces[r % (sizeof kPieces - 1)];
    }
    if (rng() % 4 == 0) bytes += '\r';
    bytes += '\n';
  }
  switch (rng() % 3) {
    case 0:
      break;
    case 1:
      if (!bytes.empty()) bytes.pop_back();
      break;  // no final line feed
    case 2:
      if (!bytes.empty()) bytes.back() = '\r';
      break;  // CR right before the end
  }
  return bytes;
}

TEST(ReadSequenceDirect, SameAsDirectReaderOnRandomFiles) {
  std::mt19937 rng(424242);
  const SequenceFile file;
  const std::string kFixed[] = {
      "",          "\n",      "\r",
      "\r\n",      "title",   "title\n",
      "title\r\n", "title\r", std::string(100, 't') + "\n" + std::string(81, 'a') + "\r"};
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    if (round < static_cast<int>(std::size(kFixed))) {
      bytes = kFixed[round];
    } else if (round % 50 == 0) {
      bytes = random_file(rng, 2 * kBlock + rng() % (3 * kBlock));  // several buffers
    } else {
      bytes = random_file(rng, rng() % 1500);
    }
    SCOPED_TRACE(testing::Message() << "round " << round << ", " << bytes.size() << " bytes");
    file.write(bytes);
    const Sequence fast = read_with([](int unit) { return read_on_one_thread(unit); }, file.path());
    const Sequence direct = read_with(direct_readseq, file.path());
    expect_same(fast, direct);
    if (HasFatalFailure()) return;
  }
}

// A regular file read in parts on threads gives what the line reads of a
// pipe give (positions and notes) and what the direct reader gives: files of
// many parts, of several windows, with a line longer than a window, with
// notes to take (lines past column 80, '>' lines) in every part.
TEST(ReadSequenceDirect, InPartsSameAsLineReadsAndDirectReader) {
  std::mt19937 rng(8080);
  const SequenceFile file;
  const auto from_pipe = [](const std::string& bytes, ReadingNotes& notes) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::thread writer([&] {
      for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fds[1], bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      close(fds[1]);
    });
    const Sequence s = read_with([&](int unit) { return read_on_one_thread(unit, &notes); },
                                 "/dev/fd/" + std::to_string(fds[0]));
    writer.join();
    close(fds[0]);
    return s;
  };
  for (int round = 0; round < 22; ++round) {
    std::string bytes;
    if (round == 19) {
      // Parts that begin exactly where lines do (two parts of 1 MiB after
      // the title, lines of 64 bytes).
      bytes = "t\n";
      for (int line = 0; line < (1 << 15); ++line)
        bytes += std::string(63, "ACGT"[line % 4]) + "\n";
    } else if (round == 20) {
      // Several windows of 80-letter lines.
      bytes = "title\n";
      while (bytes.size() < 9 * (std::size_t{1} << 20)) bytes += random_file(rng, 81 * 1000);
    } else if (round == 21) {
      // A line longer than a window between ordinary ones.
      bytes = random_file(rng, 3 * kBlock) + "\n" + std::string(5 << 20, 'a') + "\n" +
              random_file(rng, 3 * kBlock);
    } else {
      // One to five parts of half a MiB.
      bytes = random_file(rng, kBlock + rng() % (48 * kBlock));
    }
    SCOPED_TRACE(testing::Message() << "round " << round << ", " << bytes.size() << " bytes");
    file.write(bytes);
    ReadingNotes in_parts, in_lines;
    Workers workers(1 + round % 6);
    const auto in_parts_reader = [&](int unit) { return readseq(unit, workers, &in_parts); };
    const Sequence fast = read_with(in_parts_reader, file.path());
    // Short lines: every line after the title that ends in a line feed
    // taken by the parts (none left to the line reads).
    if (round != 21) {
      const std::size_t lines_begin = bytes.find('\n') + 1;
      const std::size_t lines_end = bytes.rfind('\n') + 1;
      EXPECT_EQ(in_parts.bytes_in_parts, static_cast<int64_t>(lines_end - lines_begin));
    }
    expect_same(fast, from_pipe(bytes, in_lines));
    EXPECT_EQ(in_parts.lines_past_columns, in_lines.lines_past_columns);
    EXPECT_EQ(in_parts.header_lines, in_lines.header_lines);
    EXPECT_EQ(in_parts.gzip_signature, in_lines.gzip_signature);
    if (round % 4 == 0) expect_same(fast, read_with(direct_readseq, file.path()));
    if (HasFatalFailure()) return;
  }
}

// Without a file size to reserve from, the tables grow as the data comes.
TEST(ReadSequenceDirect, SameAsDirectReaderFromPipe) {
  std::mt19937 rng(5150);
  const SequenceFile file;
  for (int round = 0; round < 4; ++round) {
    const std::string bytes = random_file(rng, (round + 1) * 3 * kBlock);
    file.write(bytes);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
      for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min<std::size_t>(1 + rng() % 9000, bytes.size() - at);
        if (::write(fds[1], bytes.data() + at, n) != static_cast<ssize_t>(n)) break;
        at += n;
      }
      close(fds[1]);
    });
    const Sequence fast = read_with([](int unit) { return read_on_one_thread(unit); },
                                    "/dev/fd/" + std::to_string(fds[0]));
    writer.join();
    close(fds[0]);
    SCOPED_TRACE(testing::Message() << "round " << round);
    expect_same(fast, read_with(direct_readseq, file.path()));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace quvel
