// Promoters of given genes: for each gene the best window whose
// transcription start lies in a region around the gene's start, on the
// gene's strand, whatever its value, with what it is worth.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "scan/scan.h"
#include "scan/significance.h"

namespace quvel::scan {

struct Gene {
  std::string id;
  std::string record;       // the sequence it lies on, matched by name
  Strand strand = Strand::plus;
  int64_t start = 0;        // forward coordinates, 1-based, inclusive
  int64_t end = 0;
  int64_t line = 0;         // where the file first names it
  // The gene's first position on its own strand, forward coordinates.
  int64_t first() const { return strand == Strand::plus ? start : end; }
};

// The genes of a GFF3 file (features of type gene when the file has any,
// else of type CDS; the lines of one ID joined into one span; named by ID,
// else Name, else locus_tag, else record:start-end) or of a BED file (BED6
// at least: chrom, start, end, name, score, strand), in file order. GFF3 is
// recognised by a "##gff-version" first line or by nine tab-separated
// columns on its first feature line. Errors are ScanErrors with file and line.
std::vector<Gene> read_genes(const std::string& path);

struct GeneRegion {
  int64_t upstream = 300;   // positions before the gene's first one
  int64_t downstream = 50;  // positions from the first one into the gene
  // A circular record: regions go round the origin instead of being clipped.
  bool circular = false;
  int64_t windows() const { return upstream + downstream; }
};

// One gene's promoter.
struct GenePromoter {
  const Gene* gene = nullptr;
  bool found = false;       // false when no window fits the region
  Prediction prediction;    // rank 0; fp_per_10kb set
  int64_t distance = 0;     // start minus the gene's first position, along its strand
  int64_t windows = 0;      // transcription starts the clipped region holds
  double p_region = 0.0;
  double q_value = 1.0;     // p_region's Benjamini-Hochberg q over the run's genes
};

// The promoters of the genes of one record, in the order given: the region
// is first - upstream .. first + downstream - 1 along the gene's strand,
// clipped to the transcription starts of the windows the record holds (or,
// circular, read round the origin, with each feature's start in 1..length
// and its end past length where it wraps). The
// values are those of the same windows in the scan of the whole strand.
// Genes are shared out among the workers; the result is the same for any
// number of them.
std::vector<GenePromoter> gene_promoters(const Model& model, const ModelTables& tables,
                                         std::string_view letters,
                                         const std::vector<const Gene*>& genes,
                                         const GeneRegion& region, const NullCurve& null,
                                         Workers& workers);

// The output of gene mode: a header, then per record its genes' rows.
std::string format_gene_header(Format format, const RunInfo& run);
// With a calibration, each promoter's p_tss: its place is upstream for a
// start within kUpstreamReach (annotation.h) before the gene's first position, in the gene
// (sense) from there on, where the calibration has curves by place.
std::string format_gene_record(Format format, const std::string& record, int64_t length,
                               bool circular, const std::vector<GenePromoter>& promoters,
                               const TssCalibration* calibration = nullptr);

}  // namespace quvel::scan
