// The time each inflater of the build takes to inflate a gzip file whole,
// member by member as quvel-scan's reader does, in memory from a file read
// first: one line per inflater, "NAME MS".
//
//   bench_inflate FILE.gz
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "scan/inflate.h"

int main(int argc, char** argv) {
  using namespace quvel::scan;
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_inflate FILE.gz\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<unsigned char> out(std::size_t{1} << 18);
  for (const InflaterKind kind : built_inflaters()) {
    const auto inflater = Inflater::make(kind);
    const auto start = std::chrono::steady_clock::now();
    std::size_t at = 0;
    std::size_t text = 0;
    bool in_member = false;
    while (at < bytes.size() || in_member) {
      if (!in_member) inflater->restart();
      in_member = true;
      const Inflater::Step step =
          inflater->step(bytes.data() + at, bytes.size() - at, out.data(), out.size());
      at += step.taken;
      text += step.made;
      if (step.state == Inflater::State::member_end) in_member = false;
      if (step.state == Inflater::State::damaged ||
          (step.taken == 0 && step.made == 0 && in_member)) {
        std::fprintf(stderr, "bench_inflate: %s: cannot inflate '%s'\n", inflater_name(kind),
                     argv[1]);
        return 1;
      }
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s %.0f %zu\n", inflater_name(kind), ms, text);
  }
  return 0;
}
