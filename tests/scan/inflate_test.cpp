#include "scan/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "helpers.h"

namespace quvel::scan {
namespace {

using scantest::ScratchDir;

// One gzip member of `text` at `level` (0 stores it), its header holding a
// file name, a comment and an extra field when `named`: every part of a
// header an inflater must step over.
std::string member(const std::string& text, int level, bool named) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header header{};
  std::string extra = "ab\x02\x00xy";
  header.name = reinterpret_cast<Bytef*>(const_cast<char*>("contigs.fa"));
  header.comment = reinterpret_cast<Bytef*>(const_cast<char*>("made here"));
  header.extra = reinterpret_cast<Bytef*>(extra.data());
  header.extra_len = static_cast<uInt>(extra.size());
  header.hcrc = 1;
  if (named) deflateSetHeader(&z, &header);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Random FASTA of a few records, lines of random length, some letters in
// lower case: text that compresses as real sequence files do.
std::string random_fasta(std::mt19937& rng, int records) {
  std::string text;
  for (int r = 0; r < records; ++r) {
    text += ">r" + std::to_string(r) + " some description\n";
    const int lines = std::uniform_int_distribution(1, 40)(rng);
    for (int l = 0; l < lines; ++l) {
      const int length = std::uniform_int_distribution(1, 120)(rng);
      for (int k = 0; k < length; ++k) text += "ACGTacgtN"[rng() % (k % 7 == 0 ? 9 : 4)];
      text += '\n';
    }
  }
  return text;
}

// A file cut into members at random places, each at a random level; where
// each member ends.
struct Members {
  std::string bytes;
  std::vector<std::size_t> ends;
};
// Some members are BGZF's, which tell their length.
Members random_members(std::mt19937& rng, const std::string& text, int most = 4) {
  Members m;
  const int count = std::uniform_int_distribution(1, most)(rng);
  std::vector<std::size_t> cuts{0, text.size()};
  for (int k = 1; k < count; ++k) cuts.push_back(rng() % (text.size() + 1));
  std::sort(cuts.begin(), cuts.end());
  for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
    const std::string piece = text.substr(cuts[k], cuts[k + 1] - cuts[k]);
    const int level = std::uniform_int_distribution(0, 9)(rng);
    m.bytes += piece.size() <= 60'000 && rng() % 3 != 0 ? scantest::bgzf_member(piece, level)
                                                        : member(piece, level, rng() % 2 == 0);
    m.ends.push_back(m.bytes.size());
  }
  return m;
}

// Each inflater reads every member of random files back to its bytes, fed
// and drained in pieces of random size, down to one byte, and tells a
// member's end exactly where its last byte is taken: the reader starts the
// next member from there.
TEST(Inflater, ReadsRandomMembersBackWhateverThePieces) {
  std::mt19937 rng(31);
  for (const InflaterKind kind : built_inflaters()) {
    SCOPED_TRACE(inflater_name(kind));
    const auto inflater = Inflater::make(kind);
    for (int round = 0; round < 40; ++round) {
      const std::string text = random_fasta(rng, std::uniform_int_distribution(0, 30)(rng));
      const Members m = random_members(rng, text);
      const std::size_t most = round % 4 == 0 ? 1 : std::size_t{1} << (rng() % 17);
      std::string out;
      std::vector<std::size_t> ends;
      std::size_t at = 0;
      bool in_member = false;
      std::string piece(most, '\0');
      for (int steps = 0; at < m.bytes.size() || in_member; ++steps) {
        ASSERT_LT(steps, 10'000'000);
        if (!in_member) {
          inflater->restart();
          in_member = true;
        }
        const std::size_t in = std::min(m.bytes.size() - at, 1 + rng() % most);
        const Inflater::Step step =
            inflater->step(reinterpret_cast<const unsigned char*>(m.bytes.data()) + at, in,
                           reinterpret_cast<unsigned char*>(piece.data()), 1 + rng() % most);
        ASSERT_NE(step.state, Inflater::State::damaged) << inflater->damage();
        ASSERT_LE(step.taken, in);
        at += step.taken;
        out.append(piece, 0, step.made);
        if (step.state == Inflater::State::member_end) {
          in_member = false;
          ends.push_back(at);
        }
        ASSERT_TRUE(at < m.bytes.size() || step.taken > 0 || step.made > 0 || !in_member)
            << "no progress at the end of the input";
      }
      EXPECT_EQ(out, text);
      EXPECT_EQ(ends, m.ends);
    }
  }
}

using Records = std::vector<std::pair<std::string, std::string>>;

// What a reader gives, or the error it stops at ("" when none).
struct Reading {
  Records records;
  std::string error;
};
Reading read_with(const std::string& path, const ReaderOptions& options) {
  Reading reading;
  try {
    FastaReader reader(path, options);
    for (FastaRecord record; reader.next(record);) {
      reading.records.emplace_back(record.name, record.letters);
    }
  } catch (const ScanError& e) {
    reading.error = e.what();
    EXPECT_EQ(e.status(), 1);
  }
  return reading;
}

// Every reader (each inflater, on the reading thread or on its own) reads
// random multi-member files as the plain text reads, fails a file cut
// anywhere but between members as truncated, with the same message, and
// never reads a damaged file to other records than its own: a flipped byte
// is found or lies where it changes nothing (a header's time stamp), and
// the inflaters agree on which.
TEST(FastaReader, EveryInflaterReadsAndRefusesGzipAlike) {
  ScratchDir dir;
  const std::string path = dir.file("in.fa.gz");
  std::mt19937 rng(7);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string text = random_fasta(rng, std::uniform_int_distribution(1, 60)(rng));
    scantest::write_file(dir.file("in.fa"), text);
    const Reading plain = read_with(dir.file("in.fa"), {});
    ASSERT_EQ(plain.error, "");
    const Members m = random_members(rng, text, 12);

    scantest::write_file(path, m.bytes);
    for (const ReaderOptions& reader : scantest::every_reader()) {
      const Reading read = read_with(path, reader);
      EXPECT_EQ(read.error, "") << scantest::reader_name(reader);
      EXPECT_EQ(read.records, plain.records) << scantest::reader_name(reader);
    }

    // Two bytes at least, to be told as gzip.
    std::size_t cut = 2 + rng() % (m.bytes.size() - 2);
    while (std::find(m.ends.begin(), m.ends.end(), cut) != m.ends.end()) --cut;
    scantest::write_file(path, m.bytes.substr(0, cut));
    std::string truncated;
    for (const ReaderOptions& reader : scantest::every_reader()) {
      SCOPED_TRACE(scantest::reader_name(reader));
      const Reading read = read_with(path, reader);
      EXPECT_NE(read.error.find("truncated gzip data at byte " + std::to_string(cut)),
                std::string::npos)
          << read.error;
      if (truncated.empty()) truncated = read.error;
      EXPECT_EQ(read.error, truncated);
    }

    for (int flip = 0; flip < 8; ++flip) {
      std::string damaged = m.bytes;
      const std::size_t at = rng() % damaged.size();
      damaged[at] = static_cast<char>(damaged[at] ^ (1 << (rng() % 8)));
      scantest::write_file(path, damaged);
      std::vector<bool> failed;
      for (const ReaderOptions& reader : scantest::every_reader()) {
        const Reading read = read_with(path, reader);
        failed.push_back(!read.error.empty());
        if (read.error.empty()) {
          EXPECT_EQ(read.records, plain.records) << "byte " << at << " flipped";
        }
      }
      EXPECT_EQ(std::count(failed.begin(), failed.end(), failed[0]),
                static_cast<std::ptrdiff_t>(failed.size()))
          << "byte " << at << " flipped";
    }
  }
}

