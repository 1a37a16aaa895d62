// Reading the sequence file and coding its letters.
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "records/records.h"
#include "sequence/sequence.h"

namespace quvel {

namespace {

constexpr int kLineColumns = 80;

constexpr std::array<uint8_t, 256> make_nucleotide_codes() {
  std::array<uint8_t, 256> codes{};
  codes.fill(4);
  codes['A'] = codes['a'] = 1;
  codes['C'] = codes['c'] = 2;
  codes['G'] = codes['g'] = codes['R'] = codes['r'] = 3;
  return codes;
}

constexpr std::array<uint8_t, 256> kNucleotideCodes = make_nucleotide_codes();

// Appends the non-blank letters as positions lseq + 1, ..., keeping the
// kSequencePad zero codes after the last one. The position count must stay an
// int32, so a sequence that would outgrow it stops the run for `unit`.
void append_positions(Sequence& s, std::string_view letters, int unit) {
  const int64_t first = static_cast<int64_t>(s.lseq) + 1;
  const int64_t room = std::numeric_limits<int32_t>::max() - static_cast<int64_t>(s.lseq);
  if (static_cast<int64_t>(letters.size()) > room) {
    int64_t letter_count = 0;
    for (char c : letters) letter_count += c != ' ';
    if (letter_count > room) runtime_failure("sequence", Reason::own("too many positions"), unit);
  }

  // Grow to hold every character as a position; the resize adds zeros, so
  // whatever the blanks leave unused is already the pad. Both containers grow
  // geometrically, so a long file costs amortised constant time per letter.
  const std::size_t grown = static_cast<std::size_t>(first + letters.size() + kSequencePad);
  if (s.se.size() < grown) {
    s.se.resize(grown, '\0');
    s.seq.resize(grown, 0);
  }
  char* se = s.se.data() + first;
  uint8_t* seq = s.seq.data() + first;
  std::size_t n = 0;
  for (char c : letters) {
    if (c == ' ') continue;
    se[n] = c;
    seq[n] = kNucleotideCodes[static_cast<unsigned char>(c)];
    ++n;
  }
  s.lseq += static_cast<int32_t>(n);
  const std::size_t kept = static_cast<std::size_t>(s.lseq) + 1 + kSequencePad;
  s.se.resize(kept);
  s.seq.resize(kept);
}

}  // namespace

uint8_t nucleotide_code(unsigned char c) { return kNucleotideCodes[c]; }

void append_letters(Sequence& s, std::string_view letters) {
  append_positions(s, letters, kSequenceChannel);
}

Sequence readseq(int unit) {
  static const Layout line_layout("(a)");
  // CR LF line ends count as plain line ends; a CR elsewhere is a character.
  set_strip_cr_before_lf(unit, true);

  Sequence s;
  const Target title[] = {Target(s.title.data(), s.title.size())};
  if (read_record(unit, line_layout, title, true) == ReadResult::end_of_file) return s;

  char line[kLineColumns];
  const Target target[] = {Target(line, sizeof line)};
  for (;;) {
    std::memset(line, ' ', sizeof line);
    // An unterminated last line comes back as ok (only the next read meets
    // the end of the file), so it counts like any other line.
    if (read_record(unit, line_layout, target, true) == ReadResult::end_of_file) break;
    append_positions(s, std::string_view(line, sizeof line), unit);
  }
  return s;
}

}  // namespace quvel
