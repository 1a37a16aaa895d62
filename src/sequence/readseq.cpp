// Reading the sequence file and coding its letters.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "sequence/letter_coding.h"
#include "sequence/sequence.h"

namespace quvel {

namespace {

using sequence_detail::LinesTally;
using sequence_detail::take_letters;
using sequence_detail::take_lines;

constexpr std::size_t kLineColumns = 80;
// The first two bytes of every gzip member.
constexpr std::string_view kGzipSignature = "\x1f\x8b";

// A regular file is read a window at a time: big enough that a window's
// parts keep threads busy, small enough that a file of lines far beyond
// column 80 (few positions for its size) never has much more than a window
// in memory beyond its positions.
constexpr std::size_t kWindowBytes = std::size_t{4} << 20;
// The least bytes worth a part of their own on another thread. Parts
// fault their pages in as they write them, at once on several threads;
// smaller or more parts than threads measured slower (the mapping of the
// pages is most of the reading's time, and does not go faster in more
// pieces).
constexpr std::size_t kPartBytes = std::size_t{512} << 10;

// After the last position: kSequencePad '\0', and nothing else.
void cut_to_length(Sequence& s) { size_for_positions(s, static_cast<std::size_t>(s.lseq)); }

// Room for `letters` more positions and the pad, unwritten: the letters are
// written over it and the pad is written at the end. Within a reservation
// the table does not move; beyond it (a pipe) it grows geometrically, so a
// long file costs amortised constant time per letter.
void make_room(Sequence& s, std::size_t letters) {
  const std::size_t need = static_cast<std::size_t>(s.lseq) + 1 + letters + kSequencePad;
  if (s.se.size() >= need) return;
  s.se.resize_for_overwrite(need);
}

// The position count must stay an int32: true when `letters` would outgrow
// it, checked before the table grows.
bool outgrows(const Sequence& s, std::string_view letters) {
  const int64_t room = std::numeric_limits<int32_t>::max() - static_cast<int64_t>(s.lseq);
  if (static_cast<int64_t>(letters.size()) <= room) return false;
  int64_t letter_count = 0;
  for (char c : letters) letter_count += c != ' ';
  return letter_count > room;
}

// The threads a read may use, and the caller's own work beside the reading.
struct ReadingThreads {
  Workers& workers;
  const std::function<void()>& beside;
};

int window_parts(const ReadingThreads& threads, std::size_t bytes) {
  const int count = threads.workers.threads();
  if (count <= 1) return 1;
  return static_cast<int>(
      std::clamp<std::size_t>(bytes / kPartBytes, 1, static_cast<std::size_t>(count)));
}

void run_parts(const ReadingThreads& threads, int parts, const std::function<void(int)>& part) {
  if (parts == 1) return part(0);
  if (threads.beside) return threads.workers.run(parts, part, threads.beside);
  threads.workers.run(parts, part);
}

// Has the kernel map the pages of [from, from + n) for writing at once,
// which costs far less than taking a fault on each page as it is first
// written; what the memory holds stays as it is. Without the request (an
// older kernel) the pages fault in as they are written.
void map_for_writing(void* from, std::size_t n) {
#if defined(MADV_POPULATE_WRITE)
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<uintptr_t>(from) + page - 1) / page * page;
  const auto end = (reinterpret_cast<uintptr_t>(from) + n) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)from;
  (void)n;
#endif
}

// A part of a window, as its reading found and took it: where its first
// line starts (the first line start in its bytes; kNone without one), where
// its lines end (its last line may run on into the next part's bytes), and
// what they hold: the letters of the lines in its bytes, closed up from
// `start`, and those of the line that runs on, apart.
struct WindowPart {
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::size_t start = kNone;
  std::size_t end = kNone;
  LinesTally lines;         // all its lines, the one that runs on too
  std::string run_on;       // letters of the line that runs on past the part
  bool read_whole = false;  // every byte asked for was there
};

// How far past its bytes a part looks for the end of its last line; a line
// that runs on further is left to the line reads.
constexpr std::size_t kLineReach = 4096;

