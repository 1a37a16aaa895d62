#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "scan/inflate.h"
#include "scan/scan.h"
#include "sequence/alphabet.h"

namespace quvel::scan {

namespace {

// Both buffers are left unfilled: only the bytes read into them are used.
constexpr std::size_t kBufferSize = 1 << 18;
constexpr std::size_t kFirstRead = 1 << 14;
constexpr unsigned char kGzipMagic[2] = {0x1f, 0x8b};
// Text inflated ahead of the reader on a thread of its own: this many
// buffers of kBufferSize, enough to ride out a pause of either side.
constexpr std::size_t kBuffersAhead = 8;
// gzip bytes read at a time; a round of members inflated side by side
// (BGZF) lies within them.
constexpr std::size_t kRawBytes = std::size_t{2} << 20;
constexpr std::size_t kReserveAfter = 1 << 20;  // letters of a record read before reserving
// Fewer bytes than this per part of a record's text cost more in handing
// them out than they save.
constexpr int64_t kMinBytesPerPart = 1 << 18;
constexpr int64_t kFirstRoundBytes = int64_t{8} << 20;

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool is_letter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Branch-free over the span, so that the compiler can take many bytes at once.
bool all_letters(const unsigned char* from, const unsigned char* to) {
  unsigned char outside = 0;
  for (const unsigned char* p = from; p < to; ++p) {
    outside |= static_cast<unsigned char>(static_cast<unsigned char>((*p | 0x20) - 'a') >= 26);
  }
  return outside == 0;
}

// The end of the run of letters from `from` (before `last`): a line that is
// all letters is checked in one go; anything else goes letter by letter.
const unsigned char* letter_run_end(const unsigned char* from, const unsigned char* last) {
  const void* line_end = std::memchr(from, '\n', static_cast<std::size_t>(last - from));
  const unsigned char* run =
      line_end != nullptr ? static_cast<const unsigned char*>(line_end) : last;
  if (all_letters(from, run)) return run;
  run = from;
  while (run < last && is_letter(*run)) ++run;
  return run;
}

// A byte of a record's text outside a run of letters: a line feed, other
// white space, a '>' that starts a line (the next record's header) or a
// byte the reader refuses; `line_start` follows the bytes.
enum class ByteKind { line_end, space, header, other };
ByteKind kind_between_letters(int c, bool& line_start) {
  if (c == '\n') {
    line_start = true;
    return ByteKind::line_end;
  }
  if (c == '>' && line_start) return ByteKind::header;
  if (is_space(c)) {
    line_start = false;
    return ByteKind::space;
  }
  return ByteKind::other;
}

bool is_control(int c) { return c < 0x20 || c == 0x7f; }

// The protein-only letters of a run of letters.
int64_t protein_letters(const unsigned char* from, const unsigned char* to) {
  return count_alphabet(from, to).protein_only;
}
int64_t protein_letters(std::string_view letters) {
  const auto* from = reinterpret_cast<const unsigned char*>(letters.data());
  return protein_letters(from, from + letters.size());
}

// What a file that is not FASTA is, from its first bytes, for the message
// that refuses it; empty when it is none of those.
std::string kind_of_text(std::string_view head) {
  auto starts = [&](std::string_view with) { return head.substr(0, with.size()) == with; };
  if (starts("LOCUS ")) return "a GenBank flat file";
  if (starts("ID   ")) return "an EMBL flat file";
  if (starts(std::string_view("BAM\1", 4))) return "a BAM file";
  if (starts("CRAM")) return "a CRAM file";
  if (starts("@HD\t") || starts("@SQ\t")) return "a SAM file";
  if (starts("@")) return "a FASTQ file";
  return "";
}

// A member that says its own length, as BGZF's do (its extra field's BC
// subfield): that length and the length of its text (the trailer's), or
// {0, 0} when `bytes` start no such member or do not hold it whole.
struct SizedMember {
  std::size_t bytes = 0;
  std::size_t text = 0;
};
SizedMember sized_member(std::string_view bytes) {
  constexpr std::size_t kHeader = 12;  // the fixed part and the extra field's length
  constexpr std::size_t kTrailer = 8;
  constexpr unsigned char kExtraFlag = 4;
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  auto two = [&](std::size_t at) { return std::size_t{byte(at)} | std::size_t{byte(at + 1)} << 8; };
  if (bytes.size() < kHeader || byte(0) != kGzipMagic[0] || byte(1) != kGzipMagic[1] ||
      byte(2) != 8 || (byte(3) & kExtraFlag) == 0) {
    return {};
  }
  const std::size_t extra_end = kHeader + two(10);
  for (std::size_t at = kHeader; at + 4 <= extra_end && at + 4 <= bytes.size();
       at += 4 + two(at + 2)) {
    if (bytes[at] != 'B' || bytes[at + 1] != 'C' || two(at + 2) != 2) continue;
    if (at + 6 > bytes.size()) return {};
    const std::size_t length = two(at + 4) + 1;
    if (length < extra_end + kTrailer || length > bytes.size()) return {};
    const std::size_t text = two(length - 4) | two(length - 2) << 16;
    return {length, text};
  }
  return {};
}

}  // namespace

std::string shown_char(int c) {
  char text[16];
  if (c > 0x20 && c < 0x7f) {
    std::snprintf(text, sizeof text, "'%c'", c);
  } else {
    std::snprintf(text, sizeof text, "0x%02X", c);
  }
  return text;
}

std::string printable(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_control(byte)) {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 15];
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

// The text of a gzip file, inflated member by member. Members are walked
// here rather than by gzread, which takes whatever follows a member that
// does not begin with the gzip magic for harmless trailing bytes and stops
// there: a damaged member header would end the input in silence.
class FastaReader::Gzip {
 public:
  // `head` is what was read of the file already, from its first byte.
  Gzip(int fd, std::string display, InflaterKind kind, const unsigned char* head,
       std::size_t head_size)
      : fd_(fd),
        display_(std::move(display)),
        kind_(kind),
        inflater_(Inflater::make(kind)),
        raw_(new unsigned char[kRawBytes]),
        raw_end_(head_size) {
    std::memcpy(raw_.get(), head, head_size);
  }
  ~Gzip() { close(fd_); }
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  // Up to `size` bytes of the text into `out`, at least one but at the end
  // of the last member (0).
  std::size_t read(unsigned char* out, std::size_t size) {
    for (;;) {
      if (!in_member_) {
        if (!raw_available(1)) return 0;  // the end of the file after a whole member
        const int64_t at = raw_at();
        if (!raw_available(2) || std::memcmp(raw_.get() + raw_pos_, kGzipMagic, 2) != 0) {
          fail_at_byte(at, "trailing data after the gzip data");
        }
        inflater_->restart();
        in_member_ = true;
        member_start_ = at;
      }
      // At the file's end the inflater may still hold some of the member.
      const bool more = raw_available(1);
      const Inflater::Step step =
          inflater_->step(raw_.get() + raw_pos_, raw_end_ - raw_pos_, out, size);
      raw_pos_ += step.taken;
      if (step.state == Inflater::State::member_end) in_member_ = false;
      if (step.state == Inflater::State::damaged) {
        fail_at_byte(
            raw_at(), "corrupt gzip data",
            inflater_->damage() + ", in the member from byte " + std::to_string(member_start_));
      }
      if (step.made > 0) return step.made;
      if (!more && step.taken == 0 && in_member_) {
        fail_at_byte(raw_at(), "truncated gzip data",
                     "the member from byte " + std::to_string(member_start_) + " ends early");
      }
    }
  }

