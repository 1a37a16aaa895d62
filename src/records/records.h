// Fixed-column text records: numbered channels, file access, the run-time
// failure, the fatal-signal handlers, and layout reads and writes.
//
// The channel table and the exit routine are the only process-wide state of
// the program; they live here.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quvel {

// ---------------------------------------------------------------- channels

inline constexpr int kChannelCount = 100;  // channels 0..99
inline constexpr int kStderrChannel = 0;
inline constexpr int kStdinChannel = 5;
inline constexpr int kModelChannel = 1;
inline constexpr int kStdoutChannel = 6;
inline constexpr int kReportChannel = 8;
inline constexpr int kSequenceChannel = 9;

enum class OpenStatus {
  old,      // the file must exist; opened for reading
  unknown,  // read-write, else read-only, else created for writing
};

// What a broken pipe (SIGPIPE) and a file-size limit (SIGXFSZ) do: make the
// write fail, so that the failure is reported like any other, or end the
// process as their default action does.
enum class WriteSignals { fail_the_write, default_action };

// Start-up, in this order: install the fatal-signal handlers (floating-point
// exception, abort, trace trap, quit, interrupt, termination, hangup, alarm,
// the two user signals; quit, interrupt and hangup stay ignored when they
// were at start), set SIGPIPE and SIGXFSZ as asked, connect standard error,
// input and output as channels 0, 5 and 6, and register
// close_all_channels_quietly to run at process exit. Runs once.
void start_up(WriteSignals write_signals = WriteSignals::fail_the_write);

// Opens `name_text` (trailing spaces dropped, never cut) on a channel; an
// open channel is closed first. A name of more than 1024 characters fails
// with the system's ENAMETOOLONG message. Status unknown opens a FIFO, a
// terminal or a device for writing only (a FIFO then waits for its reader),
// and takes an exclusive advisory lock on a regular file, held until the
// close: a file another run holds fails with "Locked by another run" and is
// left alone (a file system without locks is used without). Every failure
// throws a RunFailure; a return means the channel is open.
void open_channel(int unit, std::string_view name_text, OpenStatus status);

// Flushes, cuts a written file at its write position, closes. Closing a
// closed channel does nothing. A failed write, cut or close of a named file
// throws a RunFailure (context "write" or "close") once the channel is
// closed; errors of the unnamed standard channels are ignored. Standard
// output stays connected.
void close_channel(int unit);

// Closes channels 0..99 in order, with the fatal signals blocked; the first
// error of a named file is thrown as a RunFailure after all are closed.
// Closing closed channels does nothing, so it may run any number of times.
void close_all_channels();

// The same, with every error ignored: after a failure has been reported, and
// at process exit.
void close_all_channels_quietly() noexcept;

// Writes one message line (the text as given, then a line feed) on a
// channel, preparing the channel for writing first.
void write_line(int unit, std::string_view text);

// The size in bytes of the regular file open on `unit`, or -1 (not open, not
// a regular file): a hint for readers that size their tables once.
int64_t channel_file_size(int unit);

// The identity of the regular file open on `unit`, or none (not open, not a
// regular file): two names of one file, links included, have the same.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
std::optional<FileIdentity> channel_file_identity(int unit);

// For files with CR LF line ends: while on, a carriage return directly
// followed by a line feed or by the end of the file ends the line like the
// line feed itself (the CR is not read as a character). Off after every
// open and close; call it after open_channel.
void set_strip_cr_before_lf(int unit, bool on);

// A file that SIGINT, SIGTERM, SIGHUP and SIGPIPE remove before the process
// dies of the signal (quvel-scan's output under its temporary name); a
// signal ignored at start stays ignored. Made before the file is created: it
// holds those signals back on the calling thread until arm() has stored the
// name and release() (or the end of its scope) lets them through, so that no
// signal can leave the file behind. One file at a time, for the process.
class RemovalOnInterrupt {
 public:
  RemovalOnInterrupt();
  ~RemovalOnInterrupt();
  RemovalOnInterrupt(const RemovalOnInterrupt&) = delete;
  RemovalOnInterrupt& operator=(const RemovalOnInterrupt&) = delete;
  void arm(const std::string& name);
  void release();

