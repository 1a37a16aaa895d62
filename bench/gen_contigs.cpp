// Seeded random multi-record FASTA, as an assembly or a metagenome gives
// it: `gen_contigs SEED COUNT MIN MAX FILE [ALPHA]` writes COUNT records
// whose lengths are spread evenly on a log scale from MIN to MAX letters
// or, with ALPHA, follow a Pareto law of that index cut to MIN..MAX (most
// contigs short, a few long, as assemblers leave them), each of its own G+C
// content (20-80%), 60 letters to a line; FILE "-" is standard output (to
// pipe into gzip).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

uint64_t next(uint64_t& state) {  // splitmix64
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

double unit(uint64_t& state) { return static_cast<double>(next(state) >> 11) * 0x1.0p-53; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "use: gen_contigs SEED COUNT MIN MAX FILE [ALPHA]\n");
    return 2;
  }
  uint64_t state = std::strtoull(argv[1], nullptr, 10);
  const long long count = std::strtoll(argv[2], nullptr, 10);
  const double least = std::strtod(argv[3], nullptr);
  const double most = std::strtod(argv[4], nullptr);
  if (count < 1 || least < 1 || most < least) {
    std::fprintf(stderr, "gen_contigs: COUNT >= 1 and 1 <= MIN <= MAX expected\n");
    return 2;
  }
  const double alpha = argc == 7 ? std::strtod(argv[6], nullptr) : 0.0;
  if (argc == 7 && !(alpha > 0)) {
    std::fprintf(stderr, "gen_contigs: ALPHA > 0 expected\n");
    return 2;
  }
  const double cut = std::pow(least / most, alpha);  // the Pareto law's share beyond MAX
  const std::string path = argv[5];
  std::FILE* out = path == "-" ? stdout : std::fopen(path.c_str(), "w");
  if (!out) {
    std::perror(path.c_str());
    return 1;
  }
  std::string line;
  long long letters = 0;
  for (long long r = 0; r < count; ++r) {
    const double u = unit(state);
    const auto length = static_cast<long long>(
        std::llround(alpha > 0 ? std::min(most, least * std::pow(1 - u * (1 - cut), -1 / alpha))
                               : least * std::pow(most / least, u)));
    const int gc = 20 + static_cast<int>(next(state) % 61);
    std::fprintf(out, ">contig_%lld length=%lld gc=%d\n", r + 1, length, gc);
    for (long long done = 0; done < length;) {
      line.clear();
      for (int n = 0; n < 60 && done < length; ++n, ++done) {
        const auto pick = static_cast<int>(next(state) % 200);
        line += pick < gc ? 'C' : pick < 2 * gc ? 'G' : pick < 100 + gc ? 'A' : 'T';
      }
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), out);
    }
    letters += length;
  }
  std::fprintf(stderr, "gen_contigs: %lld records, %lld letters\n", count, letters);
  return std::fclose(out) == 0 ? 0 : 1;
}
