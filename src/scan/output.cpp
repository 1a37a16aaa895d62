// The output file: built under a temporary name and put in place only when
// the run has succeeded, so that whatever stops a run the file named by -o
// holds its old content or the whole new output.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "records/records.h"
#include "scan/scan.h"

namespace quvel::scan {

namespace {

// Short, so that the temporary name fits wherever the output's name fits.
constexpr const char kTemporaryPattern[] = ".quvel-scan.XXXXXX";
constexpr int kMaxLinks = 40;  // as the kernel's limit on links in a path

std::string directory_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a name ends at once every symbolic link is followed; the last
// link's target may not exist yet (the shell's '>' creates it too).
std::string resolve_links(const std::string& path, const std::string& shown) {
  std::string current = path;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat status {};
    if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return current;
    std::string target(PATH_MAX, '\0');
    const ssize_t length = readlink(current.c_str(), target.data(), target.size());
    if (length < 0) throw ScanError("cannot create " + shown + ": " + std::strerror(errno));
    target.resize(static_cast<std::size_t>(length));
    current = target.front() == '/' ? target : directory_of(current) + "/" + target;
  }
  throw ScanError("cannot create " + shown + ": " + std::strerror(ELOOP));
}

std::string temporary_directory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

}  // namespace

Output::Output(const std::string& path) {
  if (path.empty() || path == "-") {
    file_ = stdout;
    shown_ = "standard output";
    return;
  }
  shown_ = "'" + path + "'";
  target_ = resolve_links(path, shown_);
  struct stat status {};
  const bool exists = stat(target_.c_str(), &status) == 0;
  // A device or a pipe is written directly: it has nothing to keep.
  if (exists && !S_ISREG(status.st_mode)) {
    file_ = std::fopen(target_.c_str(), "w");
    if (file_ == nullptr) fail_open();
    target_.clear();
    return;
  }
  // As with the shell's '>': a file we may not write is not replaced.
  if (exists && access(target_.c_str(), W_OK) != 0) {
    throw ScanError("cannot write " + shown_ + ": " + std::strerror(errno));
  }
  // The kernel's files (/proc, /sys) look like regular files and may even
  // open for writing, but take no output.
  struct statfs filesystem {};
  if (exists && statfs(target_.c_str(), &filesystem) == 0 &&
      (filesystem.f_type == PROC_SUPER_MAGIC || filesystem.f_type == SYSFS_MAGIC)) {
    throw ScanError("cannot write " + shown_ + ": a file of the kernel's " +
                    (filesystem.f_type == PROC_SUPER_MAGIC ? "/proc" : "/sys") +
                    " file system, which takes no output");
  }

  RemovalOnInterrupt removal;
  std::string temporary = directory_of(target_) + "/" + kTemporaryPattern;
  int fd = mkstemp(temporary.data());
  if (fd < 0 && exists && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    // A writable file in a folder we may not write: the output is built
    // elsewhere and copied over the file once the run has succeeded.
    temporary = temporary_directory() + "/" + kTemporaryPattern;
    fd = mkstemp(temporary.data());
    copy_on_commit_ = true;
  }
  if (fd < 0) {
    // The name that failed is the temporary one: the message names its folder.
    throw ScanError("cannot create " + shown_ + ": " + std::strerror(errno) +
                    " (making a file in '" + directory_of(temporary) + "')");
  }
  temporary_ = temporary;
  removal.arm(temporary_);
  removal.release();
  mode_t mode = 0;
  if (exists) {
    mode = status.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (!copy_on_commit_) fchmod(fd, mode);
  file_ = fdopen(fd, "w");
  if (file_ == nullptr) {
    close(fd);
    discard_temporary();
    fail_open();
  }
}

Output::~Output() {
  if (file_ != nullptr && file_ != stdout) std::fclose(file_);
  discard_temporary();
}

void Output::discard_temporary() {
  if (temporary_.empty()) return;
  unlink(temporary_.c_str());
  disarm_removal_on_interrupt();
  temporary_.clear();
}

void Output::write(std::string_view text) {
  if (capture_ != nullptr) {
    capture_->append(text);
    return;
  }
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
    fail_write();
  }
}

void Output::commit() {
  if (capture_ != nullptr) return;
  if (std::fflush(file_) != 0 || std::ferror(file_)) fail_write();
  if (file_ == stdout) return;
  if (!temporary_.empty() && !copy_on_commit_ && fsync(fileno(file_)) != 0) fail_write();
  FILE* file = file_;
  file_ = nullptr;
  if (std::fclose(file) != 0) fail_write();
  if (temporary_.empty()) return;
  if (copy_on_commit_) {
    copy_into_target();
    discard_temporary();
    return;
  }
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    throw ScanError("cannot write " + shown_ + ": " + std::strerror(errno));
  }
  disarm_removal_on_interrupt();
  temporary_.clear();
}

void Output::copy_into_target() {
  const int in = open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail_write();
  const int out = open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) {
    const int error = errno;
    close(in);
    errno = error;
    fail_write();
  }
  char buffer[1 << 16];
  bool ok = true;
  for (;;) {
    const ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < got;) {
      const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) ok = false;
      done += put > 0 ? put : 0;
    }
    if (!ok) break;
  }
  const int error = errno;
  close(in);
  if (close(out) != 0 && ok) ok = false;
  if (!ok) {
    errno = error;
    fail_write();
  }
}

void Output::fail_open() const {
  throw ScanError("cannot create " + shown_ + ": " + std::strerror(errno));
}

void Output::fail_write() const {
  throw ScanError("write error on " + shown_ + ": " + std::strerror(errno));
}

}  // namespace quvel::scan