// Reads part [from, to) of a window (rest bytes `taken` + from on) into
// bytes + from, and takes the lines that start in it: those that end in it
// closed up in place, within its own bytes, and the last one, which may run
// on, from a copy of its own read on from the file, since the next part's
// bytes may not be there yet (and are the next part's to write over). The
// last part leaves a last line that runs past it to the next window.
WindowPart read_part(const FileRest& rest, int64_t taken, char* bytes, std::size_t from,
                     std::size_t to, bool last, bool alone) {
  WindowPart part;
  // Alone, the part has the pages mapped at once, which is faster than
  // faulting them in one by one; several parts at once fault them in faster
  // than they would have them mapped.
  if (alone) map_for_writing(bytes + from, to - from);
  const int64_t got = rest.read(taken + static_cast<int64_t>(from), bytes + from, to - from);
  part.read_whole = got == static_cast<int64_t>(to - from);
  if (got <= 0) return part;
  to = from + static_cast<std::size_t>(got);
  char before = '\n';
  if (from > 0 && rest.read(taken + static_cast<int64_t>(from) - 1, &before, 1) != 1) return part;
  char* const begin = bytes + from;
  char* first = begin;
  if (before != '\n') {
    first = static_cast<char*>(std::memchr(begin, '\n', to - from));
    if (first == nullptr) return part;  // the part is inside one line
    ++first;
  }
  const char* last_lf =
      static_cast<const char*>(memrchr(first, '\n', static_cast<std::size_t>(bytes + to - first)));
  const char* lines_end = last_lf == nullptr ? first : last_lf + 1;
  part.start = static_cast<std::size_t>(first - bytes);
  part.end = static_cast<std::size_t>(lines_end - bytes);
  // Each line ends in a line feed that is no letter, so the letters end
  // before the last line feed, which stays for the window's check.
  part.lines = take_lines(first, lines_end, kLineColumns, first);
  // The next part begins where a line does, or this one's last line runs on.
  if (last || !part.read_whole || lines_end == bytes + to) return part;
  // The line that runs on past the part: its bytes here and what follows.
  std::string line(lines_end, static_cast<std::size_t>(bytes + to - lines_end));
  const std::size_t here = line.size();
  line.resize(here + kLineReach);
  const int64_t more = rest.read(taken + static_cast<int64_t>(to), line.data() + here, kLineReach);
  const std::size_t lf = more > 0 ? line.find('\n', here) : std::string::npos;
  if (lf == std::string::npos || lf >= here + static_cast<std::size_t>(more)) {
    part.read_whole = false;  // the lines end where that one starts
    return part;
  }
  const LinesTally run_on =
      take_lines(line.data(), line.data() + lf + 1, kLineColumns, line.data());
  line.resize(run_on.positions);
  part.run_on = std::move(line);
  part.lines.positions += run_on.positions;
  part.lines.lines_past_columns += run_on.lines_past_columns;
  part.lines.header_lines += run_on.header_lines;
  part.end = to + (lf - here) + 1;
  return part;
}

