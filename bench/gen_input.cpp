// Seeded random benchmark input: `gen_input seq SEED LETTERS FILE` writes a
// sequence file (a title, then 60 letters to a line); `gen_input sites SEED
// COUNT FILE` writes a bs.list of COUNT random 8-letter sites.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

uint64_t next(uint64_t& state) {  // splitmix64
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::strcmp(argv[1], "seq") != 0 && std::strcmp(argv[1], "sites") != 0)) {
    std::fprintf(stderr, "use: gen_input seq|sites SEED COUNT FILE\n");
    return 2;
  }
  uint64_t state = std::strtoull(argv[2], nullptr, 10);
  const long long count = std::strtoll(argv[3], nullptr, 10);
  std::FILE* out = std::fopen(argv[4], "w");
  if (!out) {
    std::perror(argv[4]);
    return 1;
  }
  static const char kLetters[] = "ACGT";
  if (argv[1][1] == 'e') {
    std::fprintf(out, "random sequence, seed %s, %lld letters\n", argv[2], count);
    char line[61];
    for (long long done = 0; done < count;) {
      int n = 0;
      for (; n < 60 && done < count; ++n, ++done) line[n] = kLetters[next(state) & 3];
      line[n] = '\n';
      std::fwrite(line, 1, n + 1, out);
    }
  } else {
    for (long long s = 1; s <= count; ++s) {
      std::string site;
      for (int m = 0; m < 8; ++m) site += kLetters[next(state) & 3];
      const int tenths = static_cast<int>(next(state) % 200) - 50;  // -5.0 .. 14.9
      std::fprintf(out, "    R%-5lld %s%39s%4.1f\n", s % 100000, site.c_str(), "", tenths / 10.0);
    }
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
