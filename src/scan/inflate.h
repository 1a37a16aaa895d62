// The deflate data of gzip members, inflated by zlib or, where the build
// found it, by ISA-L's igzip, which takes about half zlib's time on
// x86-64. Both read the same members to the same bytes; zlib is the plain
// one that igzip is tested against.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace quvel::scan {

enum class InflaterKind { zlib, igzip };

// The inflaters of this build, zlib first.
std::vector<InflaterKind> built_inflaters();
// The fastest of them, the one a reader takes unless told otherwise.
InflaterKind fastest_inflater();
const char* inflater_name(InflaterKind kind);

// Inflates one gzip member at a time, header and check value included:
// restart() at a member's first byte, then step() until the member ends.
class Inflater {
 public:
  enum class State { going, member_end, damaged };
  struct Step {
    std::size_t taken = 0;  // input bytes used
    std::size_t made = 0;   // output bytes written
    State state = State::going;
  };

  static std::unique_ptr<Inflater> make(InflaterKind kind);
  virtual ~Inflater() = default;

  virtual void restart() = 0;
  // As much as fits of `out` from `in`. `in` may be empty: at the input's
  // end the inflater may still hold output.
  virtual Step step(const unsigned char* in, std::size_t in_size, unsigned char* out,
                    std::size_t out_size) = 0;
  // What is wrong with the data, after a step that found it damaged.
  virtual std::string damage() const = 0;
};

}  // namespace quvel::scan
