// quvel-scan: the promoter search of quvel run over every record of FASTA
// files, on one or both strands, with GFF3, BED or TSV output.
//
// The scanner calls the same search as quvel (predict, search/pipeline.h);
// it adds only what a multi-record, two-strand run needs around it: a FASTA
// reader, the reverse complement, the mapping of minus-strand coordinates
// back onto the forward strand, and the formats.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "model/tss_calibration.h"
#include "scan/inflate.h"
#include "search/pipeline.h"
#include "search/search.h"

namespace quvel::scan {

// A failure the scanner reports itself: one message line on standard error,
// prefixed "quvel-scan: ", then exit `status` (2 for wrong use, 1 otherwise).
class ScanError : public std::runtime_error {
 public:
  ScanError(const std::string& message, int status = 1)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// A text as a message shows it on one line: control characters (a line
// end, an escape sequence) written as \xHH, a backslash as \\.
std::string printable(std::string_view text);
// The model of folder `dir` read and checked as quvel-scan takes it, its
// failures as ScanErrors; `hint` (where the folder came from) goes with a
// file that cannot be opened. The records channels are process-wide: call
// it before any worker starts.
Model load_scan_model(const std::string& dir, const std::string& hint = "");
// A byte as a message shows it: the character in quotes when it prints, else
// its hexadecimal code.
std::string shown_char(int c);
// A GFF3 field with its %XX escapes decoded.
std::string percent_decoded(std::string_view text);

// ------------------------------------------------------------------ FASTA

struct FastaRecord {
  std::string name;     // the header up to its first white space
  std::string letters;  // the sequence letters as read, white space removed
  int64_t header_line = 0;
};

// Longest record the search tables can index (positions are 32-bit).
inline constexpr int64_t kMaxRecordLength = 2'000'000'000;

// A record's text taken in at once and checked in parts on many threads
// (FastaReader::next_in_parts): its letters, in order, in pieces, each
// packed at the front of its own stretch of `bytes`.
struct RecordText {
  struct Piece {
    const char* letters = nullptr;
    int64_t count = 0;
    int64_t first = 0;  // the record's index of its first letter
  };
  std::unique_ptr<char[]> bytes;
  std::vector<Piece> pieces;
  int64_t length = 0;  // the record's letters, 0 when none were taken

  // All the letters, as next() would have read them into a record.
  void letters_into(std::string& letters) const;
};

struct ReaderOptions {
  InflaterKind inflater = fastest_inflater();
  // gzip inflated on a thread of its own, ahead of the reading.
  bool inflate_beside = false;
  // With inflate_beside, members that say their length (BGZF) inflated
  // side by side on this many threads.
  int inflate_threads = 1;
};

// Reads FASTA and multi-FASTA, plain or gzip-compressed (concatenated gzip
// members included, as bgzip writes them), from a file or, for "-", from
// standard input.
//
// Accepted: blank lines anywhere; a header line starting with '>' whose name
// (up to the first white space) is not empty; sequence lines of any length
// holding ASCII letters, with spaces, tabs and carriage returns skipped.
// Errors (ScanError, status 1, with file and line, or file and byte offset
// for gzip): a file that cannot be opened or read, a damaged or truncated
// gzip member, anything after the last member that is not another member,
// a file without any record, anything but white space before the first
// header, a header with an empty name or a control character in its name,
// a record without letters, any other character in a sequence line
// (digits, '-', '*', '.', control characters), a record of protein (more
// than a tenth of its letters protein-only, sequence/alphabet.h), and lines
// that end in a CR alone. A GenBank, EMBL, FASTQ, SAM, BAM or CRAM file is
// named as what it is.
class FastaReader {
 public:
  explicit FastaReader(const std::string& path, const ReaderOptions& options = {});
  ~FastaReader();
  FastaReader(const FastaReader&) = delete;
  FastaReader& operator=(const FastaReader&) = delete;

  // The next record; false after the last one.
  bool next(FastaRecord& record);

  // The next record as next() reads it, its letters left in `text` (and
  // record.letters empty), its text read and checked in parts on the
  // workers: where that is sure to read the same, for a plain regular file
  // whose next `window` bytes hold the whole record and nothing in it that
  // next() refuses. False otherwise, the reader left as it was (and after
  // the last record): next() then reads the record, or fails, itself. The
  // reader goes on after a record taken so exactly as after next().
  bool next_in_parts(FastaRecord& record, RecordText& text, Workers& workers, std::size_t window);

  const std::string& display_name() const { return display_; }

  // A bound on the letters still to come: the bytes of a plain regular file
  // not yet taken; 0 where it is not known (a pipe, gzip). A record read into
  // letters with that much room already is not moved as it grows.
  std::size_t letters_bound() const;

