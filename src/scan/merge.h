// quvel-scan --merge: the promoters written into an existing GFF3 annotation
// as one sorted GFF3 file.
//
// The merged file has one header (quvel-scan's, then the annotation's other
// directives and comments), one ##sequence-region per record, and every
// feature of both in the order that genometools' `gt gff3 -sort` gives:
// feature trees (a feature and those whose Parent it is, at any depth) by
// sequence id (byte order), start and end, each tree's features in the same
// order under their parent, lines of one ID together, a ### line after each
// tree whose top feature has an ID. The annotation's feature lines are kept
// as they are; its ### lines and its ##FASTA section are left out, the
// section kept at the end on request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quvel::scan {

// One feature line of a GFF3 file.
struct Gff3Feature {
  std::string line;  // as written
  std::string seqid;
  std::string type;
  int64_t start = 0;
  int64_t end = 0;
  std::string id;                    // percent-decoded, "" without one
  std::vector<std::string> parents;  // percent-decoded
  int64_t line_number = 0;
};

struct Gff3SequenceRegion {
  std::string seqid;
  int64_t length = 0;  // from 1 to this
  int64_t line_number = 0;
};

// A GFF3 file as the merge takes it.
struct Gff3File {
  std::string path;
  std::vector<std::string> directives;  // "##" lines but gff-version and sequence-region
  std::vector<std::string> comments;    // "#" and "#!" lines, wherever they stood
  std::vector<Gff3SequenceRegion> regions;
  std::vector<Gff3Feature> features;
  std::string fasta;  // from the ##FASTA line to the end, "" without one
};

// Reads a GFF3 annotation (Prodigal's, Bakta's, NCBI's, or quvel-scan's
// own): ScanErrors with file and line for a line of other than nine
// tab-separated columns, a bad start or end, a sequence-region that is not
// "##sequence-region SEQID START END" from 1.
Gff3File read_gff3_file(const std::string& path);
// The same from text (`path` names it in messages).
Gff3File parse_gff3(std::string_view text, const std::string& path);

// The merged file of `annotation` and quvel-scan's own GFF3 output `ours`
// (of the records scanned). A record of the annotation that the scan did
// not read needs its own ##sequence-region, of the same length where both
// have one; an ID may not be both the annotation's and a promoter's. A
// region feature of the annotation stands for the record's (quvel-scan's
// own is left out); a gene-mode promoter whose gene is a `gene` feature of
// the annotation with that ID becomes its part (Parent), which the
// ontology allows. ScanErrors otherwise.
std::string merge_gff3(const Gff3File& annotation, const Gff3File& ours, bool keep_fasta);

}  // namespace quvel::scan