 private:
  sigset_t previous_mask_;
  bool held_ = true;
};
// The file is no longer to be removed (call it after the file was renamed or
// removed, so that a signal meanwhile removes nothing or a missing name).
void disarm_removal_on_interrupt();

// ----------------------------------------------------------- the failure

// Why a run-time failure happened.
struct Reason {
  enum class Kind { os_error, end_of_file, own };
  Kind kind = Kind::own;
  int code = 0;           // errno, for os_error
  std::string_view text;  // for own (static text)

  static Reason os(int errno_code) { return {Kind::os_error, errno_code, {}}; }
  static Reason end_of_file() { return {Kind::end_of_file, 0, {}}; }
  static Reason own(std::string_view t) { return {Kind::own, 0, t}; }
};

// A run-time failure, with everything its failure report shows taken at the
// moment it happened: by the time a front end reports it, the layout read or
// write has ended and the channel may be closed. The record operations throw
// it; nothing below the programs' front ends catches it. The channels stay
// as they were: the front end closes them once it has reported.
class RunFailure : public std::exception {
 public:
  // For `unit` under its current name (none when the channel has none).
  RunFailure(std::string_view context, const Reason& reason, int unit);
  // For a unit whose name is given (nullptr: unnamed).
  RunFailure(std::string_view context, const Reason& reason, int unit, const std::string* name);

  // The failure report: the context and reason; the unit and its name; the
  // layout in progress, if any; the "lately" words of the latest record
  // operation. Each line ends with a line feed.
  std::string report() const;
  // One line: the file (or the unit), the context and the reason.
  const char* what() const noexcept override { return summary_.c_str(); }

  std::string_view context() const { return context_; }
  int unit() const { return unit_; }
  const std::string* name() const { return has_name_ ? &name_ : nullptr; }
  // The reason as the report shows it.
  std::string reason_text() const;

 private:
  std::string context_;
  Reason reason_;
  int unit_;
  bool has_name_ = false;
  std::string name_;
  bool has_layout_ = false;
  std::string layout_;
  std::string_view lately_;
  std::string summary_;
};

// Throws the RunFailure of `context`, `reason` and `unit`.
[[noreturn]] void runtime_failure(std::string_view context, const Reason& reason, int unit);

// Memory ran out: the failure "memory: cannot allocate" for the channel of
// the latest record operation (standard error's, unnamed, before any).
RunFailure memory_failure();
// The report of memory_failure() written on standard error without taking
// any memory, for a run that cannot even allocate the failure.
void write_memory_failure() noexcept;

// The end of a run, for the front ends: every channel closed, errors
// ignored (a front end that wants them reported calls close_all_channels
// first), then the process exit with `status`.
[[noreturn]] void end_run(int status);

// ------------------------------------------------------------------ layouts

// The parsed form of a layout text such as "(4X,A6,1X,A8,39X,F4.1)".
class Layout {
 public:
  struct Item {
    enum class Kind { literal, integer, real, text, skip, slash };
    Kind kind = Kind::literal;
    int repeat = 1;            // for integer, real, text
    int width = 0;             // w of Iw, Fw.d, Aw; n of nX
    int decimals = 0;          // d of Fw.d
    bool width_given = false;  // false for a bare A
    std::string literal;       // for literal, apostrophes undoubled
  };

  // Throws std::invalid_argument on a malformed layout text.
  explicit Layout(std::string_view text);

  const std::vector<Item>& items() const { return items_; }
  std::string_view text() const { return text_; }

 private:
  std::string text_;
  std::vector<Item> items_;
};

// One target of a layout read.
class Target {
 public:
  enum class Kind { integer, real, text };
  Target(int32_t& value) : kind_(Kind::integer), ptr_(&value), length_(0) {}
  Target(float& value) : kind_(Kind::real), ptr_(&value), length_(0) {}
  Target(char* text, std::size_t length) : kind_(Kind::text), ptr_(text), length_(length) {}