  InflaterKind kind() const { return kind_; }

  // Between members, the raw bytes from the next member's first on, at
  // least `count` of them where the file holds that many (and the buffer,
  // kRawBytes); empty in a member.
  std::string_view between_members(std::size_t count) {
    if (in_member_) return {};
    raw_available(std::min(count, kRawBytes));
    return {reinterpret_cast<const char*>(raw_.get() + raw_pos_), raw_end_ - raw_pos_};
  }
  // Steps over whole members, inflated elsewhere: `count` bytes of those
  // between_members() showed.
  void skip_members(std::size_t count) { raw_pos_ += count; }

 private:
  int64_t raw_at() const { return raw_offset_ + static_cast<int64_t>(raw_pos_); }

  // Reads on until `count` raw bytes wait, keeping those not yet used.
  bool raw_available(std::size_t count) {
    if (raw_end_ - raw_pos_ >= count) return true;
    std::memmove(raw_.get(), raw_.get() + raw_pos_, raw_end_ - raw_pos_);
    raw_offset_ += static_cast<int64_t>(raw_pos_);
    raw_end_ -= raw_pos_;
    raw_pos_ = 0;
    while (raw_end_ < count && !raw_eof_) {
      const ssize_t got = ::read(fd_, raw_.get() + raw_end_, kRawBytes - raw_end_);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw ScanError("cannot read '" + display_ + "': " + std::strerror(errno));
      }
      if (got == 0) raw_eof_ = true;
      raw_end_ += static_cast<std::size_t>(got);
    }
    return raw_end_ >= count;
  }

