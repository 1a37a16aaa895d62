// Shared pieces of the fuzz targets: the front end's handling of a run-time
// failure, files made from fuzz input, and the checks that every failure
// leaves the channel table and the descriptors as it found them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "records/channel_table.h"
#include "records/records.h"

namespace quvel::fuzz {

// A fault the sanitizers cannot see: stop with a message so that libFuzzer
// saves the input.
[[noreturn]] inline void violated(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}
#define QUVEL_FUZZ_CHECK(cond)                   \
  do {                                           \
    if (!(cond)) ::quvel::fuzz::violated(#cond); \
  } while (0)

// What a front end does with a run-time failure, short of ending the
// process: its report must be formed, and every channel closed. The
// fatal-signal handlers are not installed: libFuzzer owns SIGINT and friends
// in this process.
inline void handle_failure(const RunFailure& failure) {
  QUVEL_FUZZ_CHECK(!failure.report().empty());
  close_all_channels_quietly();
}

// An in-memory file holding `bytes`, reachable by a path, so that
// open_channel sees an ordinary positionable file.
class MemFile {
 public:
  MemFile(const uint8_t* data, std::size_t size) {
    fd_ = ::memfd_create("quvel-fuzz", MFD_CLOEXEC);
    if (fd_ < 0) violated("memfd_create");
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      if (n <= 0) violated("write to memfd");
      done += static_cast<std::size_t>(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemFile() { ::close(fd_); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  const std::string& path() const { return path_; }

  // The whole file as it is now (a channel may have rewritten it).
  std::string contents() const {
    std::string out;
    char buffer[1 << 14];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
      if (n < 0) violated("read memfd");
      if (n == 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// A directory of the process for files the targets write, removed at exit.
inline const std::string& scratch_dir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quvel-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) violated("mkdtemp");
    static std::string removal;
    removal = pattern;
    std::atexit([] {
      for (const char* name : {"ldfb.zel", "five.mat", "bs.list", "report"}) {
        ::unlink((removal + "/" + name).c_str());
      }
      ::rmdir(removal.c_str());
    });
    return pattern;
  }();
  return dir;
}

inline void write_whole_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) violated("open scratch file");
  if (records_detail::write_fully(fd, bytes.data(), bytes.size()) != 0)
    violated("write scratch file");
  ::close(fd);
}

// The descriptors open in the process, from /proc/self/fd.
inline std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) violated("opendir /proc/self/fd");
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Taken at the start of an input; at its end no descriptor may be open that
// was not open before, stopped or not.
class DescriptorCheck {
 public:
  DescriptorCheck() : before_(open_descriptors()) {}
  void verify() const { QUVEL_FUZZ_CHECK(open_descriptors() == before_); }

 private:
  std::vector<int> before_;
};

// After an input, stopped or not, the channels it used are closed again.
inline void check_closed(std::initializer_list<int> units) {
  for (int unit : units) {
    QUVEL_FUZZ_CHECK(!records_detail::channel(unit).open);
    QUVEL_FUZZ_CHECK(records_detail::channel(unit).fd.load() < 0);
  }
}

}  // namespace quvel::fuzz