  Kind kind() const { return kind_; }
  int32_t& integer() const { return *static_cast<int32_t*>(ptr_); }
  float& real() const { return *static_cast<float*>(ptr_); }
  char* text() const { return static_cast<char*>(ptr_); }
  std::size_t length() const { return length_; }

 private:
  Kind kind_;
  void* ptr_;
  std::size_t length_;
};

enum class ReadResult { ok, end_of_file };

// One layout read on an open channel. Without end_allowed, the end of the
// file is a run-time failure (a RunFailure thrown); a malformed numeric field
// always is one, and so is an operating-system read error. A last line without its line feed reads
// like a terminated one (result ok); the next read meets the end of the
// file. A target of another kind than its field, or targets left over by a
// layout without fields, throw std::invalid_argument (a caller's error).
ReadResult read_record(int unit, const Layout& layout, std::span<const Target> targets,
                       bool end_allowed);

// Reads the rest of the file on `unit` line by line as repeated
// read_record(unit, Layout("(a)"), {a text target of `columns` characters},
// true) calls would, up to the one that meets the end of the file, and hands
// `take` the characters each of them would store, without the blank padding:
// the first `columns` characters of the line, fewer for a shorter line. The
// view points into the channel's buffer (or a copy, for a line that crosses a
// refill) and lasts for the call only. Line ends, the end of the file and the
// failures, with their reports, are those of read_record; a failure inside
// `take` (which must not read or write records itself) is reported as one
// after a completed read. `columns` must be at least 1 (else
// std::invalid_argument). Returns the number of lines that have a character
// beyond the columns: anything but a blank, a carriage return that ends the
// line not counted when CR LF line ends are on.
int64_t read_line_heads(int unit, std::size_t columns,
                        const std::function<void(std::string_view)>& take);

// The rest of a regular file, for a reader that takes it in large pieces,
// possibly on several threads, instead of line by line: the bytes from where
// reading on `unit` stands to the end of the file, as the line reads would
// meet them. The channel is not touched until resume_at, and must not be
// used meanwhile.
class FileRest {
 public:
  // None when `unit` is not open on a regular file or has met its end.
  static std::optional<FileRest> of(int unit);

  // The number of bytes of the rest, by the file's size when `of` ran.
  int64_t size() const { return size_; }
  // Copies bytes [from, from + n) of the rest to `out`; may run on any
  // thread. Returns the number copied, fewer where the file now ends, or -1
  // on a read error (left to the line reads, which then meet it).
  int64_t read(int64_t from, char* out, std::size_t n) const;
  // The line reads go on at byte `at` of the rest (0 to size(); where a
  // line starts). The channel's position stands there afterwards.
  void resume_at(int64_t at);

 private:
  FileRest(int unit, int fd, std::string_view buffered, int64_t file_offset, int64_t size)
      : unit_(unit), fd_(fd), buffered_(buffered), file_offset_(file_offset), size_(size) {}
  int unit_;
  int fd_;
  std::string_view buffered_;  // the channel's buffered bytes, the rest's first
  int64_t file_offset_;        // the file's offset of the byte after them
  int64_t size_;
};

// One value of a layout write.
using Value = std::variant<int32_t, float, std::string_view>;

// The records a layout write produces, each followed by its line feed.
// Values left over after the last field start the layout again on a new
// record; a value of another kind than its field gives asterisks.
std::string format_record(const Layout& layout, std::span<const Value> values);

// One layout write on a channel: prepares the channel for writing, then
// hands it the records of format_record.
void write_record(int unit, const Layout& layout, std::span<const Value> values);

// ------------------------------------------------- records formed ahead