  [[noreturn]] void fail_at_byte(int64_t offset, const std::string& what,
                                 const std::string& detail = "") const {
    throw ScanError("cannot read '" + display_ + "': " + what + " at byte " +
                    std::to_string(offset) + (detail.empty() ? "" : " (" + detail + ")"));
  }

  const int fd_;  // its own copy of the file's descriptor
  const std::string display_;
  const InflaterKind kind_;
  std::unique_ptr<Inflater> inflater_;
  std::unique_ptr<unsigned char[]> raw_;  // bytes as read from the file
  std::size_t raw_pos_ = 0;
  std::size_t raw_end_ = 0;
  int64_t raw_offset_ = 0;  // the file's offset of raw_[0]
  bool raw_eof_ = false;
  bool in_member_ = false;
  int64_t member_start_ = 0;
};

// A Gzip inflated on a thread of its own, kBuffersAhead buffers ahead of
// the reader, which takes them in order; a failure is met where it lies in
// the text, after every byte before it, as when the reader inflates itself.
// Members that say their own length (BGZF) are inflated side by side on
// `threads` threads, a round of pieces at a time; at anything else, and at
// any fault, the inflating goes on member by member from the first member
// of the piece in question, which then fails as it would have.
// The thread holds what it uses: a reader that stops early leaves it to end
// as soon as it notices (a read from a pipe may hold it up until then).
class FastaReader::GzipAhead {
 public:
  GzipAhead(std::unique_ptr<Gzip> gzip, int threads) : shared_(std::make_shared<Shared>()) {
    shared_->gzip = std::move(gzip);
    shared_->threads = std::max(threads, 1);
    const std::size_t buffers = kBuffersAhead * (shared_->threads > 1 ? 2 : 1);
    for (std::size_t k = 0; k < buffers; ++k) {
      shared_->spare.emplace_back(new unsigned char[kBufferSize]);
    }
    std::thread([shared = shared_] { inflate_all(*shared); }).detach();
  }
  ~GzipAhead() {
    const std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    shared_->changed.notify_all();
  }
  GzipAhead(const GzipAhead&) = delete;
  GzipAhead& operator=(const GzipAhead&) = delete;