// BGZF's members inflated side by side read as they read one by one, and a
// fault anywhere (damaged data, a wrong length in the extra field or in the
// trailer, a member of plain gzip among them, a cut, trailing bytes) is met
// as one by one meets it: the same records before it and the same message.
// The file spans many rounds of pieces.
TEST(FastaReader, BgzfSideBySideReadsAndFailsAsMemberByMember) {
  ScratchDir dir;
  const std::string path = dir.file("in.fa.gz");
  std::mt19937 rng(11);
  const std::string text = random_fasta(rng, 4'000);
  ASSERT_GT(text.size(), std::size_t{4} << 20);  // two rounds of pieces and more
  std::string bgzf;
  std::vector<std::size_t> starts;  // of each member
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = std::min(text.size() - at, 1 + rng() % 65'000);
    starts.push_back(bgzf.size());
    bgzf += scantest::bgzf_member(text.substr(at, length), 1);
    at += length;
  }
  bgzf += scantest::bgzf_member("");  // as bgzip ends a file
  auto member_at = [&](std::size_t k) { return starts[k % starts.size()]; };
  struct Case {
    std::string label;
    std::string bytes;
  };
  std::vector<Case> cases{{"whole", bgzf}};
  for (int k = 0; k < 3; ++k) {
    std::string damaged = bgzf;
    damaged[member_at(rng()) + 30] ^= 0x21;
    cases.push_back({"damaged data", damaged});
    std::string length = bgzf;  // the extra field's length
    length[member_at(rng()) + 16] ^= 0x10;
    cases.push_back({"wrong member length", length});
    std::string trailer = bgzf;  // the text length of the trailer
    const std::size_t next = member_at(1 + rng() % (starts.size() - 1));
    trailer[next - 3] ^= 0x01;
    cases.push_back({"wrong text length", trailer});
    std::string mixed = bgzf;
    const std::size_t from = member_at(rng()), to = member_at(rng());
    if (from < to) mixed.replace(from, to - from, member(bgzf.substr(0, 0), 6, true));
    cases.push_back({"plain gzip among them", mixed});
    cases.push_back({"cut", bgzf.substr(0, 1 + rng() % bgzf.size())});
  }
  cases.push_back({"trailing bytes", bgzf + "junk"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    scantest::write_file(path, c.bytes);
    for (const InflaterKind kind : built_inflaters()) {
      SCOPED_TRACE(inflater_name(kind));
      const Reading one_by_one = read_with(path, {kind, false, 1});
      const Reading side_by_side = read_with(path, {kind, true, 3});
      EXPECT_EQ(side_by_side.error, one_by_one.error);
      EXPECT_TRUE(side_by_side.records == one_by_one.records)
          << side_by_side.records.size() << " records against " << one_by_one.records.size();
      if (c.label == "whole") {
        EXPECT_EQ(one_by_one.error, "");
        EXPECT_EQ(one_by_one.records.size(), 4'000u);
      }
    }
  }
}

}  // namespace
}  // namespace quvel::scan
