// Maps of transcription starts: a BED6 file of starts read against the
// genome it is mapped on, the starts of each record and strand, and the
// rule that splits a record into two halves for training and testing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quvel {

// One record of a genome: its name (the header up to the first white space)
// and its letters, upper-cased, as read.
struct GenomeRecord {
  std::string name;
  std::string letters;
};

// Every record of a FASTA or multi-FASTA file, plain or gzip-compressed.
// Throws std::runtime_error naming the file (and line) on bad input.
std::vector<GenomeRecord> read_genome(const std::string& path);

// Whether a record name of a map names a genome record: equal, or equal once
// a version suffix (a '.' and digits at the end) is dropped from one of them
// (NC_011916 names NC_011916.1; NC_000913.2 does not name NC_000913.3).
bool same_record_name(std::string_view map_name, std::string_view record_name);

// The starts of one record: 1-based positions on the forward strand,
// ascending, each listed once. A start on the minus strand is the position
// of its first transcribed letter, read on the forward strand.
struct RecordStarts {
  std::vector<int64_t> plus;
  std::vector<int64_t> minus;
};

struct TssMap {
  std::vector<RecordStarts> records;  // one per genome record, in its order
  int64_t lines = 0;                  // start lines read
  int64_t duplicates = 0;             // lines repeating a start already read
  int64_t starts() const;             // distinct starts
};

// Reads a BED6 map of starts against the genome's records. A line holds at
// least six tab-separated columns: record, start, end, name, score, strand;
// the start of transcription is the one letter start..end (0-based, end
// exclusive), so its 1-based position is the BED end, on the strand of
// column 6 (+ or -). Blank lines and lines starting with '#', "track" or
// "browser" are skipped. A start listed twice counts once. Errors
// (std::runtime_error, "FILE line N: ...") for a line with fewer than six
// columns, a coordinate that is not a whole number, an interval that is not
// one letter, a start past the end of its record, a record the genome does
// not hold, a strand other than + or -, and a map without any start.
TssMap read_tss_map(const std::string& path, const std::vector<GenomeRecord>& genome);

// The half of every record that training or testing keeps.
enum class Half { whole, first, second };

// Parses "first" or "second"; throws std::invalid_argument otherwise.
Half parse_half(std::string_view text);

// The last position (1-based) of a record's first half: floor(length / 2).
inline int64_t first_half_end(int64_t length) { return length / 2; }

// Whether a 1-based position of a record of `length` letters lies in the
// half: the first half holds 1 .. floor(length / 2), the second the rest.
inline bool in_half(int64_t position, int64_t length, Half half) {
  if (half == Half::whole) return true;
  const bool first = position <= first_half_end(length);
  return half == Half::first ? first : !first;
}

// Whether the positions from..to (1-based, inclusive) lie wholly in the half.
inline bool span_in_half(int64_t from, int64_t to, int64_t length, Half half) {
  return from >= 1 && to <= length && in_half(from, length, half) && in_half(to, length, half);
}

}  // namespace quvel