  // The next piece of the text in place of `buffer` (handed back to be
  // filled again); 0 at the end. Throws what the inflating met there.
  std::size_t next(std::unique_ptr<unsigned char[]>& buffer) {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return !shared_->ready.empty(); });
    Piece piece = std::move(shared_->ready.front());
    shared_->ready.pop_front();
    if (piece.failure) std::rethrow_exception(piece.failure);
    if (piece.size == 0) return 0;
    shared_->spare.push_back(std::move(buffer));
    buffer = std::move(piece.bytes);
    shared_->changed.notify_all();
    return piece.size;
  }

 private:
  struct Piece {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0;  // 0 at the end or at a failure
    std::exception_ptr failure;
  };
  struct Shared {
    std::unique_ptr<Gzip> gzip;
    int threads = 1;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Piece> ready;
    std::vector<std::unique_ptr<unsigned char[]>> spare;
    bool stopped = false;
  };

  // A buffer to fill, or null once the reader has stopped.
  static std::unique_ptr<unsigned char[]> take_spare(Shared& shared) {
    std::unique_lock lock(shared.mutex);
    shared.changed.wait(lock, [&] { return shared.stopped || !shared.spare.empty(); });
    if (shared.stopped) return nullptr;
    std::unique_ptr<unsigned char[]> bytes = std::move(shared.spare.back());
    shared.spare.pop_back();
    return bytes;
  }

  static void hand_over(Shared& shared, Piece piece) {
    const std::lock_guard lock(shared.mutex);
    shared.ready.push_back(std::move(piece));
    shared.changed.notify_all();
  }

  static void inflate_all(Shared& shared) {
    if (shared.threads > 1) {
      Workers workers(shared.threads);
      std::vector<std::unique_ptr<Inflater>> inflaters(kBuffersAhead);
      for (auto& inflater : inflaters) inflater = Inflater::make(shared.gzip->kind());
      try {
        while (inflate_round(shared, workers, inflaters)) {
        }
      } catch (...) {  // a failed read: after every piece before it
        Piece piece;
        piece.failure = std::current_exception();
        hand_over(shared, std::move(piece));
        return;
      }
    }
    for (;;) {
      Piece piece;
      piece.bytes = take_spare(shared);
      if (!piece.bytes) return;
      try {
        piece.size = shared.gzip->read(piece.bytes.get(), kBufferSize);
      } catch (...) {
        piece.failure = std::current_exception();
      }
      const bool last = piece.size == 0;
      hand_over(shared, std::move(piece));
      if (last) return;
    }
  }

  // One round of pieces of whole members that say their length, each piece
  // as many as fit a buffer, inflated side by side; false when the rest is
  // left to the member by member inflating (at the end of the file too).
  static bool inflate_round(Shared& shared, Workers& workers,
                            std::vector<std::unique_ptr<Inflater>>& inflaters) {
    struct Part {
      std::size_t from = 0;  // the offset of its first member in `raw`
      std::size_t to = 0;    // and of the byte after its last
      std::vector<SizedMember> members;
      std::size_t text = 0;
      Piece piece;
      bool whole = false;
    };
    const std::string_view raw = shared.gzip->between_members(kRawBytes);
    std::vector<Part> parts;
    for (std::size_t at = 0; parts.size() <= inflaters.size();) {
      const SizedMember member = sized_member(raw.substr(at));
      if (member.bytes == 0 || member.text > kBufferSize) break;
      if (parts.empty() || parts.back().text + member.text > kBufferSize) {
        if (parts.size() == inflaters.size()) break;
        parts.emplace_back();
        parts.back().from = at;
      }
      parts.back().members.push_back(member);
      parts.back().text += member.text;
      at += member.bytes;
      parts.back().to = at;
    }
    if (parts.empty()) return false;
    for (Part& part : parts) {
      part.piece.bytes = take_spare(shared);
      if (!part.piece.bytes) return false;
    }
    workers.run(static_cast<int>(parts.size()), [&](int k) {
      Inflater& inflater = *inflaters[static_cast<std::size_t>(k)];
      Part& part = parts[static_cast<std::size_t>(k)];
      const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data()) + part.from;
      for (const SizedMember& member : part.members) {
        inflater.restart();
        const Inflater::Step step = inflater.step(
            bytes, member.bytes, part.piece.bytes.get() + part.piece.size, member.text);
        if (step.state != Inflater::State::member_end || step.taken != member.bytes ||
            step.made != member.text) {
          return;
        }
        bytes += member.bytes;
        part.piece.size += member.text;
      }
      part.whole = true;
    });
    // The pieces in order up to the first that is not whole, which is
    // inflated again member by member, to fail or go on as that would.
    std::size_t taken = 0;
    bool all = true;
    for (Part& part : parts) {
      all = all && part.whole;
      if (all) taken = part.to;
      if (all && part.piece.size > 0) {
        hand_over(shared, std::move(part.piece));
      } else {
        const std::lock_guard lock(shared.mutex);
        shared.spare.push_back(std::move(part.piece.bytes));
      }
    }
    shared.gzip->skip_members(taken);
    return all;
  }

  std::shared_ptr<Shared> shared_;
};