// Reads whole lines of the rest of a regular file a window at a time, in
// place: a window's bytes go into se where its first position goes, each
// part of the window takes its own lines there, on its thread, and the
// parts' letters are then moved together. Returns the bytes of the rest
// taken, which end at a line end; the line reads go on from there, with
// whatever this stopped at: the end of the file after its last line feed, a
// line longer than a part's reach, a file that changed while it was read or
// could not be read (where the line reads then meet the error themselves),
// or the end of the reservation.
int64_t read_in_windows(Sequence& s, const FileRest& rest, const ReadingThreads& threads,
                        ReadingNotes& note) {
  int64_t taken = 0;
  bool complete = true;  // every window so far was read and taken whole
  while (complete && taken < rest.size()) {
    const std::size_t out = static_cast<std::size_t>(s.lseq) + 1;
    const std::size_t window =
        static_cast<std::size_t>(std::min<int64_t>(rest.size() - taken, kWindowBytes));
    if (out + window + kSequencePad > s.se.capacity()) break;
    s.se.resize_for_overwrite(out + window + kSequencePad);
    char* const bytes = s.se.data() + out;

    // The window's bytes, read (and their pages mapped) and their lines
    // taken by parts.
    const int parts = window_parts(threads, window);
    std::vector<WindowPart> found(static_cast<std::size_t>(parts));
    const auto nominal = [&](int k) { return window * static_cast<std::size_t>(k) / parts; };
    run_parts(threads, parts, [&](int k) {
      found[k] =
          read_part(rest, taken, bytes, nominal(k), nominal(k + 1), k + 1 == parts, parts == 1);
    });
    // The parts whose lines follow on each other from the window's start,
    // their letters moved together in order (over letters already moved
    // only: the letters of the lines before a part are no more than their
    // bytes); the first part that does not follow on (a line beyond its
    // reach, bytes missing, a file that changed between reads) ends the
    // window's lines.
    std::size_t lines = 0;
    std::size_t positions = 0;
    for (const WindowPart& part : found) {
      // Each part's lines must end with a line feed in the window's bytes
      // too (the next part read them apart from the copy that took them).
      if (part.start != lines || part.end == WindowPart::kNone || part.end == lines ||
          bytes[part.end - 1] != '\n') {
        complete = false;
        break;
      }
      lines = part.end;
      const std::size_t in_place = part.lines.positions - part.run_on.size();
      if (positions != part.start) std::memmove(bytes + positions, bytes + part.start, in_place);
      std::memcpy(bytes + positions + in_place, part.run_on.data(), part.run_on.size());
      positions += part.lines.positions;
      note.lines_past_columns += part.lines.lines_past_columns;
      note.header_lines += part.lines.header_lines;
      if (!part.read_whole) {
        complete = false;
        break;
      }
    }
    if (lines == 0) break;
    s.lseq += static_cast<int32_t>(positions);
    taken += static_cast<int64_t>(lines);
    note.bytes_in_parts = taken;
  }
  return taken;
}

}  // namespace

void size_for_positions(Sequence& s, std::size_t n) {
  s.se.resize_for_overwrite(n + 1 + kSequencePad);
  s.se[0] = '\0';
  std::memset(s.se.data() + n + 1, 0, kSequencePad);
}

std::size_t copy_letters(const char* letters, std::size_t n, char* se) {
  return take_letters(letters, n, se);
}

void append_letters(Sequence& s, std::string_view letters) {
  if (outgrows(s, letters)) throw std::length_error("too many positions for one sequence");
  make_room(s, letters.size());
  const std::size_t first = static_cast<std::size_t>(s.lseq) + 1;
  s.lseq += static_cast<int32_t>(take_letters(letters.data(), letters.size(), s.se.data() + first));
  cut_to_length(s);
}

Sequence readseq(int unit, Workers& workers, ReadingNotes* notes,
                 const std::function<void()>& beside) {
  const ReadingThreads threads{workers, beside};
  static const Layout line_layout("(a)");
  // CR LF line ends count as plain line ends; a CR elsewhere is a character.
  set_strip_cr_before_lf(unit, true);

  Sequence s;
  ReadingNotes ignored;
  ReadingNotes& note = notes != nullptr ? *notes : ignored;
  note = ReadingNotes{};
  const Target title[] = {Target(s.title.data(), s.title.size())};
  if (read_record(unit, line_layout, title, true) == ReadResult::end_of_file) return s;
  note.gzip_signature = s.title.compare(0, kGzipSignature.size(), kGzipSignature) == 0;

  // A file holds at least as many bytes as positions: one reservation, no
  // copies while the table grows, and no room beyond the file's size.
  if (const int64_t size = channel_file_size(unit); size > 0) {
    const int64_t positions = std::min<int64_t>(size, std::numeric_limits<int32_t>::max());
    s.se.reserve(static_cast<std::size_t>(positions) + 1 + kSequencePad);
  }
  if (std::optional<FileRest> rest = FileRest::of(unit)) {
    rest->resume_at(read_in_windows(s, *rest, threads, note));
  }

  // The table keeps its grown size while lines are added and is cut to the
  // sequence once, at the end.
  note.lines_past_columns += read_line_heads(unit, kLineColumns, [&](std::string_view letters) {
    if (outgrows(s, letters)) runtime_failure("sequence", Reason::own("too many positions"), unit);
    note.header_lines += !letters.empty() && letters[0] == '>';
    make_room(s, letters.size());
    const std::size_t first = static_cast<std::size_t>(s.lseq) + 1;
    s.lseq +=
        static_cast<int32_t>(take_letters(letters.data(), letters.size(), s.se.data() + first));
  });
  cut_to_length(s);
  return s;
}

}  // namespace quvel
