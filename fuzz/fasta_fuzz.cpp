// quvel-scan's FASTA reader on arbitrary bytes, plain and gzip-compressed,
// then the scan of both strands and every output format on what it read.
//
// An input is six bytes of choices followed by the file:
//   0-1  where the file is split into two gzip members
//   2    low nibble: compression level (mod 10); bits 4-5: the damage
//   3-4  where the damage goes
//   5    the bits flipped, or the byte of trailing garbage
// The file is read as given and, unless it is gzip already, as one gzip
// member and as two members: all three readings must give the same records
// and end the same way (the same error, the file's name aside). Then one
// damaged copy of the compressed file is read: a cut inside a member or
// trailing garbage must be an error; flipped bits must be an error or give
// the undamaged reading (flips in header fields nobody checks, or in the
// last byte's padding bits, change nothing), never fewer records in silence.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "scan/scan.h"
#include "test_model.h"

namespace quvel::fuzz {
namespace {

using scan::FastaReader;
using scan::FastaRecord;
using scan::Format;
using scan::Prediction;
using scan::RecordResult;
using scan::ScanError;
using scan::Strand;

constexpr std::size_t kChoiceBytes = 6;

struct Choices {
  std::size_t split = 0;
  int level = 0;
  enum class Damage { flip_two, cut, garbage, flip_one } damage = Damage::flip_two;
  std::size_t where = 0;
  uint8_t bits = 1;
};

Choices parse_choices(const uint8_t* data) {
  Choices c;
  c.split = std::size_t{data[0]} << 8 | data[1];
  c.level = (data[2] & 15) % 10;
  c.damage = static_cast<Choices::Damage>((data[2] >> 4) & 3);
  c.where = std::size_t{data[3]} << 8 | data[4];
  c.bits = data[5] != 0 ? data[5] : 1;
  return c;
}

struct Reading {
  std::vector<FastaRecord> records;
  std::optional<std::string> error;  // the message, the file's name taken out

  bool same_as(const Reading& other) const {
    if (error != other.error || records.size() != other.records.size()) return false;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const FastaRecord& a = records[i];
      const FastaRecord& b = other.records[i];
      if (a.name != b.name || a.letters != b.letters || a.header_line != b.header_line)
        return false;
    }
    return true;
  }
};

std::string without_name(std::string message, const std::string& name) {
  for (std::size_t at = message.find(name); at != std::string::npos; at = message.find(name, at)) {
    message.replace(at, name.size(), "<file>");
  }
  return message;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Every record as the reader gives it, and how the reading ended.
Reading read_all(std::string_view bytes) {
  const MemFile file(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  Reading reading;
  try {
    FastaReader reader(file.path());
    for (FastaRecord record; reader.next(record);) {
      // What the reader promises of a record, whatever the input.
      QUVEL_FUZZ_CHECK(!record.name.empty() && !record.letters.empty());
      for (const unsigned char c : record.name) QUVEL_FUZZ_CHECK(c > 0x20 && c != 0x7f);
      QUVEL_FUZZ_CHECK(std::all_of(record.letters.begin(), record.letters.end(), is_letter));
      QUVEL_FUZZ_CHECK(record.header_line >= 1);
      QUVEL_FUZZ_CHECK(reading.records.empty() ||
                       record.header_line > reading.records.back().header_line);
      reading.records.push_back(record);
    }
    // The end stays the end.
    FastaRecord more;
    QUVEL_FUZZ_CHECK(!reader.next(more));
  } catch (const ScanError& error) {
    QUVEL_FUZZ_CHECK(error.status() == 1);
    const std::string message = error.what();
    // One line on standard error, whatever bytes the input holds.
    for (const unsigned char c : message) QUVEL_FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    reading.error = without_name(message, file.path());
  }
  return reading;
}

std::string gzip_member(std::string_view bytes, int level) {
  z_stream z{};
  // A small window and little memory: the reader takes any valid member.
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + 10, 2, Z_DEFAULT_STRATEGY) != Z_OK) {
    violated("deflateInit2");
  }
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) violated("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bool is_gzip(std::string_view bytes) {
  return bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b';
}

// ------------------------------------------------------------- the scan

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The lines of a formatted record, each ended by its line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  QUVEL_FUZZ_CHECK(text.empty() || text.back() == '\n');
  std::vector<std::string_view> lines = split(text, '\n');
  lines.pop_back();  // after the last line feed
  for (std::string_view line : lines) {
    for (const unsigned char c : line) QUVEL_FUZZ_CHECK(c == '\t' || (c >= 0x20 && c != 0x7f));
  }
  return lines;
}

