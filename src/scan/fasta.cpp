#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "scan/scan.h"

namespace quvel::scan {

namespace {

constexpr std::size_t kBufferSize = 1 << 18;

gzFile as_gz(void* file) { return static_cast<gzFile>(file); }

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool is_letter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string shown_char(int c) {
  char text[16];
  if (c > 0x20 && c < 0x7f) {
    std::snprintf(text, sizeof text, "'%c'", c);
  } else {
    std::snprintf(text, sizeof text, "0x%02X", c);
  }
  return text;
}

}  // namespace

FastaReader::FastaReader(const std::string& path)
    : display_(path == "-" ? "standard input" : path), buffer_(kBufferSize) {
  int fd = 0;
  if (path == "-") {
    fd = dup(STDIN_FILENO);
    if (fd < 0) {
      throw ScanError("cannot read standard input: " + std::string(std::strerror(errno)));
    }
  } else {
    fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      throw ScanError("cannot open '" + path + "': " + std::strerror(errno));
    }
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
      close(fd);
      throw ScanError("cannot read '" + path + "': " + std::strerror(EISDIR));
    }
  }
  // zlib tells gzip from plain input by the magic bytes, and reads on
  // through every further gzip member that follows the first.
  gzFile file = gzdopen(fd, "rb");
  if (file == nullptr) {
    close(fd);
    throw ScanError("cannot read '" + display_ + "': out of memory");
  }
  gzbuffer(file, kBufferSize);
  file_ = file;
}

FastaReader::~FastaReader() {
  if (file_ != nullptr) gzclose(as_gz(file_));
}

void FastaReader::fail(int64_t line, const std::string& what) const {
  throw ScanError(display_ + ":" + std::to_string(line) + ": " + what);
}

void FastaReader::fill() {
  pos_ = 0;
  end_ = 0;
  if (input_done_) return;
  const int got = gzread(as_gz(file_), buffer_.data(), static_cast<unsigned>(buffer_.size()));
  int code = Z_OK;
  const char* message = gzerror(as_gz(file_), &code);
  if (got < 0 || (code != Z_OK && code != Z_STREAM_END)) {
    std::string reason = code == Z_ERRNO ? std::strerror(errno) : message;
    if (code == Z_BUF_ERROR) reason = "truncated gzip data";
    if (code == Z_DATA_ERROR) reason = "corrupt gzip data (" + reason + ")";
    throw ScanError("cannot read '" + display_ + "': " + reason);
  }
  if (got == 0) {
    input_done_ = true;
    return;
  }
  end_ = static_cast<std::size_t>(got);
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
  for (int c = get(); c != -1; c = get()) {
    if (c == '\n') {
      ++line_;
      break;
    }
    if (is_space(c)) in_name = false;
    if (in_name) pending_name_ += static_cast<char>(c);
  }
  if (pending_name_.empty()) fail(pending_line_, "header without a name");
  header_pending_ = true;
}

bool FastaReader::next(FastaRecord& record) {
  if (!started_) {
    started_ = true;
    // Only blank lines may come before the first header.
    bool line_start = true;
    for (int c = get(); c != -1; c = get()) {
      if (c == '\n') {
        ++line_;
        line_start = true;
      } else if (c == '>' && line_start) {
        read_header();
        break;
      } else if (is_space(c)) {
        line_start = false;
      } else {
        fail(line_, "sequence data before the first header line");
      }
    }
    if (!header_pending_) fail(line_, "no FASTA record in the input");
  }
  if (!header_pending_) return false;

  header_pending_ = false;
  record.name = pending_name_;
  record.header_line = pending_line_;
  record.letters.clear();
  bool line_start = true;
  for (int c = get(); c != -1; c = get()) {
    if (is_letter(c)) {
      record.letters += static_cast<char>(c);
      line_start = false;
    } else if (c == '\n') {
      ++line_;
      line_start = true;
    } else if (c == '>' && line_start) {
      read_header();
      break;
    } else if (is_space(c)) {
      line_start = false;
    } else {
      fail(line_, "invalid character " + shown_char(c) + " in the sequence of '" + record.name +
                      "'");
    }
    if (static_cast<int64_t>(record.letters.size()) > kMaxRecordLength) {
      fail(record.header_line, "record '" + record.name + "' is longer than " +
                                   std::to_string(kMaxRecordLength) + " letters");
    }
  }
  if (record.letters.empty()) {
    fail(record.header_line, "record '" + record.name + "' has no sequence");
  }
  ++records_;
  return true;
}

}  // namespace quvel::scan