FastaReader::FastaReader(const std::string& path, const ReaderOptions& options)
    : display_(path == "-" ? "standard input" : path),
      raw_(new unsigned char[kBufferSize]),
      buffer_(new unsigned char[kBufferSize]) {
  if (path == "-") {
    fd_ = dup(STDIN_FILENO);
    if (fd_ < 0) {
      throw ScanError("cannot read standard input: " + std::string(std::strerror(errno)));
    }
  } else {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      throw ScanError("cannot open '" + path + "': " + std::strerror(errno));
    }
    struct stat status {};
    if (fstat(fd_, &status) == 0 && S_ISDIR(status.st_mode)) {
      close(fd_);
      throw ScanError("cannot read '" + path + "': " + std::strerror(EISDIR));
    }
    if (S_ISREG(status.st_mode)) file_size_ = status.st_size;
  }
  try {
    // gzip is told from plain text by its first two bytes. The first read
    // is short: a record read in parts reads its own text, and of the
    // buffers only the pages its header needs are touched.
    if (raw_available(2, kFirstRead) && std::memcmp(raw_.get() + raw_pos_, kGzipMagic, 2) == 0) {
      auto gzip = std::make_unique<Gzip>(fd_, display_, options.inflater, raw_.get() + raw_pos_,
                                         raw_end_ - raw_pos_);
      fd_ = -1;  // the inflating's now
      raw_pos_ = raw_end_;
      if (options.inflate_beside) {
        gzip_ahead_ = std::make_unique<GzipAhead>(std::move(gzip), options.inflate_threads);
      } else {
        gzip_ = std::move(gzip);
      }
    }
  } catch (...) {
    close(fd_);
    throw;
  }
}

FastaReader::~FastaReader() {
  if (fd_ >= 0) close(fd_);
}

void FastaReader::fail(int64_t line, const std::string& what) const {
  throw ScanError(display_ + ":" + std::to_string(line) + ": " + what);
}

void FastaReader::fail_protein(const FastaRecord& record, int64_t protein_only, int64_t letters,
                               const std::string& also) const {
  fail(record.header_line,
       "record '" + record.name + "' looks like protein, not DNA: " + std::to_string(protein_only) +
           " of its " + std::to_string(letters) + " letters" + (also.empty() ? "" : " so far") +
           " are no nucleotide codes (E F I J L O P Q Z" + (also.empty() ? "" : " and " + also) +
           ")");
}

bool FastaReader::raw_available(std::size_t count, std::size_t most) {
  if (raw_end_ - raw_pos_ >= count) return true;
  // Keep the bytes not yet used at the front, then read behind them.
  std::memmove(raw_.get(), raw_.get() + raw_pos_, raw_end_ - raw_pos_);
  raw_offset_ += static_cast<int64_t>(raw_pos_);
  raw_end_ -= raw_pos_;
  raw_pos_ = 0;
  while (raw_end_ < count && !raw_eof_) {
    const ssize_t got =
        read(fd_, raw_.get() + raw_end_, std::max(std::min(most, kBufferSize), count) - raw_end_);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw ScanError("cannot read '" + display_ + "': " + std::strerror(errno));
    }
    if (got == 0) raw_eof_ = true;
    raw_end_ += static_cast<std::size_t>(got);
  }
  return raw_end_ >= count;
}

void FastaReader::fill() {
  pos_ = 0;
  end_ = 0;
  if (input_done_) return;
  if (gzip_ || gzip_ahead_) {
    end_ = gzip_ ? gzip_->read(buffer_.get(), kBufferSize) : gzip_ahead_->next(buffer_);
    if (end_ == 0) input_done_ = true;
    return;
  }
  if (raw_pos_ < raw_end_) {  // the bytes read to tell gzip from text
    end_ = raw_end_ - raw_pos_;
    std::memcpy(buffer_.get(), raw_.get() + raw_pos_, end_);
    raw_pos_ = raw_end_;
    return;
  }
  for (;;) {
    const ssize_t got = read(fd_, buffer_.get(), kBufferSize);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw ScanError("cannot read '" + display_ + "': " + std::strerror(errno));
    end_ = static_cast<std::size_t>(got);
    if (got == 0) input_done_ = true;
    return;
  }
}

std::size_t FastaReader::letters_bound() const {
  if (fd_ < 0 || file_size_ <= 0) return 0;
  const off_t offset = lseek(fd_, 0, SEEK_CUR);
  if (offset < 0 || offset > file_size_) return 0;
  // The bytes read but not yet taken are in one of the two buffers.
  return static_cast<std::size_t>(file_size_ - offset) + (end_ - pos_) + (raw_end_ - raw_pos_);
}

