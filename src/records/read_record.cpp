// Layout reads: the character supply of a record and the reading rules of
// the field kinds.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "records/channel_table.h"
#include "records/records.h"

namespace quvel {

namespace {

using records_detail::Channel;

enum class Supply { character, end_of_line, end_of_file };

// The characters of the records of one layout read. Every rule about line
// ends and the end of the file lives here.
class RecordCursor {
 public:
  RecordCursor(int unit, Channel& c) : unit_(unit), c_(c) {}

  Supply next(unsigned char& out) {
    if (line_ended_) return Supply::end_of_line;
    if (c_.eof) return Supply::end_of_file;
    const int b = records_detail::peek_byte(unit_, c_);
    if (b < 0) return file_ends();
    if (b == '\n') {
      line_ended_ = true;  // the line feed stays for next_record
      return Supply::end_of_line;
    }
    if (b == '\r' && c_.strip_cr) {
      const int after = records_detail::peek_second_byte(unit_, c_);
      if (after == '\n') {
        line_ended_ = true;
        return Supply::end_of_line;
      }
      if (after < 0) {
        ++c_.in_pos;
        consumed_ = true;
        return file_ends();
      }
    }
    ++c_.in_pos;
    consumed_ = true;
    out = static_cast<unsigned char>(b);
    return Supply::character;
  }

  // Copies up to `max` ordinary characters of the current line straight from
  // the channel's buffer, stopping before a line feed, before a carriage
  // return when those may end lines, and at the end of the buffered bytes;
  // returns the count. Whatever it stops at is left to next(), so the rules
  // above stay the only ones.
  std::size_t take_plain(char* out, std::size_t max) {
    if (line_ended_ || c_.eof) return 0;
    const std::size_t available = c_.in_len - c_.in_pos;
    std::size_t n = std::min(max, available);
    if (n == 0) return 0;  // the buffer may not exist yet
    const char* from = c_.in.get() + c_.in_pos;
    if (const void* lf = std::memchr(from, '\n', n)) n = static_cast<const char*>(lf) - from;
    if (c_.strip_cr) {
      if (const void* cr = std::memchr(from, '\r', n)) n = static_cast<const char*>(cr) - from;
    }
    std::memcpy(out, from, n);
    c_.in_pos += n;
    if (n > 0) consumed_ = true;
    return n;
  }

  // Drops up to `max` ordinary characters of the current line straight from
  // the channel's buffer, with the same stops as take_plain; returns the
  // count.
  std::size_t skip_plain(std::size_t max) {
    if (line_ended_ || c_.eof) return 0;
    std::size_t n = std::min(max, c_.in_len - c_.in_pos);
    if (n == 0) return 0;
    const char* from = c_.in.get() + c_.in_pos;
    if (const void* lf = std::memchr(from, '\n', n)) n = static_cast<const char*>(lf) - from;
    if (c_.strip_cr) {
      if (const void* cr = std::memchr(from, '\r', n)) n = static_cast<const char*>(cr) - from;
    }
    c_.in_pos += n;
    if (n > 0) consumed_ = true;
    return n;
  }

  // Drops the rest of the current line with its line feed. True when there
  // was no line at all: the file had already ended at the start of it.
  bool next_record() {
    bool no_line = !consumed_;
    if (!c_.eof) {
      const records_detail::LineSkip skip = records_detail::skip_past_line_feed(unit_, c_);
      if (skip.consumed_any) no_line = false;
      if (!skip.found_line_feed) c_.eof = true;
    }
    line_ended_ = false;
    consumed_ = false;
    return no_line && c_.eof;
  }

 private:
  // The end of the file after part of a line ends that line like a line
  // feed; only the next read meets the end of the file.
  Supply file_ends() {
    c_.eof = true;
    if (consumed_) {
      line_ended_ = true;
      return Supply::end_of_line;
    }
    return Supply::end_of_file;
  }

