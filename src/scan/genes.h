// Promoters of given genes: for each gene the best window whose
// transcription start lies in a region around the gene's start, on the
// gene's strand, whatever its value, with what it is worth.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/model.h"
#include "scan/scan.h"
#include "scan/significance.h"

namespace quvel::scan {

// One line of a gene or annotation file, or the lines of one feature in
// pieces (GFF3 lines of one type and ID on one record).
struct FeaturePart {
  int64_t start = 0;  // forward coordinates, 1-based, inclusive
  int64_t end = 0;
  int64_t line = 0;
};

struct Gene {
  Gene() = default;
  Gene(std::string id_, std::string record_, Strand strand_, int64_t start_, int64_t end_,
       int64_t line_)
      : id(std::move(id_)),
        record(std::move(record_)),
        strand(strand_),
        start(start_),
        end(end_),
        line(line_) {}

  std::string id;
  std::string record;  // the sequence it lies on, matched by name
  Strand strand = Strand::plus;
  int64_t start = 0;  // forward coordinates, 1-based, inclusive
  int64_t end = 0;
  int64_t line = 0;      // where the file first names it
  std::string type;      // GFF3's third column; empty for BED
  bool stranded = true;  // false for a strand of '.' or '?', or a BED line without one
  // Every line of the feature in file order; start..end spans them all.
  std::vector<FeaturePart> parts;
  // The gene's first position on its own strand, forward coordinates.
  int64_t first() const { return strand == Strand::plus ? start : end; }
};

// Longest line of a gene or annotation file: a longer one is an error, so
// that an endless line (a device, a file of another kind) is not held.
inline constexpr std::size_t kMaxFeatureLine = std::size_t{1} << 20;

// The features of a GFF3 or BED file, plain or gzip, or standard input for
// "-", in file order.
//
// GFF3 is recognised by a "##gff-version" line before the first feature, or
// by nine tab-separated columns on the first feature line, its second (the
// source) no number and its fourth and fifth numbers; BED (BED3 to BED12 and
// more, a BED9 among them) by a number in its second column (chrom, start,
// end, then name, score, strand
// and the rest, which are not read). GFF3 features of every type are read,
// up to a ##FASTA line; the lines of one type and ID on one record are one
// feature with its parts. A feature is named by its ID, else Name, else
// locus_tag (BED: its name), else record:start-end.
//
// Errors are ScanErrors with file and line: a line too long, a line of
// neither format, a bad number or span, a strand other than + - . ?, and a
// feature of one ID on both strands.
struct FeatureFile {
  std::string shown;  // the file's name in messages
  bool gff3 = false;
  std::vector<Gene> features;
};
FeatureFile read_feature_file(const std::string& path);

// Gene mode's genes from a feature file: per record its features of type
// gene, or of type CDS on a record without any (BED: every line), in file
// order. `note` tells, for GFF3, which type was taken on how many records.
// Errors: a gene without a strand, and no gene at all.
struct GeneChoice {
  std::string shown;  // the file's name in messages
  std::vector<Gene> genes;
  std::string note;
};
GeneChoice choose_genes(FeatureFile file);

// read_feature_file then choose_genes, without the note.
std::vector<Gene> read_genes(const std::string& path);

// Features as they lie on their record of `length` letters: each part
// checked against the record, the parts of one feature joined into one span
// where they are parts of one (overlapping or next to each other, on a
// circular record also across the origin, where the span ends past
// `length`). A start past the record, an end past a linear record, a span
// longer than the record and parts apart are errors naming `shown` and the
// lines.
std::vector<Gene> place_on_record(const std::vector<const Gene*>& features, int64_t length,
                                  bool circular, const std::string& shown);
// The same with the features placed in parts on the workers; the fault
// reported is the first in the features' order.
std::vector<Gene> place_on_record(const std::vector<const Gene*>& features, int64_t length,
                                  bool circular, const std::string& shown, Workers& workers);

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
  bool found = false;     // false when no window fits the region
  Prediction prediction;  // rank 0; fp_per_10kb set
  int64_t distance = 0;   // start minus the gene's first position, along its strand
  int64_t windows = 0;    // transcription starts the clipped region holds
  double p_region = 0.0;
  double q_value = 1.0;  // p_region's Benjamini-Hochberg q over the run's genes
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

// The same for a linear record (region.circular is not read) from its plus
// strand as plus_strand or form_strands form it, which is taken and turned
// into the minus strand in place.
std::vector<GenePromoter> gene_promoters(const Model& model, const ModelTables& tables,
                                         Sequence plus, const std::vector<const Gene*>& genes,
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
// The same written to `output`, its rows formed in parts on the workers and
// written part by part.
void write_gene_record(Output& output, Format format, const std::string& record, int64_t length,
                       bool circular, const std::vector<GenePromoter>& promoters,
                       const TssCalibration* calibration, Workers& workers);
// That p_tss of a gene's promoter (found).
double gene_p_tss(const TssCalibration& calibration, const GenePromoter& promoter);

}  // namespace quvel::scan