bool FastaReader::reserve_rest_of_file(std::string& letters) const {
  // A plain file's bytes not yet read bound the letters still to come;
  // room for them at once spares the pages and copies of every doubling.
  const std::size_t room = letters.size() + letters_bound();
  if (room <= letters.capacity()) return false;
  letters.reserve(room);
  return true;
}

int FastaReader::get() {
  if (pos_ == end_) {
    fill();
    if (end_ == 0) return -1;
  }
  return buffer_[pos_++];
}

void FastaReader::read_header() {
  pending_line_ = line_;
  pending_name_.clear();
  bool in_name = true;
  bool after_cr = false;
  for (int c = get(); c != -1; c = get()) {
    if (c == '\n') {
      ++line_;
      break;
    }
    // A CR not followed by a line feed ends lines of its own.
    if (after_cr && c != '\r') {
      fail(pending_line_,
           "lines end in carriage returns alone (old Mac text): FASTA lines end in a "
           "line feed");
    }
    after_cr = c == '\r';
    if (is_space(c)) in_name = false;
    if (!in_name) continue;
    // A name is copied into every output line of its record.
    if (is_control(c)) {
      fail(pending_line_, "control character " + shown_char(c) + " in a record name");
    }
    pending_name_ += static_cast<char>(c);
  }
  if (pending_name_.empty()) fail(pending_line_, "header without a name");
  header_pending_ = true;
}

FastaReader::Between FastaReader::between_letters(int c, bool& line_start) {
  switch (kind_between_letters(c, line_start)) {
    case ByteKind::line_end:
      ++line_;
      return Between::taken;
    case ByteKind::space:
      return Between::taken;
    case ByteKind::header:
      read_header();
      return Between::header;
    case ByteKind::other:
      break;
  }
  return Between::other;
}

void FastaReader::start() {
  started_ = true;
  // The first bytes tell a file of another kind, for the message. They are
  // taken as read, not from one buffer: a gzip member may end within them.
  constexpr std::size_t kHeadBytes = 16;
  std::string head;
  // Only blank lines may come before the first header.
  bool line_start = true;
  for (int c = get(); c != -1; c = get()) {
    if (head.size() < kHeadBytes) head += static_cast<char>(c);
    const Between kind = between_letters(c, line_start);
    if (kind == Between::header) break;
    if (kind == Between::other) {
      for (int more; head.size() < kHeadBytes && (more = get()) != -1;) {
        head += static_cast<char>(more);
      }
      const std::string other = kind_of_text(head);
      if (!other.empty()) fail(1, other + ", not FASTA: quvel-scan reads FASTA only");
      fail(line_, "sequence data before the first header line");
    }
  }
  if (!header_pending_) fail(line_, "no FASTA record in the input");
}