 private:
  class Gzip;
  class GzipAhead;
  int get();  // next byte, or -1 at the end of the input
  void fill();
  // Reads on, at most `most` bytes in the buffer, until `count` raw bytes wait.
  bool raw_available(std::size_t count, std::size_t most = SIZE_MAX);
  void read_header();  // after its '>': sets the pending name
  void start();        // up to the first header
  // A byte outside a run of letters: a line feed or white space (taken), a
  // '>' at a line start (the next header, read here), or any other byte,
  // which the caller refuses; `line_start` follows the bytes taken.
  enum class Between { taken, header, other };
  Between between_letters(int c, bool& line_start);
  bool reserve_rest_of_file(std::string& letters) const;  // true when it reserved more
  [[noreturn]] void fail(int64_t line, const std::string& what) const;
  [[noreturn]] void fail_protein(const FastaRecord& record, int64_t protein_only, int64_t letters,
                                 const std::string& also) const;

  int fd_ = -1;                            // -1 once a gzip file's inflating holds it
  int64_t file_size_ = 0;                  // a regular file's size, else 0
  std::string display_;                    // name used in messages
  std::unique_ptr<Gzip> gzip_;             // gzip inflated here, else null
  std::unique_ptr<GzipAhead> gzip_ahead_;  // gzip inflated on a thread of its own, else null
  std::unique_ptr<unsigned char[]> raw_;  // bytes as read from the file
  std::size_t raw_pos_ = 0;
  std::size_t raw_end_ = 0;
  int64_t raw_offset_ = 0;  // file offset of raw_[0]
  bool raw_eof_ = false;
  std::unique_ptr<unsigned char[]> buffer_;  // the text, uncompressed
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool input_done_ = false;
  int64_t line_ = 1;
  bool started_ = false;
  bool header_pending_ = false;
  std::string pending_name_;
  int64_t pending_line_ = 0;
  int64_t records_ = 0;
};

// ----------------------------------------------------------------- strands

enum class Strand { plus, minus };

// The minus strand is the reverse complement of the record's letters
// (sequence/sequence.h), taken by the same rule as quvel takes a sequence
// file.
using quvel::complement;
using quvel::reverse_complement;

// --------------------------------------------------------------- the scan

// The search's own settings: the threshold and the thinning distance.
using ScanSettings = SearchSettings;

// Coordinates below are on the forward strand of the record, 1-based,
// inclusive; letters are as read on the strand of the prediction.
struct FoundBox {
  int64_t start = 0;
  int64_t end = 0;
  std::string letters;
  int32_t score = 0;
};

struct NearSite {
  int64_t start = 0;
  int64_t end = 0;
  int32_t entry = 0;  // site-list entry, 1-based
  std::string name;   // sname, as stored (6 characters)
  std::string text;   // sseq, as stored (8 characters)
  int32_t score = 0;  // sscore, in tenths
};

struct Prediction {
  Strand strand = Strand::plus;
  int32_t rank = 0;      // 1 = best of its strand, quvel's report order
  int64_t position = 0;  // idp mapped to the forward strand
  float value = 0.0f;    // dfn, the discriminant value
  // Predictions of this value or more per 10 kb of one strand of random
  // sequence of the record's GC content (see significance.h).
  double fp_per_10kb = 0.0;
  // Chance predictions at least as good expected in all a run scanned
  // (chance.h); set once the run's length is known.
  double evalue = 0.0;
  int64_t start = 0;  // the scored window, idp - 60 .. idp + 19 on its strand
  int64_t end = 0;
  FoundBox box10;
  FoundBox box35;
  std::vector<NearSite> sites;  // in the order along the strand scanned
};

// One strand of one record through the phases of quvel, with the model's
// tables built once for the run (model_tables); the predictions in rank
// order. A long record is searched in stretches by the workers.
std::vector<Prediction> scan_strand(const Model& model, const ModelTables& tables,
                                    std::string_view letters, Strand strand,
                                    const ScanSettings& settings, Workers& workers);
// The same on one thread, with tables of its own.
std::vector<Prediction> scan_strand(const Model& model, std::string_view letters, Strand strand,
                                    const ScanSettings& settings);

// The sequence of a record's plus strand, taken as append_letters takes
// it, formed in parts on the workers, in the table of `room` (whatever it
// holds; its room is used as far as it goes).
Sequence plus_strand(std::string_view letters, Workers& workers, Sequence room = Sequence());
// Turns the sequence of one strand into that of the other in place: its
// positions reversed and complemented, in parts on the workers.
void flip_strand(Sequence& sequence, Workers& workers);
// The sequences of a record's strands, in the order of `strands` (for the
// minus strand the letters reversed and complemented), taken as
// append_letters takes them, all formed in one pass in parts on the
// workers, in the tables of rooms[s] for strand s when given (whatever they
// hold; their room is used as far as it goes); and the letters' GC class
// (gc_class), counted in the same pass.
struct RecordStrands {
  std::vector<Sequence> sequences;
  int gc = 50;
};
RecordStrands form_strands(std::string_view letters, const std::vector<Strand>& strands,
                           Workers& workers, std::vector<Sequence> rooms = {});
// The same from a record's text as FastaReader::next_in_parts leaves it,
// each of its pieces formed in a part of its own.
RecordStrands form_strands(const RecordText& text, const std::vector<Strand>& strands,
                           Workers& workers, std::vector<Sequence> rooms = {});
// scan_strand of a sequence that plus_strand (and flip_strand) or
// form_strands formed.
std::vector<Prediction> scan_strand(const Model& model, const ModelTables& tables,
                                    const Sequence& sequence, Strand strand,
                                    const ScanSettings& settings, Workers& workers);

// One strand of a circular record: every window that starts in it, those
// that run across the origin included, thinned by distances around the
// circle. Positions lie in 1..length; a span that crosses the origin ends
// past the length (end = start + width - 1).
std::vector<Prediction> scan_circular_strand(const Model& model, const ModelTables& tables,
                                             std::string_view letters, Strand strand,
                                             const ScanSettings& settings, Workers& workers);

// The predictions of `found`, the search of `sequence`: a piece of one
// strand (of strand_length letters) whose position p is position p + offset
// of the strand; in forward coordinates, with their boxes' letters and their
// sites' names.
std::vector<Prediction> strand_predictions(const Model& model, const Sequence& sequence,
                                           const Predictions& found, Strand strand,
                                           int64_t strand_length, int64_t offset);

// A forward-strand coordinate of the span [b, b + length - 1] of the
// reverse complement of a record of `record_length` letters.
struct Span {
  int64_t start = 0;
  int64_t end = 0;
};
Span forward_span(int64_t record_length, int64_t b, int64_t length);

// The limits the phases rely on; a ScanError naming what is wrong otherwise.
void check_model(const Model& model, const std::string& where);

// ----------------------------------------------------------------- output

// tss: BED6 of the predicted transcription starts, one position each.
enum class Format { gff3, bed, bed12, tsv, tss };

class Annotation;  // annotation.h

struct RecordResult {
  std::string name;
  int64_t length = 0;
  bool circular = false;                // scanned as a circle (--circular)
  std::vector<Prediction> predictions;  // both strands, in output order
  // Where given, each prediction's place among its genes (TSV and GFF3).
  const Annotation* annotation = nullptr;
  // Where the model has one (tss_calibration.h), each prediction's p_tss.
  const TssCalibration* calibration = nullptr;
};

// What a GFF3 header says about the run that wrote it.
struct RunInfo {
  std::string command_line;  // as typed, one line
  std::string model_dir;
  ScanSettings settings;
  std::string chance;      // the run's '# chance:' line (chance.h), when known
  bool annotated = false;  // TSV: the columns of --annotation
  bool p_tss = false;      // TSV: the p_tss column
};

// A command line as one line of text: arguments that the shell would split
// or expand are single-quoted, and control characters written as %XX.
std::string shown_command_line(const std::vector<std::string>& argv);

// Output order within a record: by forward start, then plus before minus,
// then rank.
void sort_for_output(std::vector<Prediction>& predictions);

// The text for the start of the output (the GFF3 version line, the run's
// '#!' lines and its '# chance:' line; the '# chance:' line and the TSV
// header; nothing for BED) and for one record.
std::string format_header(Format format, const RunInfo& run = {});
std::string format_record(Format format, const RecordResult& record);
// The same, its predictions' lines formed in parts on the workers.
std::string format_record(Format format, const RecordResult& record, Workers& workers);

// Percent-escaping of GFF3: a sequence id keeps [a-zA-Z0-9.:^*$@!+_?|-];
// an attribute value escapes ; = & , % and every byte outside 0x21..0x7e
// except the space.
std::string gff3_escape_seqid(std::string_view text);
std::string gff3_escape_value(std::string_view text);

// Shortest text that reads back as the same single-precision value.
std::string format_value(float value);

// The GFF3 lines of one prediction: its promoter feature (ID `id`, Name
// `name`, then position, `attributes` as given, fp_per_10kb, `after` as
// given, inference), the boxes as its parts, and its transcription start
// (TSS) and the sites near it as features of their own that name it
// (neither is a part of a promoter in the ontology; a site may reach past
// the window). `seqid` is escaped already.
std::string gff3_prediction(std::string_view seqid, std::string_view id, std::string_view name,
                            const Prediction& p, std::string_view attributes,
                            std::string_view after = {});
// The same appended to `out`.
void append_gff3_prediction(std::string& out, std::string_view seqid, std::string_view id,
                            std::string_view name, const Prediction& p, std::string_view attributes,
                            std::string_view after = {});

// The GFF3 lines that open a record: its ##sequence-region and its region
// feature (gff3_region).
std::string gff3_record_start(std::string_view seqid, int64_t length, bool circular);
// A record's region feature, ID the record's name; for a circular record
// with Is_circular=true, which lets features that cross the origin end past
// the record's length.
std::string gff3_region(std::string_view seqid, int64_t length, bool circular);

// The TSV fields of a prediction from its window's start to its sites, each
// after a tab.
std::string tsv_window_fields(const Prediction& p);

// A rate or a probability in three significant digits (printf %.3g).
std::string format_rate(double rate);

// The BED score of a prediction, 0..1000 from its fp_per_10kb: 200 for
// each factor of 10 below 10 per 10 kb (10 and more score 0, 1 scores 200,
// 0.0001 and less 1000).
int bed_score(double fp_per_10kb);

// ----------------------------------------------------------------- the file

// Where the output goes: standard output for "" or "-"; otherwise the file,
// built under a short temporary name and put in place by commit(), so that
// a failed or killed run leaves the file as it was. Symbolic links are
// followed (the link stays a link); an existing file that may not be
// written is refused, as the shell's '>' refuses it; a writable file in a
// folder that may not be written is built under TMPDIR and copied over the
// file by commit(). SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the
// temporary file before the program dies of them. A device or a pipe is
// written directly. Errors are ScanErrors (status 1).
class Output {
 public:
  explicit Output(const std::string& path);
  // Text kept in `capture` instead, which commit() leaves as it is.
  explicit Output(std::string* capture) : capture_(capture) {}
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void write(std::string_view text);
  void commit();

