#include "scan/annotation.h"

#include <algorithm>

namespace quvel::scan {

namespace {

int index_of(Strand strand) { return strand == Strand::plus ? 0 : 1; }

}  // namespace

std::string_view place_name(Place place) {
  switch (place) {
    case Place::upstream:
      return "upstream";
    case Place::in_gene_sense:
      return "in_gene_sense";
    case Place::in_gene_antisense:
      return "in_gene_antisense";
    case Place::intergenic:
      break;
  }
  return "intergenic";
}

Annotation::Annotation(std::vector<Gene> genes) : genes_(std::move(genes)) {
  for (const Gene& gene : genes_) {
    Strands& s = records_[gene.record];
    s.by_first[index_of(gene.strand)].push_back(&gene);
    s.by_start[index_of(gene.strand)].push_back(&gene);
  }
  for (auto& [name, s] : records_) {
    for (int k = 0; k < 2; ++k) {
      std::stable_sort(s.by_first[k].begin(), s.by_first[k].end(),
                       [](const Gene* a, const Gene* b) { return a->first() < b->first(); });
      std::stable_sort(s.by_start[k].begin(), s.by_start[k].end(),
                       [](const Gene* a, const Gene* b) { return a->start < b->start; });
      int64_t reach = 0;
      for (const Gene* g : s.by_start[k]) {
        reach = std::max(reach, g->end);
        s.reach[k].push_back(reach);
      }
    }
  }
}

bool Annotation::inside(const Strands& s, int strand, int64_t position) const {
  const auto& by_start = s.by_start[strand];
  const auto after = std::upper_bound(by_start.begin(), by_start.end(), position,
                                      [](int64_t p, const Gene* g) { return p < g->start; });
  if (after == by_start.begin()) return false;
  return s.reach[strand][static_cast<std::size_t>(after - by_start.begin() - 1)] >= position;
}

GeneContext Annotation::context(const std::string& record, Strand strand, int64_t position) const {
  GeneContext c;
  const auto it = records_.find(record);
  if (it == records_.end()) return c;
  const Strands& s = it->second;
  const int same = index_of(strand);
  const auto& starts = s.by_first[same];
  // Downstream is towards higher positions on the plus strand, lower on
  // the minus strand; a gene starting at the position itself is the next.
  if (strand == Strand::plus) {
    const auto next = std::lower_bound(starts.begin(), starts.end(), position,
                                       [](const Gene* g, int64_t p) { return g->first() < p; });
    if (next != starts.end()) c.next = *next;
  } else {
    const auto after = std::upper_bound(starts.begin(), starts.end(), position,
                                        [](int64_t p, const Gene* g) { return p < g->first(); });
    if (after != starts.begin()) c.next = *(after - 1);
  }
  if (c.next != nullptr) {
    c.distance = strand == Strand::plus ? c.next->first() - position : position - c.next->first();
  }
  if (c.next != nullptr && c.distance >= 1 && c.distance <= kUpstreamReach) {
    c.place = Place::upstream;
  } else if (inside(s, same, position)) {
    c.place = Place::in_gene_sense;
  } else if (inside(s, 1 - same, position)) {
    c.place = Place::in_gene_antisense;
  }
  return c;
}

}  // namespace quvel::scan