bool FastaReader::next(FastaRecord& record) {
  if (!started_) start();
  if (!header_pending_) return false;

  header_pending_ = false;
  record.name = pending_name_;
  record.header_line = pending_line_;
  record.letters.clear();
  bool line_start = true;
  bool reserve_tried = false;
  bool reserved = false;  // by the reader itself, not by the caller
  for (;;) {
    if (pos_ == end_) {
      fill();
      if (end_ == 0) break;
    }
    // Runs of letters, the bulk of a record, are taken whole.
    const unsigned char* from = buffer_.get() + pos_;
    const unsigned char* last = buffer_.get() + end_;
    // A whole line of letters is taken in one go.
    const unsigned char* run = letter_run_end(from, last);
    if (run != from) {
      if (!reserve_tried && record.letters.size() > kReserveAfter) {
        reserve_tried = true;
        reserved = reserve_rest_of_file(record.letters);
      }
      record.letters.append(reinterpret_cast<const char*>(from),
                            static_cast<std::size_t>(run - from));
      pos_ += static_cast<std::size_t>(run - from);
      line_start = false;
      if (static_cast<int64_t>(record.letters.size()) > kMaxRecordLength) {
        fail(record.header_line, "record '" + record.name + "' is longer than " +
                                     std::to_string(kMaxRecordLength) + " letters");
      }
      continue;
    }
    const int c = buffer_[pos_++];
    const Between kind = between_letters(c, line_start);
    if (kind == Between::header) break;
    if (kind == Between::other) {
      const auto letters = static_cast<int64_t>(record.letters.size());
      if (c == '*') {
        const int64_t protein_only = protein_letters(record.letters) + 1;
        if (looks_like_protein(protein_only, letters + 1)) {
          fail_protein(record, protein_only, letters + 1, "'*' on line " + std::to_string(line_));
        }
      }
      fail(line_,
           "invalid character " + shown_char(c) + " in the sequence of '" + record.name + "'");
    }
  }
  // The letters are counted once whole: lines are short, and a count takes
  // many letters at a time.
  const int64_t protein_only = protein_letters(record.letters);
  if (looks_like_protein(protein_only, static_cast<int64_t>(record.letters.size()))) {
    fail_protein(record, protein_only, static_cast<int64_t>(record.letters.size()), "");
  }
  // A record much shorter than the room reserved for it gives it back.
  if (reserved && record.letters.capacity() > record.letters.size() + record.letters.size() / 4) {
    record.letters.shrink_to_fit();
  }
  if (record.letters.empty()) {
    fail(record.header_line, "record '" + record.name + "' has no sequence");
  }
  ++records_;
  return true;
}

