// Coding sequence for the evaluation's background: long open reading
// frames, from the first start codon after a stop to the next stop.
#include <cctype>

#include "train/train.h"

namespace quvel {

std::vector<std::string> long_orfs(const Sequence& genome, int32_t min_length) {
  std::string plus(genome.se.substr(1, static_cast<size_t>(genome.lseq)));
  for (auto& c : plus) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string strands[] = {plus, reverse_complement(plus)};
  std::vector<std::string> orfs;
  for (const std::string& s : strands) {
    const size_t n = s.size();
    for (size_t frame = 0; frame < 3; ++frame) {
      bool open = false;
      size_t from = 0;
      for (size_t i = frame; i + 3 <= n; i += 3) {
        const std::string_view codon(s.data() + i, 3);
        if (codon == "TAA" || codon == "TAG" || codon == "TGA") {
          if (open && i + 3 - from >= static_cast<size_t>(min_length)) {
            orfs.push_back(s.substr(from, i + 3 - from));
          }
          open = false;
        } else if (!open && codon == "ATG") {
          open = true;
          from = i;
        }
      }
    }
  }
  return orfs;
}

}  // namespace quvel
