// Reading the sequence file and coding its letters.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "records/records.h"
#include "sequence/sequence.h"

namespace quvel {

namespace {

constexpr int kLineColumns = 80;
// The first two bytes of every gzip member.
constexpr std::string_view kGzipSignature = "\x1f\x8b";

constexpr std::array<uint8_t, 256> make_nucleotide_codes() {
  std::array<uint8_t, 256> codes{};
  codes.fill(4);
  codes['A'] = codes['a'] = 1;
  codes['C'] = codes['c'] = 2;
  codes['G'] = codes['g'] = codes['R'] = codes['r'] = 3;
  return codes;
}

constexpr std::array<uint8_t, 256> kNucleotideCodes = make_nucleotide_codes();

// Sixteen letters at a time, with the compiler's generic vectors: the same
// code on every target, SIMD where the machine has it.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

// The codes of 16 letters; the blank gets 4 like any other character. Folding
// in bit 5 maps exactly the two cases of a letter onto the lower one.
inline Bytes16 codes_16(Bytes16 letters) {
  const Bytes16 lower = letters | 0x20;
  const Bytes16 is_a = reinterpret_cast<Bytes16>(lower == 'a');
  const Bytes16 is_c = reinterpret_cast<Bytes16>(lower == 'c');
  const Bytes16 is_g = reinterpret_cast<Bytes16>((lower == 'g') | (lower == 'r'));
  return 4 - ((is_a & 3) | (is_c & 2) | (is_g & 1));
}

// Writes the non-blank characters of letters[0..n) and their codes to se and
// seq from index 0 and returns their count. Only [0, n) is written, but the
// slots past the count may hold stale characters and codes (a line with a
// blank is first written whole, and then a blank is written too and then
// overwritten by the next letter), so callers re-zero their pad.
std::size_t code_letters(const char* letters, std::size_t n, char* se, uint8_t* seq) {
  if (n >= 16) {
    // One pass copies and codes 16 letters at a time (the last block
    // overlaps the one before it rather than running past n) and notes any
    // blank; a line with a blank is then written again below, closing up.
    Bytes16 blanks{};
    for (std::size_t k = 0; k < n; k += 16) {
      const std::size_t at = std::min(k, n - 16);
      Bytes16 v;
      std::memcpy(&v, letters + at, sizeof v);
      blanks |= reinterpret_cast<Bytes16>(v == ' ');
      std::memcpy(se + at, &v, sizeof v);
      const Bytes16 code = codes_16(v);
      std::memcpy(seq + at, &code, sizeof code);
    }
    uint64_t halves[2];
    std::memcpy(halves, &blanks, sizeof halves);
    if ((halves[0] | halves[1]) == 0) return n;
  } else if (std::memchr(letters, ' ', n) == nullptr) {
    std::memcpy(se, letters, n);
    for (std::size_t k = 0; k < n; ++k) {
      seq[k] = kNucleotideCodes[static_cast<unsigned char>(letters[k])];
    }
    return n;
  }
  std::size_t count = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const char c = letters[k];
    se[count] = c;
    seq[count] = kNucleotideCodes[static_cast<unsigned char>(c)];
    count += c != ' ';
  }
  return count;
}

// After the last position: kSequencePad zero codes, and nothing else.
void cut_to_length(Sequence& s) {
  const std::size_t end = static_cast<std::size_t>(s.lseq) + 1;
  s.se.resize_for_overwrite(end + kSequencePad);
  s.seq.resize_for_overwrite(end + kSequencePad);
  std::memset(s.se.data() + end, 0, kSequencePad);
  std::memset(s.seq.data() + end, 0, kSequencePad);
}

// Room for `letters` more positions and the pad, unwritten: the letters are
// written over it and the pad is written at the end. Within a reservation
// the tables do not move; beyond it (a pipe) they grow geometrically, so a
// long file costs amortised constant time per letter.
void make_room(Sequence& s, std::size_t letters) {
  const std::size_t need = static_cast<std::size_t>(s.lseq) + 1 + letters + kSequencePad;
  if (s.se.size() >= need) return;
  s.se.resize_for_overwrite(need);
  s.seq.resize_for_overwrite(need);
}

// Has the kernel map the pages of reserved tables, ready for writing, on
// threads of its own a little ahead of the reader: the letters then land in
// pages that are already there instead of taking a fault every page, which
// costs about as much as the reading itself. The memory's content is not
// touched, so the tables may be written meanwhile. The threads keep at most
// kLead bytes ahead of what has been read, so that a file whose lines are
// mostly beyond column 80 does not get pages for positions it never has.
// Without the request (an older kernel) or without a thread, the tables
// only fault in as before. Should a table still move (a file that grows
// while it is read), the request for its old range maps nothing of value or
// fails, and changes no memory either way.
class Prefault {
 public:
  Prefault() = default;
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;
  ~Prefault() {
    done_.store(true);
    filled_.fetch_add(1);  // wakes a waiting thread, which then sees done_
    filled_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Tables smaller than this fault in faster than a thread starts.
  static constexpr std::size_t kWorthIt = std::size_t{1} << 20;
  static constexpr std::size_t kStep = std::size_t{1} << 20;  // mapped at a time
  static constexpr std::size_t kLead = std::size_t{4} << 20;  // ahead of the reader

  // Maps the table [data, data + size) as the reader fills it.
  void start(void* data, std::size_t size) {
#if defined(MADV_POPULATE_WRITE)
    if (size < kWorthIt) return;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<uintptr_t>(data);
    const uintptr_t from = (base + page - 1) / page * page;
    const uintptr_t to = (base + size) / page * page;
    if (to <= from) return;
    // The thread blocks every signal, which is then handled on the reading
    // thread as in a run without it.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      threads_.emplace_back([this, base, from, to, page] { map_ahead(base, from, to, page); });
    } catch (const std::exception&) {
      // No thread (or no memory for one): the pages fault in as they would
      // anyway, and the mask is restored below either way.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#else
    (void)data;
    (void)size;
#endif
  }

  // The reader has filled the first `bytes` bytes of every table.
  void filled(std::size_t bytes) {
    if (threads_.empty() || bytes < announced_ + kStep) return;
    announced_ = bytes;
    filled_.store(bytes);
    filled_.notify_all();
  }

 private:
  void map_ahead(uintptr_t base, uintptr_t at, uintptr_t to, uintptr_t page) {
#if defined(MADV_POPULATE_WRITE)
    while (at < to && !done_.load()) {
      const std::size_t filled = filled_.load();
      const uintptr_t target = std::min(to, (base + filled + kLead) / page * page);
      if (target > at) {
        const uintptr_t end = std::min(target, at + kStep);
        ::madvise(reinterpret_cast<void*>(at), end - at, MADV_POPULATE_WRITE);
        at = end;
      } else {
        filled_.wait(filled);  // until the reader moves on, or the end
      }
    }
#else
    (void)base;
    (void)at;
    (void)to;
    (void)page;
#endif
  }

  std::atomic<std::size_t> filled_{0};
  std::atomic<bool> done_{false};
  std::size_t announced_ = 0;  // the reader's side
  std::vector<std::thread> threads_;
};

// The position count must stay an int32: true when `letters` would outgrow
// it, checked before any table grows.
bool outgrows(const Sequence& s, std::string_view letters) {
  const int64_t room = std::numeric_limits<int32_t>::max() - static_cast<int64_t>(s.lseq);
  if (static_cast<int64_t>(letters.size()) <= room) return false;
  int64_t letter_count = 0;
  for (char c : letters) letter_count += c != ' ';
  return letter_count > room;
}

}  // namespace

uint8_t nucleotide_code(unsigned char c) { return kNucleotideCodes[c]; }

void append_letters(Sequence& s, std::string_view letters) {
  if (outgrows(s, letters)) throw std::length_error("too many positions for one sequence");
  make_room(s, letters.size());
  const std::size_t first = static_cast<std::size_t>(s.lseq) + 1;
  s.lseq += static_cast<int32_t>(
      code_letters(letters.data(), letters.size(), s.se.data() + first, s.seq.data() + first));
  cut_to_length(s);
}

Sequence readseq(int unit, ReadingNotes* notes) {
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
  // copies while the tables grow, and no room beyond the file's size. The
  // reserved pages are mapped beside the reading (joined before the return).
  Prefault prefault;
  if (const int64_t size = channel_file_size(unit); size > 0) {
    const int64_t positions = std::min<int64_t>(size, std::numeric_limits<int32_t>::max());
    s.se.reserve(static_cast<std::size_t>(positions) + 1 + kSequencePad);
    s.seq.reserve(static_cast<std::size_t>(positions) + 1 + kSequencePad);
    prefault.start(s.se.data(), s.se.capacity());
    prefault.start(s.seq.data(), s.seq.capacity());
  }

  // The tables keep their grown size while lines are added and are cut to
  // the sequence once, at the end.
  note.lines_past_columns = read_line_heads(unit, kLineColumns, [&](std::string_view letters) {
    if (outgrows(s, letters)) runtime_failure("sequence", Reason::own("too many positions"), unit);
    note.header_lines += !letters.empty() && letters[0] == '>';
    make_room(s, letters.size());
    prefault.filled(static_cast<std::size_t>(s.lseq) + 1);
    const std::size_t first = static_cast<std::size_t>(s.lseq) + 1;
    s.lseq += static_cast<int32_t>(code_letters(letters.data(), letters.size(),
                                                s.se.data() + first, s.seq.data() + first));
  });
  cut_to_length(s);
  return s;
}

}  // namespace quvel