namespace {

// Bytes [offset, offset + count) of the file, whole; false on a read error
// or a file that ends early.
bool read_whole(int fd, char* to, int64_t offset, int64_t count) {
  while (count > 0) {
    const ssize_t got = pread(fd, to, static_cast<std::size_t>(count), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    to += got;
    offset += got;
    count -= got;
  }
  return true;
}

// What one part of a record's text holds, up to where the record ends in
// it or to its own end.
struct PartScan {
  int64_t letters = 0;
  int64_t protein_only = 0;  // letters that only a protein uses
  int64_t line_ends = 0;
  int64_t end = -1;      // the part's offset of the '>' that starts the next record
  bool refused = false;  // a byte that next() refuses, or a failed read
  bool skipped = false;  // not read: an earlier part ends the record
};

// Scans `count` bytes of a record's text as next() does, packing its letters
// at the front of the bytes; `line_start` tells whether the first byte
// starts a line. Stops at the header that ends the record, or at a byte
// next() would refuse.
PartScan scan_part(unsigned char* bytes, int64_t count, bool line_start) {
  PartScan scan;
  const unsigned char* const last = bytes + count;
  unsigned char* packed = bytes;
  for (const unsigned char* at = bytes; at < last;) {
    // Runs of letters, the bulk of a record, are taken whole, as next()
    // takes them.
    const unsigned char* run = letter_run_end(at, last);
    if (run != at) {
      const auto length = static_cast<std::size_t>(run - at);
      scan.protein_only += protein_letters(at, run);
      if (packed != at) std::memmove(packed, at, length);
      packed += length;
      at = run;
      line_start = false;
      continue;
    }
    const ByteKind kind = kind_between_letters(*at++, line_start);
    if (kind == ByteKind::line_end) ++scan.line_ends;
    if (kind == ByteKind::header) {
      scan.end = at - 1 - bytes;
      break;
    }
    if (kind == ByteKind::other) {
      scan.refused = true;
      break;
    }
  }
  scan.letters = packed - bytes;
  return scan;
}

}  // namespace

void RecordText::letters_into(std::string& letters) const {
  letters.resize(static_cast<std::size_t>(length));
  for (const Piece& piece : pieces) {
    std::memcpy(letters.data() + piece.first, piece.letters, static_cast<std::size_t>(piece.count));
  }
}

bool FastaReader::next_in_parts(FastaRecord& record, RecordText& text, Workers& workers,
                                std::size_t window) {
  if (fd_ < 0 || file_size_ <= 0 || workers.threads() < 2) return false;
  if (!started_) start();
  // After the first fill every byte read waits in buffer_; a file whose size
  // changed is left to next().
  if (!header_pending_ || raw_pos_ != raw_end_) return false;
  struct stat status {};
  const off_t offset = lseek(fd_, 0, SEEK_CUR);
  if (offset < 0 || offset > file_size_ || fstat(fd_, &status) != 0 ||
      status.st_size != file_size_) {
    return false;
  }
  // A record that ends in the bytes read already is short: next()'s.
  if (std::memchr(buffer_.get() + pos_, '>', end_ - pos_) != nullptr) return false;
  // The record's text from its first byte, the first not yet taken.
  const int64_t text_start = static_cast<int64_t>(offset) - static_cast<int64_t>(end_ - pos_);
  const int64_t rest = file_size_ - text_start;
  const int64_t size =
      static_cast<int64_t>(std::min(static_cast<uint64_t>(rest), uint64_t{window}));
  if (size <= 0) return false;
  std::unique_ptr<char[]> bytes;
  try {
    bytes.reset(new char[static_cast<std::size_t>(size)]);
  } catch (const std::bad_alloc&) {
    return false;
  }

  // The text is read in rounds of growing length, each in parts on the
  // workers, until one holds the record's end: a record that ends early
  // costs a round, not the window (whose pages are mapped only as the
  // rounds read into them). Each part reads and scans its own bytes; only
  // the one before them (is the part's first byte a line start?) is read
  // twice. The record's letters are counted up to its end, and each part's
  // first letter is the count before it.
  std::vector<RecordText::Piece> pieces;
  int64_t letters = 0;
  int64_t protein_only = 0;
  int64_t line_ends = 0;
  int64_t end = -1;  // the text's offset of the next header's '>'
  for (int64_t done = 0, round = kFirstRoundBytes; done < size && end < 0; round *= 4) {
    const int64_t count = std::min(round, size - done);
    const int parts = part_count(workers, count, kMinBytesPerPart);
    auto part_from = [&](int part) { return done + count * part / parts; };
    std::vector<PartScan> scans(static_cast<std::size_t>(parts));
    // Parts after one that ends the record (or that next() would refuse)
    // are of no use.
    std::atomic<int> last_needed{parts};
    workers.run(parts, [&](int part) {
      PartScan& scan = scans[static_cast<std::size_t>(part)];
      if (part > last_needed.load(std::memory_order_relaxed)) {
        scan.skipped = true;
        return;
      }
      const int64_t from = part_from(part);
      char before = '\n';  // the header's line end comes before the text
      if ((from > 0 && !read_whole(fd_, &before, text_start + from - 1, 1)) ||
          !read_whole(fd_, bytes.get() + from, text_start + from, part_from(part + 1) - from)) {
        scan.refused = true;
      } else {
        scan = scan_part(reinterpret_cast<unsigned char*>(bytes.get() + from),
                         part_from(part + 1) - from, before == '\n');
      }
      if (scan.refused || scan.end >= 0) {
        int seen = last_needed.load();
        while (part < seen && !last_needed.compare_exchange_weak(seen, part)) {
        }
      }
    });
    for (int part = 0; part < parts && end < 0; ++part) {
      const PartScan& scan = scans[static_cast<std::size_t>(part)];
      if (scan.refused || scan.skipped) return false;
      pieces.push_back({bytes.get() + part_from(part), scan.letters, letters});
      letters += scan.letters;
      protein_only += scan.protein_only;
      line_ends += scan.line_ends;
      if (scan.end >= 0) end = part_from(part) + scan.end;
    }
    done += count;
  }
  // A record that may run past the window, an empty one, one too long and
  // one of protein are next()'s to read or to refuse.
  if ((end < 0 && size < rest) || letters == 0 || letters > kMaxRecordLength ||
      looks_like_protein(protein_only, letters)) {
    return false;
  }
  const int64_t resume = end >= 0 ? text_start + end + 1 : file_size_;
  if (lseek(fd_, resume, SEEK_SET) != resume) {
    lseek(fd_, offset, SEEK_SET);
    return false;
  }

  // The reader as next() leaves it: after the next header, or at the end.
  pos_ = 0;
  end_ = 0;
  line_ += line_ends;
  header_pending_ = false;
  record.name = pending_name_;
  record.header_line = pending_line_;
  record.letters.clear();
  text.bytes = std::move(bytes);
  text.pieces = std::move(pieces);
  text.length = letters;
  if (end >= 0) read_header();
  ++records_;
  return true;
}

}  // namespace quvel::scan
