// Where a prediction lies among the genes of an annotation: the nearest
// gene start downstream on its strand, how far, and its place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "scan/genes.h"
#include "scan/scan.h"

namespace quvel::scan {

// A transcription start up to this many positions before a gene's first
// position, on the gene's strand, is upstream of the gene.
inline constexpr int64_t kUpstreamReach = 300;

// In the order of precedence: a start upstream of one gene and inside
// another (an operon's next gene) is upstream.
enum class Place { upstream, in_gene_sense, in_gene_antisense, intergenic };
inline constexpr int kPlaces = 4;

std::string_view place_name(Place place);

struct GeneContext {
  Place place = Place::intergenic;
  const Gene* next = nullptr;  // the nearest gene start downstream; none at the record's end
  int64_t distance = 0;        // from the prediction's position to that start, along the strand
};

// The genes of an annotation (read_genes), indexed per record and strand.
// Positions are those of the linear record: nothing reaches round the
// origin.
class Annotation {
 public:
  explicit Annotation(std::vector<Gene> genes);
  Annotation(const Annotation&) = delete;
  Annotation& operator=(const Annotation&) = delete;

  GeneContext context(const std::string& record, Strand strand, int64_t position) const;
  bool has_record(const std::string& record) const { return records_.count(record) > 0; }

 private:
  struct Strands {
    // Per strand: the genes by first position, and by start with the
    // greatest end of the genes up to each.
    std::vector<const Gene*> by_first[2];
    std::vector<const Gene*> by_start[2];
    std::vector<int64_t> reach[2];
  };
  bool inside(const Strands& s, int strand, int64_t position) const;

  std::vector<Gene> genes_;
  std::unordered_map<std::string, Strands> records_;
};

}  // namespace quvel::scan