  int unit_;
  Channel& c_;
  bool line_ended_ = false;
  bool consumed_ = false;  // a byte of the current line has been consumed
};

enum class Field { stored, end_of_file, malformed, overflow };

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Drops n columns; false at the end of the file.
bool skip_columns(RecordCursor& cursor, int n) {
  unsigned char c;
  for (int i = 0; i < n; ++i) {
    i += static_cast<int>(cursor.skip_plain(static_cast<std::size_t>(n - i)));
    if (i == n) break;
    const Supply s = cursor.next(c);
    if (s == Supply::end_of_file) return false;
    if (s == Supply::end_of_line) return true;
  }
  return true;
}

Field read_integer(RecordCursor& cursor, int width, int32_t& target) {
  bool negative = false;
  bool started = false;
  int64_t magnitude = 0;
  unsigned char c;
  for (int col = 0; col < width; ++col) {
    const Supply s = cursor.next(c);
    if (s == Supply::end_of_file) return Field::end_of_file;
    if (s == Supply::end_of_line || c == ',') break;
    if (c == ' ') continue;  // ignored wherever it stands
    if (!started && (c == '+' || c == '-')) {
      negative = c == '-';
      started = true;
      continue;
    }
    if (!is_digit(c)) return Field::malformed;
    started = true;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > int64_t{1} << 31) return Field::overflow;
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX) return Field::overflow;
  target = static_cast<int32_t>(value);
  return Field::stored;
}

// ±digits × 10^exponent, through the correctly rounded decimal-to-double
// conversion, then rounded to single precision.
float decimal_to_float(bool negative, const std::string& digits, int64_t exponent) {
  if (digits.empty()) return 0.0f;
  // digits, 'e' and the exponent, on the stack for the usual short fields.
  constexpr std::size_t kShort = 64;
  char short_text[kShort + 24];
  std::string long_text;
  char* text = short_text;
  if (digits.size() > kShort) {
    long_text.resize(digits.size() + 24);
    text = long_text.data();
  }
  std::memcpy(text, digits.data(), digits.size());
  char* end = text + digits.size();
  *end++ = 'e';
  end = std::to_chars(end, end + 22, exponent).ptr;
  double value = 0.0;
  const auto result = std::from_chars(text, end, value);
  if (result.ec == std::errc::result_out_of_range) {
    // Beyond the range of double: infinity above, zero below.
    const int64_t magnitude = static_cast<int64_t>(digits.size()) + exponent;
    value = magnitude > 0 ? HUGE_VAL : 0.0;
  }
  if (negative) value = -value;
  return static_cast<float>(value);
}

Field read_real(RecordCursor& cursor, int width, int decimals, float& target) {
  enum class State { start, mantissa, exponent_letter, exponent_sign, exponent_digits };
  State state = State::start;
  bool negative = false;
  bool mantissa_seen = false;  // a digit or the decimal point
  bool point = false;
  int64_t after_point = 0;
  std::string digits;  // mantissa digits without leading zeros
  bool exponent_negative = false;
  int64_t exponent = 0;
  unsigned char c;
  for (int col = 0; col < width; ++col) {
    const Supply s = cursor.next(c);
    if (s == Supply::end_of_file) return Field::end_of_file;
    if (s == Supply::end_of_line || c == ',') break;
    if (c == ' ') continue;
    switch (state) {
      case State::start:
        if (c == '+' || c == '-') {
          negative = c == '-';
          state = State::mantissa;
          continue;
        }
        state = State::mantissa;
        [[fallthrough]];
      case State::mantissa:
        if (is_digit(c)) {
          mantissa_seen = true;
          if (point) ++after_point;
          if (c != '0' || !digits.empty()) digits += static_cast<char>(c);
        } else if (c == '.') {
          if (point) return Field::malformed;
          point = true;
          mantissa_seen = true;
        } else if (mantissa_seen && (c == 'E' || c == 'e' || c == 'D' || c == 'd')) {
          state = State::exponent_letter;
        } else if (mantissa_seen && (c == '+' || c == '-')) {
          exponent_negative = c == '-';
          state = State::exponent_sign;
        } else {
          return Field::malformed;
        }
        break;
      case State::exponent_letter:
        if (c == '+' || c == '-') {
          exponent_negative = c == '-';
          state = State::exponent_sign;
          break;
        }
        [[fallthrough]];
      case State::exponent_sign:
      case State::exponent_digits:
        if (!is_digit(c)) return Field::malformed;
        state = State::exponent_digits;
        // Far beyond any float; saturating keeps the result (inf or 0).
        if (exponent < 100'000'000) exponent = exponent * 10 + (c - '0');
        break;
    }
  }
  if (state == State::exponent_letter || state == State::exponent_sign) return Field::malformed;
  const int64_t scale = point ? after_point : decimals;
  target = decimal_to_float(negative, digits, (exponent_negative ? -exponent : exponent) - scale);
  return Field::stored;
}

Field read_text(RecordCursor& cursor, const Layout::Item& item, const Target& target) {
  const std::size_t length = target.length();
  const std::size_t width = item.width_given ? static_cast<std::size_t>(item.width) : length;
  char* const text = target.text();
  unsigned char c;
  std::size_t col = 0;
  for (; col + length < width; ++col) {
    const Supply s = cursor.next(c);
    if (s == Supply::end_of_file) return Field::end_of_file;
    if (s == Supply::end_of_line) break;
  }
  const std::size_t stored = std::min(width, length);
  for (std::size_t i = 0; i < stored; ++i) {
    i += cursor.take_plain(text + i, stored - i);
    if (i == stored) break;
    const Supply s = cursor.next(c);
    if (s == Supply::end_of_file) return Field::end_of_file;
    if (s == Supply::end_of_line) {
      std::memset(text + i, ' ', length - i);
      return Field::stored;
    }
    text[i] = static_cast<char>(c);
  }
  if (stored < length) std::memset(text + stored, ' ', length - stored);
  return Field::stored;
}

[[noreturn]] void wrong_target(const Layout& layout) {
  throw std::invalid_argument("read_record: a target does not match its field in layout " +
                              std::string(layout.text()));
}

Field read_field(RecordCursor& cursor, const Layout& layout, const Layout::Item& item,
                 const Target& target) {
  using Kind = Layout::Item::Kind;
  switch (item.kind) {
    case Kind::integer:
      if (target.kind() != Target::Kind::integer) wrong_target(layout);
      return read_integer(cursor, item.width, target.integer());
    case Kind::real:
      if (target.kind() != Target::Kind::real) wrong_target(layout);
      return read_real(cursor, item.width, item.decimals, target.real());
    case Kind::text:
      if (target.kind() != Target::Kind::text) wrong_target(layout);
      return read_text(cursor, item, target);
    default:
      wrong_target(layout);
  }
}

}  // namespace