// The field rules of format_record, each writing one value into a field of
// `width` columns that holds blanks: integers and texts right-justified, a
// text cut to its first `width` characters, asterisks for a number too wide.
namespace field_rules {
// "00" to "99".
inline constexpr char kDigitPairs[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546"
    "474849"
    "5051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596"
    "979899";
// 10^n for n = 0..9: the smallest magnitude that needs more than n digits.
inline constexpr uint32_t kTooWide[] = {1,      10,      100,      1000,      10000,
                                        100000, 1000000, 10000000, 100000000, 1000000000};
inline void put_integer(char* field, std::size_t width, int32_t value) {
  // The magnitude of INT32_MIN fits in 32 bits; no magnitude has more than
  // 10 digits.
  uint32_t rest = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  const std::size_t digits_room = width - (value < 0 ? 1 : 0);
  if (digits_room < 10 && rest >= kTooWide[digits_room]) {
    std::memset(field, '*', width);
    return;
  }
  // Digits from the right, two at a time.
  char* p = field + width;
  while (rest >= 100) {
    const uint32_t higher = rest / 100;
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * (rest - 100 * higher), 2);
    rest = higher;
  }
  if (rest >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * rest, 2);
  } else {
    *--p = static_cast<char>('0' + rest);
  }
  if (value < 0) *--p = '-';
}
// Fw.d: the digits "%#.*f" writes; a negative value that rounds to zero
// loses its sign, and a leading zero gives way when one column is short.
void put_real(char* field, std::size_t width, int decimals, float value);
inline void put_text(char* field, std::size_t width, std::string_view text) {
  if (width == 1 && !text.empty()) {
    *field = text[0];  // the box letters: not worth a call
  } else if (text.size() >= width) {
    std::memcpy(field, text.data(), width);
  } else {
    std::memcpy(field + (width - text.size()), text.data(), text.size());
  }
}
}  // namespace field_rules

// A layout whose records are single lines of one size: literals, blanks
// (nX) and fields of a given width (Iw, Fw.d, Aw, repeated or not), no
// slash and no bare A. A record is formed in place, in the room that
// FormedRecords::add or DirectRecords::add gives with the line's literals
// and blank fields copied there: each field is then written once, by its
// number (0-based, the order of format_record's values). With every field
// written by the call of its kind, the record is the one format_record
// forms from those values; a call of another kind fills the field with
// asterisks, as format_record does for a value of another kind.
class FixedLayout {
 public:
  // Throws std::invalid_argument on a malformed text or another shape.
  explicit FixedLayout(std::string_view text);

  const Layout& layout() const { return layout_; }
  std::size_t size() const { return size_; }  // line feed included
  std::size_t fields() const { return fields_.size(); }

  void integer(char* record, std::size_t field, int32_t value) const {
    const Field& f = fields_[field];
    if (f.kind != Layout::Item::Kind::integer) return other_kind(record, f);
    field_rules::put_integer(record + f.column, f.width, value);
  }
  void real(char* record, std::size_t field, float value) const {
    const Field& f = fields_[field];
    if (f.kind != Layout::Item::Kind::real) return other_kind(record, f);
    field_rules::put_real(record + f.column, f.width, f.decimals, value);
  }
  void text(char* record, std::size_t field, std::string_view value) const {
    const Field& f = fields_[field];
    if (f.kind != Layout::Item::Kind::text) return other_kind(record, f);
    field_rules::put_text(record + f.column, f.width, value);
  }
  // Field first + j gets the one-letter text letters[j], for each j: one
  // copy when those are one-column text fields side by side (9A1).
  void letters(char* record, std::size_t first, std::string_view letters) const {
    const Field& f = fields_[first];
    if (letters.size() <= f.letters_in_a_row) {
      std::memcpy(record + f.column, letters.data(), letters.size());
      return;
    }
    for (std::size_t j = 0; j < letters.size(); ++j) text(record, first + j, letters.substr(j, 1));
  }

 private:
  struct Field {
    std::size_t column = 0;
    std::size_t width = 0;
    int decimals = 0;
    Layout::Item::Kind kind = Layout::Item::Kind::integer;
    // One-column text fields from this one on, each in the next column.
    std::size_t letters_in_a_row = 0;
  };
  static void other_kind(char* record, const Field& f) {
    std::memset(record + f.column, '*', f.width);
  }

