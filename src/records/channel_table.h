// Internals of the records room shared by its source files: the channel
// table, the byte-level input and output of a channel, and the state of the
// record operations that the failure report describes.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "records/records.h"

namespace quvel::records_detail {

inline constexpr std::size_t kInputBufferSize = std::size_t{1} << 16;
inline constexpr std::size_t kOutputBufferSize = std::size_t{1} << 16;
// Longest file name accepted by open_channel, trailing blanks not counted.
inline constexpr std::size_t kMaxNameLength = 1024;

// One entry of the channel table.
//
// The fatal-signal handlers read the channel table at any moment. Every
// change of fd, out, write_flag or cut_on_close is made with the fatal
// signals blocked; out_len alone grows without blocking, after the new bytes
// are in place, so a handler always flushes a prefix of complete bytes.
struct Channel {
  std::atomic<int> fd{-1};
  std::atomic<char*> out{nullptr};           // write buffer, once allocated
  std::atomic<std::size_t> out_len{0};       // bytes waiting in `out`
  std::atomic<bool> write_flag{false};       // the last operation was a write
  std::atomic<bool> cut_on_close{false};     // named and positionable
  std::atomic<bool> standard{false};         // fd 0, 1 or 2: never closed
  std::atomic<bool> write_under_way{false};  // a write that may wait (a pipe)

  // Main flow only.
  bool open = false;
  bool has_name = false;  // also true for the empty name of a failed open
  std::string name;
  bool write_access = false;
  bool positionable = false;
  bool eof = false;
  bool strip_cr = false;
  std::unique_ptr<char[]> in;
  std::size_t in_pos = 0;
  std::size_t in_len = 0;
  std::unique_ptr<char[]> out_storage;
};

bool valid_unit(int unit);
// The table entry of a valid unit; the standard channels are connected on
// first use.
Channel& channel(int unit);

// The signals whose handler writes its line, flushes and cuts the written
// files and ends the process with status 1.
struct FatalSignal {
  int number;
  const char* line;      // text and line feed
  bool keep_if_ignored;  // stays ignored when ignored at start (as under nohup)
};
inline constexpr FatalSignal kFatalSignals[] = {
    {SIGFPE, "Floating Exception\n", false},
    {SIGABRT, "IOT Trap\n", false},
    {SIGTRAP, "Trace trap\n", false},
    {SIGQUIT, "Quit signal\n", true},
    {SIGINT, "Interrupt\n", true},
    {SIGTERM, "Killed\n", false},
    {SIGHUP, "Hangup\n", true},
    {SIGALRM, "Alarm clock\n", false},
    {SIGUSR1, "User signal 1\n", false},
    {SIGUSR2, "User signal 2\n", false},
};

// Blocks the fatal signals for its lifetime.
class SignalBlock {
 public:
  SignalBlock();
  ~SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t saved_;
};
const sigset_t& fatal_signals();

// ------------------------------------------------------------ reading

// The channel of a layout read, switched to reading; a closed or invalid
// channel is a run-time failure.
Channel& readable_channel(int unit);

// Makes at least `want` (1 or 2) bytes available from in_pos when the file
// has them; returns the number available (0 at the end of the file). An
// operating-system read error is a run-time failure.
std::size_t fill_input(int unit, Channel& c, std::size_t want);

// The next byte without consuming it, or -1 at the end of the file.
inline int peek_byte(int unit, Channel& c) {
  if (c.in_pos < c.in_len || fill_input(unit, c, 1) > 0) {
    return static_cast<unsigned char>(c.in[c.in_pos]);
  }
  return -1;
}

// The byte after the next one, or -1 when the file ends before it.
inline int peek_second_byte(int unit, Channel& c) {
  if (c.in_pos + 1 < c.in_len || fill_input(unit, c, 2) > 1) {
    return static_cast<unsigned char>(c.in[c.in_pos + 1]);
  }
  return -1;
}

struct LineSkip {
  bool found_line_feed = false;
  bool consumed_any = false;
};
// Consumes bytes up to and including the next line feed.
LineSkip skip_past_line_feed(int unit, Channel& c);

// ------------------------------------------------------------ writing

// The channel of a layout write or message line, prepared by the first-write
// rule; a failure throws a RunFailure.
Channel& writable_channel(int unit);
// Appends bytes to the channel's output, flushing as the buffer fills.
void put_bytes(int unit, Channel& c, std::string_view bytes);

// Flushes every write buffer and cuts every written named file, with
// async-signal-safe calls only. For the fatal-signal handlers.
void emergency_flush_and_cut() noexcept;

// ------------------------------------------------------------ run state

enum class Direction { none, reading, writing };
// Records the kind and the unit of the record operation just started (the
// "lately" words, and the unit of a failure that belongs to no operation).
void note_operation(Direction d, int unit);

// Marks a layout read or write in progress for the failure report.
class LayoutInProgress {
 public:
  explicit LayoutInProgress(std::string_view layout_text);
  ~LayoutInProgress();
  LayoutInProgress(const LayoutInProgress&) = delete;
  LayoutInProgress& operator=(const LayoutInProgress&) = delete;

 private:
  std::string_view saved_;
  bool saved_active_;
};

// write(2) until done; returns 0 or the errno of the failed call.
int write_fully(int fd, const char* data, std::size_t size) noexcept;

}  // namespace quvel::records_detail