ReadResult read_record(int unit, const Layout& layout, std::span<const Target> targets,
                       bool end_allowed) {
  using Kind = Layout::Item::Kind;
  records_detail::note_operation(records_detail::Direction::reading, unit);
  records_detail::LayoutInProgress in_progress(layout.text());
  Channel& c = records_detail::readable_channel(unit);
  if (c.eof) {
    if (end_allowed) return ReadResult::end_of_file;
    runtime_failure("read start", Reason::end_of_file(), unit);
  }
  RecordCursor cursor(unit, c);
  if (targets.empty()) {
    const bool no_line = cursor.next_record();
    return no_line && end_allowed ? ReadResult::end_of_file : ReadResult::ok;
  }
  const auto ended_inside = [&]() {
    if (end_allowed) return ReadResult::end_of_file;
    runtime_failure("fmt", Reason::end_of_file(), unit);
  };

  std::size_t next = 0;
  int pending_skip = 0;
  for (;;) {
    bool took_target = false;
    for (const Layout::Item& item : layout.items()) {
      if (item.kind == Kind::skip) {
        pending_skip += item.width;
        continue;
      }
      if (item.kind == Kind::slash) {
        for (int r = 0; r < item.repeat; ++r) cursor.next_record();
        pending_skip = 0;
        continue;
      }
      if (item.kind == Kind::literal) {
        throw std::invalid_argument("read_record: literal in layout " + std::string(layout.text()));
      }
      for (int r = 0; r < item.repeat; ++r) {
        if (next == targets.size()) {
          cursor.next_record();
          return ReadResult::ok;
        }
        if (pending_skip > 0) {
          if (!skip_columns(cursor, pending_skip)) return ended_inside();
          pending_skip = 0;
        }
        switch (read_field(cursor, layout, item, targets[next])) {
          case Field::stored:
            break;
          case Field::end_of_file:
            return ended_inside();
          case Field::malformed:
            runtime_failure("fmt", Reason::own("read unexpected character"), unit);
          case Field::overflow:
            runtime_failure("fmt", Reason::own("integer overflow"), unit);
        }
        ++next;
        took_target = true;
      }
    }
    if (next == targets.size()) break;
    if (!took_target) {
      throw std::invalid_argument("read_record: layout " + std::string(layout.text()) +
                                  " has no field for its targets");
    }
    // Targets remain: the layout starts again on the next record.
    cursor.next_record();
    pending_skip = 0;
  }
  cursor.next_record();
  return ReadResult::ok;
}

namespace {

// Whether the bytes of one line beyond the columns, handed over piece by
// piece, hold a character: anything but a blank, except (with CR LF line
// ends on) a carriage return that ends the line. A carriage return that ends
// a piece is decided by what follows it.
class TailScan {
 public:
  explicit TailScan(bool strip_cr) : strip_cr_(strip_cr) {}

  void add(const char* bytes, std::size_t n) {
    if (found_ || n == 0) return;
    if (cr_pending_) {
      found_ = true;  // more of the line follows the carriage return
      return;
    }
    if (strip_cr_ && bytes[n - 1] == '\r') {
      cr_pending_ = true;
      --n;
    }
    found_ = std::string_view(bytes, n).find_first_not_of(' ') != std::string_view::npos;
  }
  bool found() const { return found_; }

 private:
  bool strip_cr_;
  bool found_ = false;
  bool cr_pending_ = false;
};

}  // namespace