int64_t number(std::string_view text) {
  QUVEL_FUZZ_CHECK(!text.empty() && text.size() <= 18);
  int64_t value = 0;
  bool negative = text[0] == '-';
  if (negative) text.remove_prefix(1);
  QUVEL_FUZZ_CHECK(!text.empty());
  for (const char c : text) {
    QUVEL_FUZZ_CHECK(c >= '0' && c <= '9');
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// The letters of [start, end] on the strand of a prediction.
std::string on_strand(const FastaRecord& record, Strand strand, int64_t start, int64_t end) {
  QUVEL_FUZZ_CHECK(start >= 1 && start <= end &&
                   end <= static_cast<int64_t>(record.letters.size()));
  const std::string_view forward =
      std::string_view(record.letters)
          .substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(end - start + 1));
  return strand == Strand::plus ? std::string(forward) : scan::reverse_complement(forward);
}

void check_prediction(const Model& model, const FastaRecord& record, const Prediction& p) {
  const int64_t length = static_cast<int64_t>(record.letters.size());
  QUVEL_FUZZ_CHECK(p.value >= kThreshold);
  QUVEL_FUZZ_CHECK(p.end - p.start + 1 == kWindow);
  QUVEL_FUZZ_CHECK(p.start >= 1 && p.end <= length);
  // The window runs idp - 60 .. idp + 19 on its own strand.
  QUVEL_FUZZ_CHECK(p.strand == Strand::plus ? p.position - p.start == 60
                                            : p.end - p.position == 60);
  const scan::FoundBox* boxes[2] = {&p.box10, &p.box35};
  const int32_t widths[2] = {model.lm[1], model.lm[2]};
  for (int k = 0; k < 2; ++k) {
    const scan::FoundBox& box = *boxes[k];
    QUVEL_FUZZ_CHECK(box.end - box.start + 1 == widths[k]);
    QUVEL_FUZZ_CHECK(box.start >= p.start && box.end <= p.end);
    QUVEL_FUZZ_CHECK(box.letters == on_strand(record, p.strand, box.start, box.end));
  }
  for (const scan::NearSite& site : p.sites) {
    QUVEL_FUZZ_CHECK(site.entry >= 1 && site.entry <= static_cast<int32_t>(model.sites.size()));
    QUVEL_FUZZ_CHECK(site.end - site.start + 1 == 8);
    on_strand(record, p.strand, site.start, site.end);
  }
}

// Both strands of a record, then every format: the lines and fields each
// format's readers expect, with the coordinates of the predictions.
void scan_and_format(const Model& model, const FastaRecord& record) {
  const scan::ScanSettings settings;
  RecordResult result;
  result.name = record.name;
  result.length = static_cast<int64_t>(record.letters.size());
  for (const Strand strand : {Strand::plus, Strand::minus}) {
    const std::vector<Prediction> found =
        scan::scan_strand(model, record.letters, strand, settings);
    for (std::size_t i = 0; i < found.size(); ++i) {
      const Prediction& p = found[i];
      QUVEL_FUZZ_CHECK(p.strand == strand && p.rank == static_cast<int32_t>(i) + 1);
      check_prediction(model, record, p);
      for (std::size_t j = 0; j < i; ++j) {
        QUVEL_FUZZ_CHECK(!(p.value > found[j].value));
        QUVEL_FUZZ_CHECK(std::abs(p.position - found[j].position) >= settings.min_distance);
      }
    }
    result.predictions.insert(result.predictions.end(), found.begin(), found.end());
  }
  // The rates come from a search of random sequence, left out here: any
  // rate must format, so each prediction gets one of its own.
  for (Prediction& p : result.predictions) {
    p.fp_per_10kb = std::ldexp(static_cast<double>(p.value), p.rank % 24 - 12);
  }
  scan::sort_for_output(result.predictions);
  const std::vector<Prediction>& predictions = result.predictions;
  for (std::size_t i = 1; i < predictions.size(); ++i) {
    QUVEL_FUZZ_CHECK(predictions[i - 1].start <= predictions[i].start);
  }

  std::size_t sites = 0;
  for (const Prediction& p : predictions) sites += p.sites.size();

  // A command line holding the name, as a header shows it: one line still.
  scan::RunInfo run;
  run.command_line = scan::shown_command_line({"quvel-scan", record.name, "x y"});
  run.model_dir = "model";
  run.settings = settings;

  for (const Format format : {Format::gff3, Format::bed, Format::bed12, Format::tsv, Format::tss}) {
    const std::string text = scan::format_record(format, result);
    const std::vector<std::string_view> lines = lines_of(text);
    const std::string header = scan::format_header(format, run);
    lines_of(header);
    if (format == Format::gff3) {
      // The record's two header lines (its sequence-region and region), then
      // per promoter its line, its boxes, its start and its sites.
      QUVEL_FUZZ_CHECK(lines.size() == 2 + 4 * predictions.size() + sites);
      const std::vector<std::string_view> region = split(lines[0], ' ');
      QUVEL_FUZZ_CHECK(region.size() == 4 && region[0] == "##sequence-region");
      QUVEL_FUZZ_CHECK(region[1] == scan::gff3_escape_seqid(record.name));
      QUVEL_FUZZ_CHECK(number(region[3]) == result.length);
      const std::vector<std::string_view> whole = split(lines[1], '\t');
      QUVEL_FUZZ_CHECK(whole.size() == 9 && whole[2] == "region" &&
                       number(whole[4]) == result.length);
      std::size_t line = 2;
      for (const Prediction& p : predictions) {
        for (std::size_t k = 0; k < 4 + p.sites.size(); ++k, ++line) {
          const std::vector<std::string_view> fields = split(lines[line], '\t');
          QUVEL_FUZZ_CHECK(fields.size() == 9);
          QUVEL_FUZZ_CHECK(fields[0] == region[1]);
          const int64_t start = number(fields[3]);
          const int64_t end = number(fields[4]);
          QUVEL_FUZZ_CHECK(1 <= start && start <= end && end <= result.length);
          QUVEL_FUZZ_CHECK(fields[6] == (p.strand == Strand::plus ? "+" : "-"));
          // Attribute values are escaped: no bare separator inside one.
          for (std::string_view attribute : split(fields[8], ';')) {
            QUVEL_FUZZ_CHECK(std::count(attribute.begin(), attribute.end(), '=') == 1);
          }
        }
        const std::vector<std::string_view> promoter =
            split(lines[line - 4 - p.sites.size()], '\t');
        QUVEL_FUZZ_CHECK(number(promoter[3]) == p.start && number(promoter[4]) == p.end);
      }
    } else if (format == Format::bed || format == Format::bed12) {
      const bool twelve = format == Format::bed12;
      QUVEL_FUZZ_CHECK(lines.size() == predictions.size());
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string_view> fields = split(lines[i], '\t');
        QUVEL_FUZZ_CHECK(fields.size() == (twelve ? 12u : 6u));
        QUVEL_FUZZ_CHECK(fields[0] == record.name);
        const int64_t start = number(fields[1]);
        const int64_t end = number(fields[2]);
        QUVEL_FUZZ_CHECK(0 <= start && start < end && end <= result.length);
        QUVEL_FUZZ_CHECK(number(fields[4]) >= 0 && number(fields[4]) <= 1000);
        if (!twelve) {
          QUVEL_FUZZ_CHECK(start == predictions[i].start - 1 && end == predictions[i].end);
          continue;
        }
        // Two blocks, in order, the first at chromStart, the last ending at
        // chromEnd.
        QUVEL_FUZZ_CHECK(fields[6] == fields[1] && fields[7] == fields[2] && fields[9] == "2");
        const std::vector<std::string_view> sizes = split(fields[10], ',');
        const std::vector<std::string_view> starts = split(fields[11], ',');
        QUVEL_FUZZ_CHECK(sizes.size() == 3 && sizes[2].empty() && starts.size() == 3 &&
                         starts[2].empty());
        QUVEL_FUZZ_CHECK(number(starts[0]) == 0 && number(starts[0]) <= number(starts[1]));
        QUVEL_FUZZ_CHECK(number(sizes[0]) > 0 && number(sizes[1]) > 0);
        QUVEL_FUZZ_CHECK(std::max(number(starts[0]) + number(sizes[0]),
                                  number(starts[1]) + number(sizes[1])) == end - start);
      }
    } else if (format == Format::tss) {
      QUVEL_FUZZ_CHECK(lines.size() == predictions.size());
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string_view> fields = split(lines[i], '\t');
        QUVEL_FUZZ_CHECK(fields.size() == 6 && fields[0] == record.name);
        QUVEL_FUZZ_CHECK(number(fields[1]) == predictions[i].position - 1);
        QUVEL_FUZZ_CHECK(number(fields[2]) == predictions[i].position);
        QUVEL_FUZZ_CHECK(number(fields[4]) >= 0 && number(fields[4]) <= 1000);
        QUVEL_FUZZ_CHECK(fields[5] == (predictions[i].strand == Strand::plus ? "+" : "-"));
      }
    } else {
      QUVEL_FUZZ_CHECK(lines.size() == predictions.size());
      const std::size_t columns = split(header, '\t').size();
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string_view> fields = split(lines[i], '\t');
        QUVEL_FUZZ_CHECK(fields.size() == columns);
        QUVEL_FUZZ_CHECK(fields[0] == record.name);
        QUVEL_FUZZ_CHECK(number(fields[2]) == predictions[i].position);
        // The sites come last.
        const std::size_t listed = fields.back() == "." ? 0 : split(fields.back(), ',').size();
        QUVEL_FUZZ_CHECK(listed == predictions[i].sites.size());
      }
    }
  }
}

}  // namespace
}  // namespace quvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace quvel;
  using namespace quvel::fuzz;
  const Model& model = test_model();
  if (size < kChoiceBytes) return 0;
  const Choices choices = parse_choices(data);
  const std::string_view file(reinterpret_cast<const char*>(data) + kChoiceBytes,
                              size - kChoiceBytes);
  const DescriptorCheck descriptors;

  const Reading plain = read_all(file);
  if (!is_gzip(file)) {
    const std::size_t cut = choices.split % (file.size() + 1);
    const std::string one = gzip_member(file, choices.level);
    const std::string first = gzip_member(file.substr(0, cut), choices.level);
    const std::string two = first + gzip_member(file.substr(cut), choices.level);
    QUVEL_FUZZ_CHECK(read_all(one).same_as(plain));
    QUVEL_FUZZ_CHECK(read_all(two).same_as(plain));

    std::string damaged = choices.damage == Choices::Damage::flip_one ? one : two;
    bool must_fail = true;
    switch (choices.damage) {
      case Choices::Damage::flip_one:
      case Choices::Damage::flip_two:
        damaged[choices.where % damaged.size()] ^= static_cast<char>(choices.bits);
        must_fail = false;
        break;
      case Choices::Damage::cut: {
        // Strictly inside a member: a cut between members leaves a valid
        // file of fewer records.
        std::size_t keep = 1 + choices.where % (damaged.size() - 1);
        if (keep == first.size()) ++keep;
        damaged.resize(keep);
        break;
      }
      case Choices::Damage::garbage:
        damaged.append(1 + choices.where % 8, static_cast<char>(choices.bits));
        break;
    }
    const Reading seen = read_all(damaged);
    QUVEL_FUZZ_CHECK(seen.error.has_value() || (!must_fail && seen.same_as(plain)));
  }
  descriptors.verify();

  for (const FastaRecord& record : plain.records) scan_and_format(model, record);
  return 0;
}