  friend class FormedRecords;
  friend class DirectRecords;
  static constexpr std::size_t kBlock = 16;
  // Copied in whole blocks (a few moves, not a call): the room for a record
  // has kBlock - 1 bytes to spare after it, line_.size() in all.
  void start(char* record) const {
    for (std::size_t at = 0; at < size_; at += kBlock)
      std::memcpy(record + at, line_.data() + at, kBlock);
  }

  Layout layout_;
  std::string line_;  // the record, then blanks up to a whole block
  std::size_t size_ = 0;
  std::vector<Field> fields_;
};

// Records formed ahead of their writes (on any thread), each with its
// layout, for write_formed to write in order.
class FormedRecords {
 public:
  // Room for one record of `layout`, its line copied there; the pointer
  // holds until the next add or clear.
  char* add(const FixedLayout& layout) {
    char* record = room(layout.layout(), layout.size());
    layout.start(record);
    return record;
  }
  // The records format_record forms.
  void add(const Layout& layout, std::span<const Value> values);
  // Room for `bytes` more bytes of records without growing.
  void reserve(std::size_t bytes) {
    if (size_ + bytes + FixedLayout::kBlock > capacity_) grow(bytes + FixedLayout::kBlock);
  }
  void clear() {
    size_ = 0;
    runs_.clear();
  }
  std::string_view text() const { return std::string_view(text_.get(), size_); }

 private:
  friend void write_formed(int unit, const FormedRecords& records);
  // Records of one layout in a row, up to byte `end` of the text.
  struct Run {
    const Layout* layout;
    std::size_t end;
  };
  char* room(const Layout& layout, std::size_t size) {
    if (size_ + size + FixedLayout::kBlock > capacity_) grow(size + FixedLayout::kBlock);
    char* at = text_.get() + size_;
    size_ += size;
    if (!runs_.empty() && runs_.back().layout == &layout) {
      runs_.back().end = size_;
    } else {
      runs_.push_back(Run{&layout, size_});
    }
    return at;
  }
  void grow(std::size_t size);

  std::unique_ptr<char[]> text_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::vector<Run> runs_;
};

// Writes `records` in order on a channel: the same bytes, and on a failure
// the same report, as a write_record of each record's values in turn.
void write_formed(int unit, const FormedRecords& records);

namespace records_detail {
struct Channel;
}

// Records of fixed layouts formed straight into a channel's output buffer,
// one after another on the calling thread, each written when the next is
// added or at finish(): the same bytes, and on a failure the same report,
// as a write_record of each record's values in turn. Nothing else writes on
// the channel until finish(), after which other writes may come and the
// next add starts again; a record not finished is not written.
class DirectRecords {
 public:
  explicit DirectRecords(int unit) : unit_(unit) {}
  DirectRecords(const DirectRecords&) = delete;
  DirectRecords& operator=(const DirectRecords&) = delete;

  // Room for one record of `layout`, its line copied there; the pointer
  // holds until the next add or finish.
  char* add(const FixedLayout& layout) {
    if (pending_ != nullptr) {
      commit();
    } else if (channel_ == nullptr) {
      start(layout);
    }
    pending_ = &layout;
    // The block copy may run past the record, not past the buffer.
    const std::size_t copied = layout.line_.size();
    in_scratch_ = waiting_ + copied > buffer_size_;
    char* record = in_scratch_ ? scratch(copied) : buffer_ + waiting_;
    layout.start(record);
    return record;
  }
  void finish() {
    if (pending_ != nullptr) commit();
    channel_ = nullptr;
  }

 private:
  void start(const FixedLayout& layout);
  void commit();
  char* scratch(std::size_t size);

  int unit_;
  records_detail::Channel* channel_ = nullptr;
  char* buffer_ = nullptr;
  std::size_t buffer_size_ = 0;
  std::size_t waiting_ = 0;  // bytes in the buffer, as the channel has them
  const FixedLayout* pending_ = nullptr;
  bool in_scratch_ = false;  // a record that does not fit in the buffer
  std::string scratch_;
};

}  // namespace quvel