int64_t read_line_heads(int unit, std::size_t columns,
                        const std::function<void(std::string_view)>& take) {
  using namespace records_detail;
  if (columns == 0) throw std::invalid_argument("read_line_heads: no columns");
  // The failure report names the layout of the read in progress; the reads
  // here are those of "(a)", and outside the channel calls none is running.
  static constexpr std::string_view kLayoutText = "(a)";
  note_operation(Direction::reading, unit);
  Channel* channel_in_use;
  {
    LayoutInProgress in_progress(kLayoutText);
    channel_in_use = &readable_channel(unit);
  }
  Channel& c = *channel_in_use;
  // Drops what is buffered and reads the next block; 0 at the end of the
  // file. An operating-system error throws.
  const auto refill = [&] {
    LayoutInProgress in_progress(kLayoutText);
    c.in_pos = c.in_len;
    return fill_input(unit, c, 1);
  };
  // With CR LF line ends on, a carriage return that ends the line is no
  // character (beyond the columns, dropping it changes nothing).
  const auto head_length = [&](const char* line, std::size_t length) {
    if (c.strip_cr && length > 0 && line[length - 1] == '\r') --length;
    return std::min(length, columns);
  };
  int64_t lines_cut = 0;  // lines with a character beyond the columns
  std::string crossing;   // the head of a line that crosses a refill
  while (!c.eof) {
    if (c.in_pos == c.in_len && refill() == 0) {
      c.eof = true;  // no line at all: this read meets the end of the file
      break;
    }
    const char* const line = c.in.get() + c.in_pos;
    const std::size_t available = c.in_len - c.in_pos;
    if (const void* lf = std::memchr(line, '\n', available)) {
      const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(lf) - line);
      c.in_pos += length + 1;  // consumed before `take`, which may stop the run
      if (length > columns) {
        TailScan tail(c.strip_cr);
        tail.add(line + columns, length - columns);
        lines_cut += tail.found();
      }
      take(std::string_view(line, head_length(line, length)));
      continue;
    }
    // One byte past the columns is enough to tell whether a final carriage
    // return stands within them.
    crossing.assign(line, std::min(available, columns + 1));
    TailScan tail(c.strip_cr);
    if (available > columns) tail.add(line + columns, available - columns);
    std::size_t seen = available;  // bytes of the line so far
    for (;;) {
      if (refill() == 0) {
        c.eof = true;  // an unterminated last line reads like a terminated one
        break;
      }
      const char* const block = c.in.get();
      const void* lf = std::memchr(block, '\n', c.in_len);
      const std::size_t part =
          lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - block) : c.in_len;
      if (crossing.size() <= columns) {
        crossing.append(block, std::min(part, columns + 1 - crossing.size()));
      }
      const std::size_t within = seen < columns ? std::min(part, columns - seen) : 0;
      tail.add(block + within, part - within);
      seen += part;
      if (lf) {
        c.in_pos = part + 1;
        break;
      }
    }
    lines_cut += tail.found();
    take(std::string_view(crossing.data(), head_length(crossing.data(), crossing.size())));
  }
  return lines_cut;
}

std::optional<FileRest> FileRest::of(int unit) {
  using namespace records_detail;
  if (!valid_unit(unit)) return std::nullopt;
  note_operation(Direction::reading, unit);
  Channel* channel_in_use;
  {
    LayoutInProgress in_progress("(a)");
    channel_in_use = &readable_channel(unit);
  }
  const Channel& c = *channel_in_use;
  const int fd = c.fd.load();
  struct stat st;
  if (c.eof || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Buffered bytes were read from just before the descriptor's offset.
  const off_t offset = ::lseek(fd, 0, SEEK_CUR);
  if (offset < 0) return std::nullopt;
  const std::string_view buffered(c.in.get() + c.in_pos, c.in_len - c.in_pos);
  const int64_t size =
      static_cast<int64_t>(buffered.size()) + std::max<int64_t>(0, st.st_size - offset);
  return FileRest(unit, fd, buffered, offset, size);
}

int64_t FileRest::read(int64_t from, char* out, std::size_t n) const {
  std::size_t done = 0;
  if (from < static_cast<int64_t>(buffered_.size())) {
    done = std::min(n, buffered_.size() - static_cast<std::size_t>(from));
    std::memcpy(out, buffered_.data() + from, done);
  }
  while (done < n) {
    const int64_t at =
        file_offset_ + (from + static_cast<int64_t>(done)) - static_cast<int64_t>(buffered_.size());
    const ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<int64_t>(done);
}

void FileRest::resume_at(int64_t at) {
  using namespace records_detail;
  Channel& c = channel(unit_);
  if (at <= static_cast<int64_t>(buffered_.size())) {
    c.in_pos += static_cast<std::size_t>(at);
    return;
  }
  c.in_pos = c.in_len;
  const off_t to = static_cast<off_t>(file_offset_ + at - static_cast<int64_t>(buffered_.size()));
  if (::lseek(fd_, to, SEEK_SET) != to) {
    LayoutInProgress in_progress("(a)");
    runtime_failure("read", Reason::os(errno), unit_);
  }
}

}  // namespace quvel
