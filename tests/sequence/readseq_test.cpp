// Reading sequence files: title, positions, codes, line ends; checked on
// chosen cases and against a plain reader on random files.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plain_code.h"
#include "records/records.h"
#include "sequence/sequence.h"
#include "support/test_support.h"

namespace quvel {
namespace {

namespace fs = std::filesystem;

class TempFile {
 public:
  explicit TempFile(const std::string& bytes) : path_(dir_.file("sequence")) {
    test_support::write_file(path_, bytes);
  }
  const std::string& path() const { return path_; }

 private:
  test_support::TempDir dir_{"quvel-seq"};
  std::string path_;
};

Sequence read_file(const std::string& bytes) {
  const TempFile file(bytes);
  open_channel(kSequenceChannel, file.path(), OpenStatus::old);
  Workers one_thread;
  Sequence s = readseq(kSequenceChannel, one_thread);
  close_channel(kSequenceChannel);
  return s;
}

// The plain reader: lines end at LF, or at the end of a non-empty tail; one
// CR right before the line end goes; the first line is the title; the first
// 80 characters of every other line give their non-blank characters.
struct Plain {
  std::string title = std::string(80, ' ');
  std::string letters;
};

Plain plain_read(const std::string& bytes) {
  Plain plain;
  std::size_t start = 0;
  bool first = true;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    const std::size_t next = end == std::string::npos ? bytes.size() : end + 1;
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = line.substr(0, 80);
    if (first) {
      plain.title.replace(0, line.size(), line);
      first = false;
    } else {
      for (char c : line) {
        if (c != ' ') plain.letters += c;
      }
    }
    start = next;
  }
  return plain;
}

// The table layout every reader result keeps: 1-based positions, zero pad.
void expect_layout(const Sequence& s) {
  ASSERT_EQ(s.title.size(), 80u);
  ASSERT_EQ(s.se.size(), static_cast<std::size_t>(s.lseq) + 1 + kSequencePad);
  EXPECT_EQ(s.se[0], '\0');
  for (std::size_t p = s.lseq + 1; p < s.se.size(); ++p) EXPECT_EQ(s.se[p], '\0') << p;
  EXPECT_EQ(s.code(0), 0);
  EXPECT_EQ(s.code(s.lseq + 1), 0);
  EXPECT_EQ(s.code(static_cast<int64_t>(s.lseq) + 1000), 0);
}

std::string letters_of(const Sequence& s) { return s.se.substr(1, s.lseq); }

std::string codes_of(const Sequence& s) {
  std::string codes;
  for (int32_t p = 1; p <= s.lseq; ++p) codes += static_cast<char>('0' + s.code(p));
  return codes;
}

std::string padded(const std::string& title) { return title + std::string(80 - title.size(), ' '); }

TEST(ReadSequence, Files) {
  std::string acgt100, codes100;
  for (int i = 0; i < 100; ++i) {
    acgt100 += "ACGT"[i % 4];
    codes100 += "1234"[i % 4];
  }
  struct Case {
    const char* label;
    std::string bytes;
    std::string title;  // without its padding
    std::string letters;
    std::string codes;
  };
  const Case cases[] = {
      {"empty file", "", "", "", ""},
      {"title only", "phage\n", "phage", "", ""},
      {"title only, no line feed", "phage", "phage", "", ""},
      {"long title", std::string(79, 't') + "xyz\nAC\n", std::string(79, 't') + "x", "AC", "12"},
      {"lower case kept", "t\nacgt\n", "t", "acgt", "1234"},
      {"U, R and other letters", "t\nACGU\nNRY\nuRr\n", "t", "ACGUNRYuRr", "1234434433"},
      {"digits, tab, punctuation", "t\n10 a\tc.\n", "t", "10a\tc.", "441424"},
      {"blanks skipped", "t\n A C  G \n", "t", "ACG", "123"},
      {"empty and blank lines", "t\n\n    \nA\n\n", "t", "A", "1"},
      {"second header", "t\n>x\nA\n", "t", ">xA", "441"},
      {"100 letters give 80", "t\n" + acgt100 + "\nT\n", "t", acgt100.substr(0, 80) + "T",
       codes100.substr(0, 80) + "4"},
      {"CR LF line ends", "title\r\nAC\r\n\r\nGT\r\n", "title", "ACGT", "1234"},
      {"CR LF after 79 letters", "t\r\n" + acgt100.substr(0, 79) + "\r\n", "t",
       acgt100.substr(0, 79), codes100.substr(0, 79)},
      {"CR LF title of 80", std::string(80, 'x') + "\r\nA\r\n", std::string(80, 'x'), "A", "1"},
      {"CR inside a line", "t\nA\rC\n", "t", "A\rC", "142"},
      {"CR CR LF keeps one CR", "t\nA\r\r\n", "t", "A\r", "14"},
      {"CR before the end of the file", "t\nAC\r", "t", "AC", "12"},
      {"CR LF title, no sequence", "phage\r\n", "phage", "", ""},
      {"CR title, no line feed", "phage\r", "phage", "", ""},
      {"unterminated last line", "t\nAC\nGT", "t", "ACGT", "1234"},
      {"unterminated last line after a blank", "t\nAC\n GT", "t", "ACGT", "1234"},
      {"unterminated last line of 100", "t\n" + acgt100, "t", acgt100.substr(0, 80),
       codes100.substr(0, 80)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Sequence s = read_file(c.bytes);
    expect_layout(s);
    EXPECT_EQ(s.title, padded(c.title));
    EXPECT_EQ(letters_of(s), c.letters);
    EXPECT_EQ(codes_of(s), c.codes);
  }
}

TEST(ReadSequence, MatchesPlainReaderOnRandomFiles) {
  std::mt19937 rng(20240611);
  const std::string alphabet = "ACGTACGTACGTacgtNnRrUuY  \r\t>1";
  for (int round = 0; round < 300; ++round) {
    std::string bytes;
    const int lines = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int l = 0; l < lines; ++l) {
      const int length = std::uniform_int_distribution<int>(0, 130)(rng);
      for (int i = 0; i < length; ++i) bytes += alphabet[rng() % alphabet.size()];
      if (rng() % 3 == 0) bytes += '\r';
      if (l + 1 < lines || rng() % 2 == 0) bytes += '\n';
    }
    SCOPED_TRACE(testing::Message() << "round " << round);
    const Sequence s = read_file(bytes);
    const Plain plain = plain_read(bytes);
    expect_layout(s);
    EXPECT_EQ(s.title, plain.title);
    ASSERT_EQ(letters_of(s), plain.letters);
  }
}

TEST(ReadSequence, NucleotideCodes) {
  for (int c = 0; c < 256; ++c) {
    if (c == ' ') continue;  // a blank is never a position
    EXPECT_EQ(nucleotide_code(static_cast<unsigned char>(c)),
              sequence_test::plain_code(static_cast<char>(c)))
        << "character " << c;
  }
  EXPECT_EQ(nucleotide_code('U'), 4);
  EXPECT_EQ(nucleotide_code('r'), 3);
}

TEST(ReadSequence, AppendLettersKeepsTheZeroPad) {
  Sequence s;
  expect_layout(s);
  append_letters(s, "AC G");
  append_letters(s, "");
  append_letters(s, "   ");
  append_letters(s, std::string(1000, 't') + "N");
  expect_layout(s);
  EXPECT_EQ(s.lseq, 1004);
  EXPECT_EQ(letters_of(s), "ACG" + std::string(1000, 't') + "N");
  EXPECT_EQ(s.code(1), 1);
  EXPECT_EQ(s.code(3), 3);
  EXPECT_EQ(s.code(1004), 4);
}

// A sequence that would outgrow an int32 position count is refused before
// any table grows (only the count is set here: growing the tables first would
// need gigabytes).
TEST(ReadSequence, PositionCountOverflowThrows) {
  Sequence s;
  s.lseq = std::numeric_limits<int32_t>::max() - 1;
  EXPECT_THROW(append_letters(s, " A  C "), std::length_error);
  EXPECT_EQ(s.lseq, std::numeric_limits<int32_t>::max() - 1);
}

// A file of long lines reserves tables for as many positions as it has
// bytes, but has far fewer positions: the pages mapped ahead of the reader
// stay a few MiB ahead of what it has read, not the whole reservation.
TEST(ReadSequence, LongLinesGetNoPagesForTheirWholeSize) {
  constexpr std::size_t kLine = 32 << 20;
  std::string bytes = "one long line\n";
  bytes.append(kLine, 'A');
  bytes += "\nCCGG\n";
  const TempFile file(bytes);
  bytes.clear();
  bytes.shrink_to_fit();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    open_channel(kSequenceChannel, file.path(), OpenStatus::old);
    Workers one_thread;
    const Sequence s = readseq(kSequenceChannel, one_thread);
    getrusage(RUSAGE_SELF, &after);
    const long grown_kib = s.lseq == 84 ? after.ru_maxrss - before.ru_maxrss : -1;
    if (write(pipe_fds[1], &grown_kib, sizeof grown_kib) != sizeof grown_kib) _exit(2);
    _exit(0);
  }
  close(pipe_fds[1]);
  long grown_kib = -2;
  ASSERT_EQ(read(pipe_fds[0], &grown_kib, sizeof grown_kib),
            static_cast<ssize_t>(sizeof grown_kib));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GE(grown_kib, 0) << "the sequence was not read as 84 positions";
  // Both tables fully mapped would be 64 MiB; a lead of 4 MiB each is 8.
  EXPECT_LT(grown_kib, 16 * 1024);
}

}  // namespace
}  // namespace quvel
