// The channel table over POSIX file descriptors: open, close, the exit
// routine, and the byte-level input and output used by layout reads and
// writes.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "records/channel_table.h"
#include "records/records.h"

namespace quvel {
namespace records_detail {

namespace {

Channel g_channels[kChannelCount];
bool g_standard_connected = false;

void connect_standard(int unit, int fd, bool writes, bool write_flag) {
  Channel& c = g_channels[unit];
  c.open = true;
  c.has_name = false;
  c.name.clear();
  c.write_access = writes;
  c.positionable = false;
  c.eof = false;
  c.strip_cr = false;
  c.standard.store(true);
  c.cut_on_close.store(false);
  c.write_flag.store(write_flag);
  c.fd.store(fd);
}

void connect_standard_channels() {
  SignalBlock block;
  connect_standard(kStderrChannel, 2, true, false);
  connect_standard(kStdinChannel, 0, false, false);
  // Standard output is ready for writing from the start.
  connect_standard(kStdoutChannel, 1, true, true);
  g_standard_connected = true;
}

// The trimmed file name of an open: trailing spaces do not count.
std::string_view trimmed_name(std::string_view text) {
  const auto last = text.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

int open_fd(const std::string& name, int flags) {
  int fd;
  do {
    fd = ::open(name.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes the waiting output. Returns 0 or the errno of the failure; the
// waiting bytes are dropped either way, so a failure is met only once.
int flush_output(Channel& c) {
  const std::size_t len = c.out_len.load();
  if (len == 0) return 0;
  if (c.positionable) {
    // A file's write does not wait on anyone: with the fatal signals blocked
    // a handler finds the bytes either all waiting or all written.
    SignalBlock block;
    const int error = write_fully(c.fd.load(), c.out.load(), len);
    c.out_len.store(0);
    return error;
  }
  // A pipe or a device may hold the write as long as its reader likes, so
  // the fatal signals stay deliverable; a handler that comes meanwhile
  // cannot know how much went out, and leaves these bytes alone.
  c.write_under_way.store(true);
  const int error = write_fully(c.fd.load(), c.out.load(), len);
  SignalBlock block;
  c.out_len.store(0);
  c.write_under_way.store(false);
  return error;
}

// Cuts a named file that can be positioned at the current write position,
// when it is longer. Returns 0 or the errno of the failure.
int cut_at_write_position(const Channel& c) {
  if (!c.has_name || !c.positionable) return 0;
  const int fd = c.fd.load();
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return errno;
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (at < st.st_size && ::ftruncate(fd, at) != 0) return errno;
  return 0;
}

// A file that is not a regular one (a FIFO, a terminal, a character device,
// a socket) is written as a stream.
bool waits_for_reader(const struct stat& st) {
  return S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode);
}

// An exclusive advisory lock on an open file, so that two runs never write
// one report at once. Returns false when another holder has it; a file
// system without locks is written without.
bool lock_exclusively(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  return errno != EWOULDBLOCK;
}

// The position of the next byte the reader would consume.
off_t logical_read_position(const Channel& c) {
  const off_t at = ::lseek(c.fd.load(), 0, SEEK_CUR);
  if (at < 0) return 0;
  return at - static_cast<off_t>(c.in_len - c.in_pos);
}

void drop_input(Channel& c) {
  c.in_pos = 0;
  c.in_len = 0;
}

struct CloseError {
  bool set = false;
  int unit = 0;
  std::string name;
  std::string_view context;
  int code = 0;
};

void note_error(CloseError* error, const Channel& c, int unit, std::string_view context, int code) {
  if (error == nullptr || error->set || !c.has_name) return;
  error->set = true;
  error->unit = unit;
  error->name = c.name;
  error->context = context;
  error->code = code;
}

// Closes one channel; an error of a named channel is noted, not raised.
// The waiting output is written first, with the fatal signals deliverable
// for a pipe (flush_output); the rest with them blocked, so that a handler
// finds the channel either open, to flush and cut, or closed.
void close_one(int unit, CloseError* error) {
  Channel& c = g_channels[unit];
  if (c.open) {
    if (c.write_flag.load()) {
      if (const int e = flush_output(c)) note_error(error, c, unit, "write", e);
    }
    SignalBlock block;
    const int fd = c.fd.load();
    if (c.write_flag.load()) {
      // Cut a longer earlier file at the end of what this run wrote.
      if (const int e = cut_at_write_position(c)) note_error(error, c, unit, "close", e);
    }
    if (c.standard.load()) {
      // The process's own streams stay connected until it ends.
      c.eof = false;
      return;
    }
    c.fd.store(-1);
    // After close fails with EINTR the descriptor is gone all the same.
    if (::close(fd) != 0 && errno != EINTR) note_error(error, c, unit, "close", errno);
  }
  // Without a descriptor the channel is nothing to the handler, so the rest
  // needs no block: for the channels never opened, that saves two system
  // calls each at every close of all of them.
  c.open = false;
  c.write_flag.store(false);
  c.cut_on_close.store(false);
  c.write_access = false;
  c.positionable = false;
  c.eof = false;
  c.strip_cr = false;
  c.has_name = false;
  c.name.clear();
  c.name.shrink_to_fit();
  drop_input(c);
  c.out_len.store(0);
}

[[noreturn]] void raise_close_error(const CloseError& error) {
  throw RunFailure(error.context, Reason::os(error.code), error.unit, &error.name);
}

// Closes channels 0..99; errors of named files are noted in `error`.
void close_every_channel(CloseError* error) {
  channel(0);
  for (int unit = 0; unit < kChannelCount; ++unit) close_one(unit, error);
}

Channel& channel_or_fail(int unit, std::string_view context) {
  if (!valid_unit(unit)) runtime_failure(context, Reason::own("illegal unit number"), unit);
  return channel(unit);
}

}  // namespace

bool valid_unit(int unit) { return unit >= 0 && unit < kChannelCount; }

Channel& channel(int unit) {
  if (!g_standard_connected) connect_standard_channels();
  return g_channels[unit];
}

int write_fully(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// ------------------------------------------------------------ reading

Channel& readable_channel(int unit) {
  Channel& c = channel_or_fail(unit, "read start");
  if (!c.open) runtime_failure("read start", Reason::own("unit not connected"), unit);
  if (c.write_flag.load()) {
    // Reading after writing goes on from the write position.
    const int e = flush_output(c);
    {
      SignalBlock block;
      c.write_flag.store(false);
    }
    drop_input(c);
    if (e != 0 && c.has_name) runtime_failure("write", Reason::os(e), unit);
  }
  return c;
}

std::size_t fill_input(int unit, Channel& c, std::size_t want) {
  if (!c.in) c.in = std::make_unique<char[]>(kInputBufferSize);
  std::size_t have = c.in_len - c.in_pos;
  if (have >= want) return have;
  if (c.in_pos > 0) {
    std::memmove(c.in.get(), c.in.get() + c.in_pos, have);
    c.in_pos = 0;
    c.in_len = have;
  }
  while (have < want) {
    const ssize_t n = ::read(c.fd.load(), c.in.get() + c.in_len, kInputBufferSize - c.in_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      runtime_failure("read", Reason::os(errno), unit);
    }
    if (n == 0) break;
    c.in_len += static_cast<std::size_t>(n);
    have += static_cast<std::size_t>(n);
  }
  return have;
}

LineSkip skip_past_line_feed(int unit, Channel& c) {
  LineSkip result;
  for (;;) {
    if (c.in_pos == c.in_len && fill_input(unit, c, 1) == 0) return result;
    const char* start = c.in.get() + c.in_pos;
    const std::size_t have = c.in_len - c.in_pos;
    const void* lf = std::memchr(start, '\n', have);
    result.consumed_any = true;
    if (lf != nullptr) {
      c.in_pos += static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1;
      result.found_line_feed = true;
      return result;
    }
    c.in_pos = c.in_len;
  }
}

// ------------------------------------------------------------ writing

namespace {

// The channel's output buffer, made at the first write.
void give_output_buffer(Channel& c) {
  if (c.out.load() != nullptr) return;
  c.out_storage = std::make_unique<char[]>(kOutputBufferSize);
  SignalBlock block;
  c.out.store(c.out_storage.get());
}

}  // namespace

Channel& writable_channel(int unit) {
  Channel& c = channel_or_fail(unit, "write start");
  if (!c.open) runtime_failure("write start", Reason::own("unit not connected"), unit);
  if (c.write_flag.load()) return c;
  // Memory that runs out must do so before the cut: after it, the bytes
  // written go into the buffer without allocating, so a run that stops
  // leaves the old content or a prefix of the new one.
  give_output_buffer(c);
  // The file is cut at the write position before its first byte is written,
  // so that however the process ends it holds its old content up to there
  // and then a prefix of what this run writes, never the old tail after it.
  if (c.write_access) {
    // Writing continues where reading stood.
    int cut_error;
    {
      SignalBlock block;
      if (c.positionable) ::lseek(c.fd.load(), logical_read_position(c), SEEK_SET);
      drop_input(c);
      cut_error = cut_at_write_position(c);
      c.write_flag.store(cut_error == 0);
    }
    if (cut_error != 0) runtime_failure("write start", Reason::os(cut_error), unit);
    return c;
  }
  // Opened for reading only: open the file again for reading and writing at
  // the same position.
  const int new_fd = c.has_name ? open_fd(c.name, O_RDWR) : -1;
  bool locked = true;
  int cut_error = 0;
  {
    SignalBlock block;
    const int old_fd = c.fd.load();
    if (new_fd >= 0) {
      if (c.positionable) ::lseek(new_fd, logical_read_position(c), SEEK_SET);
      c.fd.store(new_fd);
      c.write_access = true;
      drop_input(c);
    } else {
      c.fd.store(-1);
      c.open = false;
      c.cut_on_close.store(false);
      drop_input(c);
    }
    if (!c.standard.load()) ::close(old_fd);  // which gives up its lock
    if (new_fd >= 0) {
      locked = !c.positionable || lock_exclusively(new_fd);
      if (locked) cut_error = cut_at_write_position(c);
      c.write_flag.store(locked && cut_error == 0);
    }
  }
  if (new_fd < 0) runtime_failure("write start", Reason::own("can't write file"), unit);
  if (!locked) runtime_failure("write start", Reason::own("Locked by another run"), unit);
  if (cut_error != 0) runtime_failure("write start", Reason::os(cut_error), unit);
  return c;
}

void put_bytes(int unit, Channel& c, std::string_view bytes) {
  give_output_buffer(c);
  char* const out = c.out.load();
  while (!bytes.empty()) {
    std::size_t len = c.out_len.load();
    if (len == kOutputBufferSize) {
      const int e = flush_output(c);
      if (e != 0 && c.has_name) runtime_failure("write", Reason::os(e), unit);
      len = 0;
    }
    const std::size_t n = std::min(bytes.size(), kOutputBufferSize - len);
    std::memcpy(out + len, bytes.data(), n);
    c.out_len.store(len + n);  // publish only complete bytes
    bytes.remove_prefix(n);
  }
}

void emergency_flush_and_cut() noexcept {
  for (Channel& c : g_channels) {
    const int fd = c.fd.load();
    if (fd < 0 || !c.write_flag.load()) continue;
    const char* out = c.out.load();
    const std::size_t len = c.out_len.load();
    if (out != nullptr && len > 0 && !c.write_under_way.load()) {
      // A pipe whose reader has stopped must not hold the handler: what
      // does not go out at once is lost. Only descriptors of our own open
      // are changed; the standard ones are shared with other processes.
      if (!c.cut_on_close.load() && !c.standard.load()) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      }
      write_fully(fd, out, len);
      c.out_len.store(0);
    }
    if (c.cut_on_close.load()) {
      const off_t at = ::lseek(fd, 0, SEEK_CUR);
      struct stat st;
      if (at >= 0 && ::fstat(fd, &st) == 0 && at < st.st_size) (void)::ftruncate(fd, at);
    }
    if (!c.standard.load()) ::close(fd);
  }
}

// ------------------------------------------------------------ the signal mask

const sigset_t& fatal_signals() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    for (const FatalSignal& f : kFatalSignals) sigaddset(&s, f.number);
    return s;
  }();
  return set;
}

SignalBlock::SignalBlock() { ::sigprocmask(SIG_BLOCK, &fatal_signals(), &saved_); }
SignalBlock::~SignalBlock() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace records_detail

using records_detail::Channel;
using records_detail::channel;

void open_channel(int unit, std::string_view name_text, OpenStatus status) {
  using namespace records_detail;
  Channel& c = channel_or_fail(unit, "open");
  if (c.open) close_channel(unit);

  const std::string_view name = trimmed_name(name_text);
  try {
    c.name.assign(name);
  } catch (const std::bad_alloc&) {
    c.has_name = false;
    runtime_failure("no space", Reason::own("out of free space"), unit);
  }
  c.has_name = true;
  c.eof = false;
  c.write_flag.store(false);
  c.strip_cr = false;
  if (name.empty()) runtime_failure("open", Reason::own("null file name"), unit);
  if (name.size() > kMaxNameLength) runtime_failure("open", Reason::os(ENAMETOOLONG), unit);
  // A NUL byte would silently shorten the name the system sees.
  if (name.find('\0') != std::string_view::npos) runtime_failure("open", Reason::os(EINVAL), unit);

  int fd = -1;
  bool write_access = false;
  bool write_flag = false;
  if (status == OpenStatus::old) {
    struct stat st;
    if (::stat(c.name.c_str(), &st) != 0) runtime_failure("open", Reason::os(errno), unit);
    fd = open_fd(c.name, O_RDONLY);
    if (fd < 0) runtime_failure("open", Reason::os(errno), unit);
  } else if (struct stat st; ::stat(c.name.c_str(), &st) == 0 && waits_for_reader(st)) {
    // Open for reading too, the process would be a reader of its own
    // output: a FIFO would not wait for its reader, and a reader that goes
    // away would leave the writes waiting for ever instead of failing.
    fd = open_fd(c.name, O_WRONLY);
    if (fd < 0) runtime_failure("open", Reason::os(errno), unit);
    write_access = true;
  } else {
    fd = open_fd(c.name, O_RDWR);
    write_access = fd >= 0;
    if (fd < 0) fd = open_fd(c.name, O_RDONLY);
    if (fd < 0) {
      // Emptied only once the lock is held, so that a file another run is
      // writing stays whole.
      fd = open_fd(c.name, O_WRONLY | O_CREAT);
      if (fd < 0) runtime_failure("open", Reason::os(errno), unit);
      write_access = true;
      write_flag = true;
    }
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    runtime_failure("open", Reason::own("can't stat file"), unit);
  }
  if (status == OpenStatus::unknown && S_ISREG(st.st_mode)) {
    if (!lock_exclusively(fd)) {
      ::close(fd);
      runtime_failure("open", Reason::own("Locked by another run"), unit);
    }
    if (write_flag && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
      const int e = errno;
      ::close(fd);
      runtime_failure("open", Reason::os(e), unit);
    }
  }
  SignalBlock block;
  c.open = true;
  c.write_access = write_access;
  c.positionable = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
  c.in_pos = c.in_len = 0;
  c.out_len.store(0);
  c.standard.store(false);
  c.cut_on_close.store(c.positionable);
  c.write_flag.store(write_flag);
  c.fd.store(fd);
}

void close_channel(int unit) {
  using namespace records_detail;
  if (!valid_unit(unit)) return;
  channel(unit);
  CloseError error;
  close_one(unit, &error);
  if (error.set) raise_close_error(error);
}

void close_all_channels() {
  using namespace records_detail;
  CloseError error;
  close_every_channel(&error);
  if (error.set) raise_close_error(error);
}

void close_all_channels_quietly() noexcept { records_detail::close_every_channel(nullptr); }

void write_line(int unit, std::string_view text) {
  using namespace records_detail;
  note_operation(Direction::writing, unit);
  Channel& c = writable_channel(unit);
  put_bytes(unit, c, text);
  put_bytes(unit, c, "\n");
}

std::optional<FileIdentity> channel_file_identity(int unit) {
  using namespace records_detail;
  if (!valid_unit(unit)) return std::nullopt;
  const Channel& c = channel(unit);
  struct stat st;
  if (!c.open || c.standard.load() || ::fstat(c.fd.load(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

int64_t channel_file_size(int unit) {
  using namespace records_detail;
  if (!valid_unit(unit)) return -1;
  const Channel& c = channel(unit);
  struct stat st;
  if (!c.open || ::fstat(c.fd.load(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

void set_strip_cr_before_lf(int unit, bool on) {
  using namespace records_detail;
  if (!valid_unit(unit)) return;
  Channel& c = channel(unit);
  if (c.open) c.strip_cr = on;
}

}  // namespace quvel
