#include "scan/null_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "model/model.h"

namespace quvel::scan {

namespace {

// The first bytes of a file; a change to the layout below changes them.
constexpr char kMagic[8] = {'q', 'v', 'n', 'u', 'l', 'l', '1', '\n'};
// More than any null holds (a class's values number in the tens of thousands).
constexpr std::size_t kMostBytes = std::size_t{64} << 20;

// FNV-1a, 64 bits: a checksum against damaged files, not against forgery
// (whoever can write the cache can write a matching checksum).
uint64_t hash64(std::string_view bytes, uint64_t h = 0xcbf29ce484222325ull) {
  for (const unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

template <class T>
void put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void put_bytes(std::string& out, std::string_view bytes) {
  put(out, static_cast<uint64_t>(bytes.size()));
  out.append(bytes);
}

// Reads what put wrote, refusing to read past the end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  template <class T>
  bool get(T& value) {
    if (bytes_.size() - at_ < sizeof value) return false;
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return true;
  }
  bool get_bytes(std::string_view& out) {
    uint64_t size = 0;
    if (!get(size) || size > bytes_.size() - at_) return false;
    out = bytes_.substr(at_, size);
    at_ += size;
    return true;
  }
  bool get_floats(std::vector<float>& out) {
    uint64_t count = 0;
    if (!get(count) || count > (bytes_.size() - at_) / sizeof(float)) return false;
    out.resize(count);
    // memcpy's pointers must not be null, even for no bytes.
    if (count > 0) std::memcpy(out.data(), bytes_.data() + at_, count * sizeof(float));
    at_ += count * sizeof(float);
    return true;
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

void put_count(std::string& out, const TailCount& count) {
  put(out, count.floor());
  put(out, static_cast<uint64_t>(count.values().size()));
  out.append(reinterpret_cast<const char*>(count.values().data()),
             count.values().size() * sizeof(float));
}

// A TailCount as put_count wrote it: its values descending and finite, as
// every sample is.
bool get_count(Reader& in, TailCount& count) {
  float floor = 0.0f;
  std::vector<float> values;
  if (!in.get(floor) || !in.get_floats(values) || !std::isfinite(floor)) return false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i]) || (i > 0 && values[i] > values[i - 1])) return false;
  }
  count = TailCount(std::move(values), floor);
  return true;
}

bool read_whole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // The size the file has now, read at once; whatever it has past that
  // the way any stream is read.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size > 0 && in) {
    out.resize(static_cast<std::size_t>(size));
    in.read(out.data(), size);
    out.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return false;
    in.clear();
  } else {
    out.clear();
    in.clear();
    in.seekg(0, std::ios::beg);
  }
  out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The file this code runs from: the program, or the library a front end
// (the Python module) loaded it in; "" when the process's map of its
// memory does not tell.
std::string loaded_from() {
  const auto here = reinterpret_cast<uintptr_t>(&loaded_from);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long from = 0;
    unsigned long to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) != 2 || here < from || here >= to)
      continue;
    const std::size_t path = line.find('/');
    return path == std::string::npos ? "" : line.substr(path);
  }
  return "";
}

// What tells this build from another: a rebuilt search may measure other
// nulls, so a null is only taken from the build that measured it.
std::string program_identity() {
  std::string id = QUVEL_VERSION;
  struct stat status {};
  const std::string file = loaded_from();
  if ((!file.empty() && ::stat(file.c_str(), &status) == 0) ||
      ::stat("/proc/self/exe", &status) == 0) {
    put(id, static_cast<uint64_t>(status.st_dev));
    put(id, static_cast<uint64_t>(status.st_ino));
    put(id, static_cast<int64_t>(status.st_size));
    put(id, static_cast<int64_t>(status.st_mtim.tv_sec));
    put(id, static_cast<int64_t>(status.st_mtim.tv_nsec));
  }
  return id;
}

std::string hex(uint64_t value) {
  static const char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = digits[value & 15];
  return out;
}

}  // namespace

NullCache::NullCache(std::string folder, const std::string& model_dir, const ScanSettings& settings,
                     int64_t region_windows) {
  if (folder.empty()) return;
  std::string key;
  // The sampling of the null and the search's settings.
  put(key, kNullChunkLetters);
  put(key, kNullChunks);
  put(key, TailCount::kTailPoints);
  put(key, settings.threshold);
  put(key, settings.min_distance);
  put(key, region_windows);
  for (int k = kLdfbFile; k <= kSiteListFile; ++k) {
    std::string bytes;
    if (!read_whole(model_file_path(model_dir, k), bytes)) return;
    put_bytes(key, kModelFileNames[k]);
    put_bytes(key, bytes);
  }
  // The file names come from the model and the settings alone, so that a
  // rebuilt program replaces the files of the one before rather than adding
  // to them.
  stem_ = hex(hash64(key));
  put_bytes(key, program_identity());
  key_ = std::move(key);
  folder_ = std::move(folder);
}

std::string NullCache::user_folder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/quvel/null";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/quvel/null";
  return "";
}

std::string NullCache::path(int gc) const {
  return folder_ + "/" + stem_ + "-gc" + std::to_string(gc) + ".null";
}

std::optional<NullCurve> NullCache::load(int gc) const {
  if (!enabled()) return std::nullopt;
  std::string bytes;
  struct stat status {};
  if (::stat(path(gc).c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::size_t>(status.st_size) > kMostBytes || !read_whole(path(gc), bytes) ||
      bytes.size() < sizeof kMagic + sizeof(uint64_t)) {
    return std::nullopt;
  }
  const std::string_view body(bytes.data(), bytes.size() - sizeof(uint64_t));
  uint64_t checksum = 0;
  std::memcpy(&checksum, bytes.data() + body.size(), sizeof checksum);
  if (checksum != hash64(body) ||
      body.substr(0, sizeof kMagic) != std::string_view(kMagic, sizeof kMagic)) {
    return std::nullopt;
  }
  Reader in(body.substr(sizeof kMagic));
  std::string_view key;
  NullCurve curve;
  int32_t stored_gc = 0;
  if (!in.get_bytes(key) || key != key_ || !in.get(stored_gc) || stored_gc != gc ||
      !in.get(curve.letters) || !get_count(in, curve.predictions) || !in.get(curve.block_windows) ||
      !in.get(curve.blocks) || !get_count(in, curve.block_best) || !in.done() ||
      curve.letters <= 0 || curve.block_windows < 0 || curve.blocks < 0) {
    return std::nullopt;
  }
  curve.gc = gc;
  return curve;
}

void NullCache::store(const NullCurve& curve) const {
  if (!enabled()) return;
  std::string bytes(kMagic, sizeof kMagic);
  put_bytes(bytes, key_);
  put(bytes, static_cast<int32_t>(curve.gc));
  put(bytes, curve.letters);
  put_count(bytes, curve.predictions);
  put(bytes, curve.block_windows);
  put(bytes, curve.blocks);
  put_count(bytes, curve.block_best);
  put(bytes, hash64(bytes));

  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  std::string temporary = folder_ + "/." + stem_ + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool closed = ::close(fd) == 0;
  if (written != bytes.size() || !closed ||
      ::rename(temporary.c_str(), path(curve.gc).c_str()) != 0) {
    ::unlink(temporary.c_str());
  }
}

}  // namespace quvel::scan