 private:
  void discard_temporary();
  void copy_into_target();
  [[noreturn]] void fail_open() const;
  [[noreturn]] void fail_write() const;

  std::string shown_;   // the name in messages
  std::string target_;  // the file replaced; empty when written directly
  std::string temporary_;
  bool copy_on_commit_ = false;
  FILE* file_ = nullptr;
  std::string* capture_ = nullptr;
};

// ---------------------------------------------------------------- options

struct Options {
  std::vector<std::string> files;
  std::string output;          // empty: standard output
  std::string model_dir;       // resolved: --model, ZEL_DATA or the installed one
  std::string model_dir_from;  // "--model", "ZEL_DATA", or empty for the installed one
  Format format = Format::gff3;
  bool plus = true;
  bool minus = true;
  ScanSettings settings;
  int threads = 1;
  double max_fp = HUGE_VAL;  // --max-fp: predictions above this fp_per_10kb are left out
  std::string genes;         // --genes: gene mode, the promoters of these genes
  std::string annotation;    // --annotation: the genes around each prediction
  std::string merge;         // --merge: the GFF3 annotation the promoters are merged into
  bool keep_fasta = false;   // --keep-fasta: the merged file keeps its ##FASTA section
  int64_t upstream = 300;    // gene mode: the region around each gene's first position
  int64_t downstream = 50;
  bool circular = false;  // records are circles: windows across the origin too
  bool quiet = false;     // no summary line on standard error
  bool help = false;
  bool version = false;
  bool list_models = false;  // --list-models: list the shipped models and exit
};

// Parses the command line (argv[0] excluded); wrong use is a ScanError with
// status 2. `zel_data` is the value of ZEL_DATA or nullptr.
Options parse_options(const std::vector<std::string>& args, const char* zel_data);

// The model directory installed with the program.
std::string installed_model_dir();

// Where the model directory came from and how to name another, for a
// model that cannot be opened.
std::string model_dir_hint(const Options& options);

// The models shipped with the programs: the default one (the installed
// model directory, or the source's data folder for a program run from its
// build tree) and each folder of its `models` folder that holds the three
// files, by the folder's name, sorted.
inline constexpr const char* kDefaultModelName = "escherichia-coli";
inline constexpr const char* kShippedModelsFolder = "models";
struct ShippedModel {
  std::string name;
  std::string dir;
  bool is_default = false;
};
std::vector<ShippedModel> shipped_models();
// The same with the installed model in `installed_dir` (for a caller that
// is not the installed program, as the Python module).
std::vector<ShippedModel> shipped_models(const std::string& installed_dir);
// The folder of the shipped model `name`, of the models of shipped_models
// (installed_dir); an unknown name is a ScanError (status 2).
std::string shipped_model_dir(const std::string& name, const std::string& installed_dir);
// What --model names: a folder (a value with a '/' or an existing folder),
// else a shipped model by name; an unknown name is a ScanError (status 2).
std::string model_dir_of(const std::string& value);
// --list-models: one line per shipped model, name, folder, and "default".
std::string model_list_text();

std::string usage_text();
std::string version_text();

// The whole program; returns the exit status.
int run(int argc, char** argv);

}  // namespace quvel::scan
