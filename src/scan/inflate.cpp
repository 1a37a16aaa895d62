#include "scan/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>
#include <string_view>

#if defined(QUVEL_HAVE_IGZIP)
#include <isa-l/igzip_lib.h>
#endif

namespace quvel::scan {

namespace {

// Both libraries count their buffers in 32 bits.
constexpr std::size_t kMostPerStep = UINT_MAX;

class ZlibInflater final : public Inflater {
 public:
  ZlibInflater() {
    constexpr int kGzipWindowBits = 15 + 16;  // largest window, gzip wrapper only
    if (inflateInit2(&stream_, kGzipWindowBits) != Z_OK) throw std::bad_alloc();
  }
  ~ZlibInflater() override { inflateEnd(&stream_); }
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;

  void restart() override {
    if (inflateReset(&stream_) != Z_OK) throw std::bad_alloc();
  }

  Step step(const unsigned char* in, std::size_t in_size, unsigned char* out,
            std::size_t out_size) override {
    in_size = std::min(in_size, kMostPerStep);
    out_size = std::min(out_size, kMostPerStep);
    stream_.next_in = const_cast<unsigned char*>(in);
    stream_.avail_in = static_cast<uInt>(in_size);
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(out_size);
    const int status = inflate(&stream_, Z_NO_FLUSH);
    Step step{in_size - stream_.avail_in, out_size - stream_.avail_out, State::going};
    if (status == Z_STREAM_END) {
      step.state = State::member_end;
    } else if (status == Z_DATA_ERROR || status == Z_NEED_DICT) {
      damage_ = stream_.msg != nullptr ? stream_.msg : "invalid data";
      step.state = State::damaged;
    } else if (status == Z_MEM_ERROR) {
      throw std::bad_alloc();
    }
    // Z_OK, or Z_BUF_ERROR when it could make no progress: more input.
    return step;
  }

  std::string damage() const override { return damage_; }

 private:
  z_stream stream_{};
  std::string damage_;
};

#if defined(QUVEL_HAVE_IGZIP)
// The length of the gzip header at the front of `bytes`, or 0 while it may
// go on past them. A header that is no gzip header ends at its fixed part:
// igzip names its fault.
std::size_t gzip_header_length(std::string_view bytes) {
  constexpr std::size_t kFixed = 10;
  constexpr unsigned kText = 1, kHeaderCheck = 2, kExtra = 4, kName = 8, kComment = 16;
  constexpr unsigned kKnownFlags = kText | kHeaderCheck | kExtra | kName | kComment;
  constexpr unsigned char kDeflate = 8;
  if (bytes.size() < kFixed) return 0;
  const auto flags = static_cast<unsigned char>(bytes[3]);
  if (static_cast<unsigned char>(bytes[2]) != kDeflate || (flags & ~kKnownFlags) != 0) {
    return kFixed;
  }
  std::size_t length = kFixed;
  if ((flags & kExtra) != 0) {
    if (bytes.size() < length + 2) return 0;
    length += 2 + static_cast<unsigned char>(bytes[length]) +
              (std::size_t{static_cast<unsigned char>(bytes[length + 1])} << 8);
  }
  for (const unsigned field : {kName, kComment}) {
    if ((flags & field) == 0) continue;
    const std::size_t end = length < bytes.size() ? bytes.find('\0', length) : bytes.npos;
    if (end == bytes.npos) return 0;
    length = end + 1;
  }
  if ((flags & kHeaderCheck) != 0) length += 2;
  return bytes.size() >= length ? length : 0;
}

// igzip checks a header's check value wrongly when the header comes in
// pieces (ISA-L 2.30), so a header is gathered here and handed over whole;
// one longer than kMostHeld (a name of that length) goes over as it comes.
class IgzipInflater final : public Inflater {
 public:
  IgzipInflater() : state_(std::make_unique<inflate_state>()) { restart(); }

  void restart() override {
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_GZIP;
    header_.clear();
    in_header_ = true;
  }

  Step step(const unsigned char* in, std::size_t in_size, unsigned char* out,
            std::size_t out_size) override {
    if (!in_header_) return inflate(in, in_size, out, out_size, 0);
    constexpr std::size_t kMostHeld = 1 << 16;
    // The bytes up to the header's end, if it ends in them.
    std::size_t taken = std::min(in_size, kMostHeld - header_.size());
    header_.append(reinterpret_cast<const char*>(in), taken);
    const std::size_t length = gzip_header_length(header_);
    if (length == 0 && header_.size() < kMostHeld) return {taken, 0, State::going};
    if (length > 0) {
      taken -= header_.size() - length;
      header_.resize(length);
    }
    in_header_ = false;
    Step header = inflate(reinterpret_cast<const unsigned char*>(header_.data()), header_.size(),
                          out, out_size, 0);
    header.taken = taken;
    if (header.state != State::going || header.made > 0) return header;
    return inflate(in + taken, in_size - taken, out, out_size, taken);
  }

  std::string damage() const override { return damage_; }

 private:
  Step inflate(const unsigned char* in, std::size_t in_size, unsigned char* out,
               std::size_t out_size, std::size_t taken_before) {
    in_size = std::min(in_size, kMostPerStep);
    out_size = std::min(out_size, kMostPerStep);
    inflate_state& s = *state_;
    s.next_in = const_cast<unsigned char*>(in);
    s.avail_in = static_cast<uint32_t>(in_size);
    s.next_out = out;
    s.avail_out = static_cast<uint32_t>(out_size);
    const int status = isal_inflate(&s);
    Step step{taken_before + in_size - s.avail_in, out_size - s.avail_out, State::going};
    if (status != ISAL_DECOMP_OK) {
      damage_ = message(status);
      step.state = State::damaged;
    } else if (s.block_state == ISAL_BLOCK_FINISH) {
      step.state = State::member_end;
    }
    return step;
  }

  // zlib's words for the same faults, where it has them.
  static const char* message(int status) {
    switch (status) {
      case ISAL_INVALID_BLOCK:
        return "invalid block";
      case ISAL_INVALID_SYMBOL:
        return "invalid code";
      case ISAL_INVALID_LOOKBACK:
        return "invalid distance too far back";
      case ISAL_INVALID_WRAPPER:
        return "incorrect header";
      case ISAL_UNSUPPORTED_METHOD:
        return "unknown compression method";
      case ISAL_INCORRECT_CHECKSUM:
        return "incorrect data check";
      case ISAL_NEED_DICT:
        return "a preset dictionary is needed";
      default:
        return "invalid data";
    }
  }

  std::unique_ptr<inflate_state> state_;  // about 40 KiB
  std::string header_;                    // a member's header, gathered
  bool in_header_ = true;
  std::string damage_;
};
#endif

}  // namespace

std::vector<InflaterKind> built_inflaters() {
#if defined(QUVEL_HAVE_IGZIP)
  return {InflaterKind::zlib, InflaterKind::igzip};
#else
  return {InflaterKind::zlib};
#endif
}

InflaterKind fastest_inflater() { return built_inflaters().back(); }

const char* inflater_name(InflaterKind kind) {
  return kind == InflaterKind::igzip ? "igzip" : "zlib";
}

std::unique_ptr<Inflater> Inflater::make(InflaterKind kind) {
#if defined(QUVEL_HAVE_IGZIP)
  if (kind == InflaterKind::igzip) return std::make_unique<IgzipInflater>();
#endif
  (void)kind;
  return std::make_unique<ZlibInflater>();
}

}  // namespace quvel::scan
