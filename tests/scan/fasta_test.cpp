#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "helpers.h"

namespace quvel::scan {
namespace {

using scantest::ScratchDir;

struct FastaCase {
  const char* label;
  std::string content;
  std::vector<std::pair<std::string, std::string>> records;  // name, letters
  std::string error;  // expected message part; empty when the input is valid
};

std::vector<std::pair<std::string, std::string>> read_all(const std::string& path,
                                                          const ReaderOptions& options = {}) {
  FastaReader reader(path, options);
  std::vector<std::pair<std::string, std::string>> records;
  FastaRecord record;
  while (reader.next(record)) records.emplace_back(record.name, record.letters);
  return records;
}

TEST(FastaReader, ReadsRecordsAndRejectsMalformedInput) {
  const std::vector<FastaCase> cases = {
      {"one record", ">r1 desc\nACGT\nacgu\n", {{"r1", "ACGTacgu"}}, ""},
      {"two records, no final line end", ">a\nAC\n>b x y\nGT", {{"a", "AC"}, {"b", "GT"}}, ""},
      {"name ends at a tab", ">a\tb\nA\n", {{"a", "A"}}, ""},
      {"CR LF, blanks and tabs skipped", ">a\r\nAC GT\r\n\tNN\r\n", {{"a", "ACGTNN"}}, ""},
      {"blank lines before and between",
       "\n  \n>a\n\nAC\n\n>b\nG\n\n",
       {{"a", "AC"}, {"b", "G"}},
       ""},
      {"IUPAC letters kept as read", ">a\nRYKMswbdhvNn\n", {{"a", "RYKMswbdhvNn"}}, ""},
      {"one long line",
       ">a\n" + std::string(300000, 'C') + "\n",
       {{"a", std::string(300000, 'C')}},
       ""},
      {"'>' inside a line is no header",
       ">a\nAC>G\n",
       {},
       ":2: invalid character '>' in the sequence of 'a'"},
      {"empty file", "", {}, ":1: no FASTA record in the input"},
      {"only blank lines", "\n\n \n", {}, ":4: no FASTA record in the input"},
      {"data before the first header",
       "ACGT\n>a\nAC\n",
       {},
       ":1: sequence data before the first header line"},
      {"header without a name", ">\nACGT\n", {}, ":1: header without a name"},
      {"name after a blank", "> a\nACGT\n", {}, ":1: header without a name"},
      {"record without letters", ">a\n>b\nAC\n", {}, ":1: record 'a' has no sequence"},
      {"last record without letters", ">a\nAC\n>b\n\n", {}, ":3: record 'b' has no sequence"},
      {"digit in the sequence",
       ">a\nAC\nA1C\n",
       {},
       ":3: invalid character '1' in the sequence of 'a'"},
      {"gap in the sequence", ">a\nA-C\n", {}, ":2: invalid character '-'"},
      {"NUL byte", std::string(">a\nA\0C\n", 7), {}, ":2: invalid character 0x00"},
      {"NUL in a name",
       std::string(">a\0b\nAC\n", 8),
       {},
       ":1: control character 0x00 in a record name"},
      {"control character in a name",
       ">x\nA\n>a\x01\nAC\n",
       {},
       ":3: control character 0x01 in a record name"},
      {"DEL in a name", ">a\x7f\nAC\n", {}, ":1: control character 0x7F in a record name"},
      {"control characters after the name are no part of it",
       ">a b\x01\x02\nAC\n",
       {{"a", "AC"}},
       ""},
      // Protein, and files of other kinds, named as what they are.
      {"a tenth protein-only letters is still DNA",
       ">a\nACGTNRYKMX\nACGTACGTE\n>b\nF\nACGTACGTA\n",
       {{"a", "ACGTNRYKMXACGTACGTE"}, {"b", "FACGTACGTA"}},
       ""},
      {"protein",
       ">x\nACGT\n>sp|P1| a protein\nMKVLAAGIVG\nLLLASQPAFAEEK\n",
       {},
       ":3: record 'sp|P1|' looks like protein, not DNA: 10 of its 23 letters are no nucleotide "
       "codes (E F I J L O P Q Z)"},
      {"protein with its stop",
       ">p\nMKVLAAGIVGLL*\n",
       {},
       ":1: record 'p' looks like protein, not DNA: 5 of its 13 letters so far are no nucleotide "
       "codes (E F I J L O P Q Z and '*' on line 2)"},
      {"GenBank",
       "LOCUS       NC_001416  48502 bp    DNA\n",
       {},
       ":1: a GenBank flat file, not FASTA"},
      {"EMBL", "ID   X; SV 1; linear; DNA\n", {}, ":1: an EMBL flat file, not FASTA"},
      {"FASTQ", "@read1\nACGT\n+\nIIII\n", {}, ":1: a FASTQ file, not FASTA"},
      {"SAM", "@HD\tVN:1.6\n", {}, ":1: a SAM file, not FASTA"},
      {"BAM", std::string("BAM\1\0\0\0\0", 8), {}, ":1: a BAM file, not FASTA"},
      {"CRAM", std::string("CRAM\3\0", 6), {}, ":1: a CRAM file, not FASTA"},
      {"CR-only line ends", ">a\rACGT\r>b\rAC\r", {}, ":1: lines end in carriage returns alone"},
  };
  for (const FastaCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    for (bool gzip : {false, true}) {
      SCOPED_TRACE(gzip ? "gzip" : "plain");
      const std::string path = dir.file(gzip ? "in.fa.gz" : "in.fa");
      if (gzip) {
        scantest::write_gzip(path, {c.content});
      } else {
        scantest::write_file(path, c.content);
      }
      if (c.error.empty()) {
        EXPECT_EQ(read_all(path), c.records);
      } else {
        try {
          read_all(path);
          ADD_FAILURE() << "no error";
        } catch (const ScanError& e) {
          EXPECT_NE(std::string(e.what()).find(path + c.error), std::string::npos) << e.what();
          EXPECT_EQ(e.status(), 1);
        }
      }
    }
  }
}

TEST(FastaReader, ReadsConcatenatedGzipMembersAcrossRecordBoundaries) {
  ScratchDir dir;
  const std::string path = dir.file("in.fa.gz");
  // The member boundaries fall inside a record and inside a header.
  scantest::write_gzip(path, {">first\nACG", "T\nTT\n>sec", "ond\nGG\n"});
  const std::vector<std::pair<std::string, std::string>> expected = {{"first", "ACGTTT"},
                                                                     {"second", "GG"}};
  EXPECT_EQ(read_all(path), expected);
}

// The bytes of one gzip member holding `text`.
std::string gzip_member(const std::string& text) {
  ScratchDir dir;
  scantest::write_gzip(dir.file("m.gz"), {text});
  return scantest::read_file(dir.file("m.gz"));
}

TEST(FastaReader, ReportsDamagedGzipWithItsByteOffsetAndUnopenableFiles) {
  ScratchDir dir;
  // Three members, as bgzip cuts a genome into blocks.
  const std::string m1 = gzip_member(">a\n" + std::string(5000, 'A') + "\n");
  const std::string m2 = gzip_member(">b\n" + std::string(3000, 'C') + "\n");
  const std::string m3 = gzip_member(">c\nGGGG\n");
  const std::string whole = m1 + m2 + m3;
  const std::string at2 = std::to_string(m1.size());
  struct Case {
    const char* label;
    std::string bytes;
    std::string error;
  };
  std::string corrupt = m1;
  corrupt[corrupt.size() / 2] ^= 0x55;
  corrupt[corrupt.size() / 2 + 1] ^= 0x55;
  std::string bad_magic = whole;  // the second member's header damaged
  bad_magic[m1.size() + 1] ^= 0x01;
  std::string bad_crc = whole;  // the second member's check value damaged
  bad_crc[m1.size() + m2.size() - 6] ^= 0x01;
  std::string bad_data = whole;  // the second member's deflate data damaged
  bad_data[m1.size() + 12] ^= 0x40;
  const std::vector<Case> cases = {
      {"truncated", m1.substr(0, m1.size() - 6),
       "truncated gzip data at byte " + std::to_string(m1.size() - 6) +
           " (the member from byte 0 ends early)"},
      {"corrupt", corrupt, "corrupt gzip data at byte "},
      {"second member's magic", bad_magic, "trailing data after the gzip data at byte " + at2},
      {"second member's check value", bad_crc, "in the member from byte " + at2 + ")"},
      {"second member's data", bad_data, "in the member from byte " + at2 + ")"},
      {"a member cut short", whole.substr(0, m1.size() + m2.size() / 2),
       "truncated gzip data at byte " + std::to_string(m1.size() + m2.size() / 2) +
           " (the member from byte " + at2 + " ends early)"},
      {"trailing garbage", whole + "junk\n",
       "trailing data after the gzip data at byte " + std::to_string(whole.size())},
      {"one trailing byte", whole + "x",
       "trailing data after the gzip data at byte " + std::to_string(whole.size())},
  };
  for (const ReaderOptions& reader : scantest::every_reader()) {
    SCOPED_TRACE(scantest::reader_name(reader));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      const std::string path = dir.file("bad.gz");
      scantest::write_file(path, c.bytes);
      try {
        const auto records = read_all(path, reader);
        ADD_FAILURE() << "no error, " << records.size() << " records";
      } catch (const ScanError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("cannot read '" + path + "': ", 0), 0u) << message;
        EXPECT_NE(message.find(c.error), std::string::npos) << message;
        EXPECT_EQ(e.status(), 1);
      }
    }
    // The undamaged file, and an empty member at the end (as bgzip ends a
    // file), read through.
    const std::string path = dir.file("good.gz");
    scantest::write_file(path, whole + gzip_member(""));
    EXPECT_EQ(read_all(path, reader).size(), 3u);
  }
  for (const auto& [path, reason] : std::vector<std::pair<std::string, std::string>>{
           {dir.file("missing.fa"), "cannot open"}, {dir.file(""), "Is a directory"}}) {
    try {
      FastaReader reader(path);
      ADD_FAILURE() << "opened " << path;
    } catch (const ScanError& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
}

// The bound on the letters to come covers every record still in a plain
// file (it is the bytes not yet taken), and a record read into that much
// room stays where it is: the scanner maps that room's pages ahead of the
// reading. Where there is no bound (gzip) it is 0.
TEST(FastaReader, BoundsTheLettersToComeOfAPlainFile) {
  ScratchDir dir;
  std::mt19937 rng(4);
  const std::string first =
      scantest::random_dna(rng, 1'500'000);  // past the reader's own reservation
  const std::string second = scantest::random_dna(rng, 500'000);  // room past a quarter more
  const std::string text = scantest::fasta("first", first, 70) + scantest::fasta("second", second);
  const std::string plain = dir.file("in.fa");
  scantest::write_file(plain, text);
  FastaReader reader(plain);
  const std::size_t before = reader.letters_bound();
  EXPECT_GE(before, first.size() + second.size());
  EXPECT_LE(before, text.size());
  FastaRecord record;
  record.letters.reserve(before);
  const char* const room = record.letters.data();
  ASSERT_TRUE(reader.next(record));
  EXPECT_EQ(record.letters, first);
  EXPECT_EQ(record.letters.data(), room);
  const std::size_t after = reader.letters_bound();
  EXPECT_GE(after, second.size());
  EXPECT_LT(after, before - first.size());
  ASSERT_TRUE(reader.next(record));
  EXPECT_EQ(record.letters, second);
  EXPECT_FALSE(reader.next(record));
  EXPECT_EQ(reader.letters_bound(), 0u);

  const std::string packed = dir.file("in.fa.gz");
  scantest::write_gzip(packed, {text});
  EXPECT_EQ(FastaReader(packed).letters_bound(), 0u);
}

// What a reader gave: each record (name, letters, header line) with the
// letters bound after it, which tells where the reader stands in the file;
// then the error that ended the reading, if any.
struct Reading {
  std::vector<std::tuple<std::string, std::string, int64_t, std::size_t>> records;
  std::string error;
  std::vector<bool> in_parts;  // of each record: taken by next_in_parts
  bool operator==(const Reading& other) const {
    return records == other.records && error == other.error;
  }
};

// Reads every record by next_in_parts where it takes them (threads > 0),
// otherwise by next().
Reading read_with(const std::string& path, int threads, std::size_t window) {
  Reading reading;
  try {
    FastaReader reader(path);
    Workers workers(std::max(threads, 1));
    FastaRecord record;
    for (;;) {
      RecordText text;
      if (threads > 0 && reader.next_in_parts(record, text, workers, window)) {
        EXPECT_TRUE(record.letters.empty());
        text.letters_into(record.letters);
        reading.in_parts.push_back(true);
      } else if (reader.next(record)) {
        reading.in_parts.push_back(false);
      } else {
        break;
      }
      reading.records.emplace_back(record.name, record.letters, record.header_line,
                                   reader.letters_bound());
    }
  } catch (const ScanError& e) {
    reading.error = e.what();
  }
  return reading;
}

constexpr std::size_t kWholeFile = std::size_t{1} << 30;

// Taken in parts, every record reads as next() reads it, and the reader
// goes on from there as after next(); with a window too small for a record,
// or a record short enough to end in what the reader holds already, next()
// reads it.
TEST(FastaReader, InPartsReadsWhatNextReads) {
  using scantest::FastaLayout;
  const std::vector<FastaLayout> layouts = {
      {"lines of 60", {1'200'000}},
      {"lines of 1", {400'000}, 1},
      {"lines of 61, CR LF", {1'100'000}, 61, true},
      {"lines of 80, blanks", {1'000'000}, 80, false, true},
      {"lines of 1000, CR LF and blanks", {1'300'000}, 1000, true, true},
      {"one line", {1'500'000}, 0},
      {"no final line end", {1'000'000}, 70, false, false, false},
      {"lower case and IUPAC", {1'100'000}, 60, false, false, true, "ACGTacgtRYKMSWBDHVNnUu"},
      {"a long record, short ones after", {1'200'000, 100, 1, 5'000, 300'000}, 60, false, true},
      {"two long records, a short one", {1'000'000, 1'400'000, 7}, 80, true},
      {"a short record, then a long one", {50, 1'300'000}, 60, false, false, false},
      {"a record read in rounds", {9'000'000, 20}, 60},
  };
  std::mt19937 rng(23);
  ScratchDir dir;
  for (const FastaLayout& layout : layouts) {
    SCOPED_TRACE(layout.label);
    const std::string path = dir.file("in.fa");
    const std::string text = scantest::random_fasta(rng, layout);
    scantest::write_file(path, text);
    const Reading serial = read_with(path, 0, 0);
    ASSERT_EQ(serial.records.size(), layout.lengths.size()) << serial.error;
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      const Reading whole = read_with(path, threads, kWholeFile);
      EXPECT_TRUE(whole == serial) << whole.error;
      // Records whose end is not among the bytes read already (a
      // buffer's worth) are all taken in parts.
      ASSERT_EQ(whole.in_parts.size(), layout.lengths.size());
      for (std::size_t r = 0; r < layout.lengths.size(); ++r) {
        if (layout.lengths[r] >= 300'000) {
          EXPECT_TRUE(whole.in_parts[r]) << "record " << r;
        }
      }
      // A window of half the file holds the first record of some layouts
      // only; the rest is read by next().
      const Reading half = read_with(path, threads, text.size() / 2);
      EXPECT_TRUE(half == serial) << half.error;
    }
  }
}

// Whatever next() refuses in a record, or at its end, is refused with the
// same message whether the record was offered to next_in_parts or not.
TEST(FastaReader, InPartsLeavesEveryErrorToNext) {
  std::mt19937 rng(29);
  const std::string first = scantest::fasta("first", scantest::random_dna(rng, 1'200'000));
  const std::size_t letters_from = first.find('\n') + 1;
  auto with_byte = [&](std::size_t at, char c) {
    std::string text = first;
    text.insert(letters_from + at, 1, c);
    return text + ">second\nACGT\n";
  };
  struct Case {
    const char* label;
    std::string text;
  };
  std::vector<Case> cases = {
      {"a digit in the first line", with_byte(3, '1')},
      {"a gap mid-record", with_byte(600'000, '-')},
      {"a NUL in the last part", with_byte(first.size() - letters_from - 10, '\0')},
      {"a byte past ASCII just before the end", with_byte(first.size() - letters_from - 1, '\x80')},
      {"'>' inside a line", with_byte(700'001, '>')},
      {"'>' after a blank at a line start", first + " >second\nACGT\n"},
      {"'>' after a CR", first.substr(0, first.size() - 1) + "\r>second\nAC\n"},
      {"an empty record after a long one", first + ">empty\n\n>second\nACGT\n"},
      {"an empty record at the end", first + ">empty\n"},
      {"a header without a name after a long record", first + ">\nACGT\n"},
      {"a control character in the next name", first + ">se\x01"
                                                       "cond\nACGT\n"},
      {"an error in the record after a long one", first + ">second\nAC*GT\n"},
      {"a long protein", ">prot\n" + std::string(1'300'000, 'L') + "\n>second\nACGT\n"},
  };
  // A '>' inside a line where two parts of the text meet: 2^20 bytes after
  // the header, split evenly, meet at each multiple of 2^18.
  std::string meeting = ">first\n";
  while (meeting.size() < (std::size_t{1} << 20) + 7 - 61) {
    meeting += scantest::random_dna(rng, 60) + "\n";
  }
  meeting += std::string((std::size_t{1} << 20) + 7 - 1 - meeting.size(), 'A') + "\n";
  constexpr std::size_t kQuarter = std::size_t{1} << 18;
  for (std::size_t at = kQuarter; at < 4 * kQuarter; at += kQuarter) {
    ASSERT_NE(meeting[7 + at - 1], '\n');
    meeting[7 + at] = '>';
  }
  cases.push_back({"'>' inside a line where parts meet", meeting});
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.file("bad.fa");
    scantest::write_file(path, c.text);
    const Reading serial = read_with(path, 0, 0);
    EXPECT_NE(serial.error, "");
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      const Reading parts = read_with(path, threads, kWholeFile);
      EXPECT_EQ(parts.error, serial.error);
      EXPECT_TRUE(parts == serial);
    }
  }

  // A file that changed since it was opened is next()'s to read.
  const std::string path = dir.file("grows.fa");
  scantest::write_file(path, first);
  FastaReader reader(path);
  scantest::write_file(path, first + ">second\nACGT\n");
  Workers workers(4);
  FastaRecord record;
  RecordText text;
  EXPECT_FALSE(reader.next_in_parts(record, text, workers, kWholeFile));
  EXPECT_EQ(text.length, 0);
  ASSERT_TRUE(reader.next(record));
  EXPECT_EQ(record.letters.size(), 1'200'000u);
}

}  // namespace
}  // namespace quvel::scan
