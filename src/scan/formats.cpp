#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "scan/annotation.h"
#include "scan/scan.h"

#ifndef QUVEL_VERSION
// Must be a string literal, because format_header joins it to the literals beside it at compile
// time.
#define QUVEL_VERSION "unknown"
#endif

namespace quvel::scan {

namespace {

constexpr std::string_view kSource = "quvel-scan";
// How every promoter was found, in the form of an INSDC /inference qualifier.
constexpr std::string_view kInference = "ab initio prediction:quvel-scan:" QUVEL_VERSION;
// The significant digits of a rate (format_rate).
constexpr int kRateDigits = 3;
// The ontology the feature types are terms of.
constexpr std::string_view kFeatureOntology = "http://purl.obolibrary.org/obo/so.obo";

// Writes a byte as '%' and two uppercase hex digits, so a tab (9) becomes %09. The parameter is
// unsigned so that c >> 4 stays within 0 to 15 for bytes above 0x7f.
void append_escape(std::string& out, unsigned char c) {
  static const char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

char strand_char(Strand strand) { return strand == Strand::plus ? '+' : '-'; }

// Drops trailing spaces but keeps leading ones. Text of nothing but spaces becomes empty, which
// the callers use to leave a field out.
std::string trimmed(std::string_view text) {
  const auto last = text.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string() : std::string(text.substr(0, last + 1));
}

// TSV site fields are separated by ':' and sites by ','; those, '%' and
// anything unprintable are escaped inside a name or a site text.
std::string tsv_escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == ':' || c == ',' || c == '%' || c < 0x20 || c >= 0x7f) {
      append_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Identifies a promoter within the whole output: record names are unique.
std::string promoter_id(const RecordResult& record, std::size_t index) {
  // The index counts from the record's first prediction, not from the start of a part, so the
  // numbers agree however the record is divided. Index 0 of record "chr" gives "chr:p1".
  return record.name + ":p" + std::to_string(index + 1);
}

// Writes the nine GFF3 columns, with '.' as the phase since none of these features is coding.
// Nothing is escaped here, so seqid and attributes must arrive already escaped.
void gff3_line(std::string& out, std::string_view seqid, std::string_view type, int64_t start,
               int64_t end, std::string_view score, char strand, const std::string& attributes) {
  out += seqid;
  out += '\t';
  out += kSource;
  out += '\t';
  out += type;
  out += '\t';
  out += std::to_string(start);
  out += '\t';
  out += std::to_string(end);
  out += '\t';
  out += score;
  out += '\t';
  out += strand;
  out += "\t.\t";
  out += attributes;
  out += '\n';
}

// The p_tss of a prediction: from its place's curve where the annotation
// tells its place and the calibration has that curve, else from "any".
double p_tss_at(const TssCalibration& calibration, const GeneContext* context, float value) {
  const std::string place = context != nullptr ? std::string(place_name(context->place)) : "";
  return calibration.p(calibration.has(place) ? place : kAnyPlace, value);
}

// The attributes or columns of a prediction's place among the genes of an
// annotation: "place=...;next_gene=...;next_gene_distance=..." in GFF3 (no
// next_gene where there is none), three fields in TSV; then its p_tss.
std::string gff3_context(const RecordResult& record, const Prediction& p) {
  std::string out;
  GeneContext c;
  if (record.annotation != nullptr) {
    c = record.annotation->context(record.name, p.strand, p.position);
    out += ";place=" + std::string(place_name(c.place));
    if (c.next != nullptr) {
      out += ";next_gene=" + gff3_escape_value(c.next->id) +
             ";next_gene_distance=" + std::to_string(c.distance);
    }
  }
  if (record.calibration != nullptr) {
    out += ";p_tss=" +
           format_rate(p_tss_at(*record.calibration, record.annotation ? &c : nullptr, p.value));
  }
  return out;
}

std::string tsv_context(const RecordResult& record, const Prediction& p) {
  std::string out;
  GeneContext c;
  if (record.annotation != nullptr) {
    c = record.annotation->context(record.name, p.strand, p.position);
    out += '\t' + std::string(place_name(c.place));
    out += c.next == nullptr ? "\t.\t."
                             : '\t' + tsv_escape(c.next->id) + '\t' + std::to_string(c.distance);
  }
  if (record.calibration != nullptr) {
    out += '\t' +
           format_rate(p_tss_at(*record.calibration, record.annotation ? &c : nullptr, p.value));
  }
  return out;
}

// Each format_* writes the lines of predictions from .. to - 1 of a record
// (those of the record itself before the first prediction, with `from` 0).
void format_gff3(std::string& out, const RecordResult& record, std::size_t from, std::size_t to) {
  const std::string seqid = gff3_escape_seqid(record.name);
  if (from == 0) out += gff3_record_start(seqid, record.length, record.circular);
  for (std::size_t i = from; i < to; ++i) {
    const Prediction& p = record.predictions[i];
    out +=
        gff3_prediction(seqid, promoter_id(record, i), "promoter at " + std::to_string(p.position),
                        p, ";rank=" + std::to_string(p.rank),
                        ";evalue=" + format_rate(p.evalue) + gff3_context(record, p));
  }
}

// One line per prediction: the transcription start alone.
void format_tss(std::string& out, const RecordResult& record, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const Prediction& p = record.predictions[i];
    out += record.name;
    // BED counts from 0 and leaves the end out, so position 100 prints as 99 and 100, a span of
    // one base.
    out += '\t' + std::to_string(p.position - 1) + '\t' + std::to_string(p.position) + '\t';
    out += promoter_id(record, i);
    out += '\t' + std::to_string(bed_score(p.fp_per_10kb)) + '\t' + strand_char(p.strand) + '\n';
  }
}

// Characters the shell reads as they are, outside quotes.
bool shell_plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("_-+./:,=@%", c) != nullptr;
}

void format_bed(std::string& out, const RecordResult& record, bool twelve, std::size_t from,
                std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const Prediction& p = record.predictions[i];
    int64_t start = p.start;
    int64_t end = p.end;
    const FoundBox* first = &p.box35;
    const FoundBox* second = &p.box10;
    if (twelve) {
      // Blocks must begin at chromStart and end at chromEnd, so a BED12 line
      // spans the two boxes, not the window.
      if (second->start < first->start) std::swap(first, second);
      start = first->start;
      end = std::max(first->end, second->end);
    }
    out += record.name;
    out += '\t' + std::to_string(start - 1) + '\t' + std::to_string(end) + '\t';
    out += promoter_id(record, i);
    out += '\t' + std::to_string(bed_score(p.fp_per_10kb)) + '\t' + strand_char(p.strand);
    if (twelve) {
      out += '\t' + std::to_string(start - 1) + '\t' + std::to_string(end) + "\t0\t2\t";
      out += std::to_string(first->end - first->start + 1) + ',' +
             std::to_string(second->end - second->start + 1) + ",\t";
      out +=
          std::to_string(first->start - start) + ',' + std::to_string(second->start - start) + ',';
    }
    out += '\n';
  }
}

void format_tsv(std::string& out, const RecordResult& record, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const Prediction& p = record.predictions[i];
    out += record.name;
    out += '\t';
    out += strand_char(p.strand);
    for (int64_t v : {p.position, static_cast<int64_t>(p.rank)}) out += '\t' + std::to_string(v);
    out += '\t' + format_value(p.value) + '\t' + format_rate(p.fp_per_10kb) + '\t' +
           format_rate(p.evalue);
    out += tsv_window_fields(p);
    out += tsv_context(record, p);
    out += '\n';
  }
}

}  // namespace

// Keeps letters, digits and the punctuation GFF3 allows in its first column; other bytes become
// %XX, so "chr 1" turns into "chr%201".
std::string gff3_escape_seqid(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::strchr(".:^*$@!+_?|-", c) != nullptr;
    // strchr also matches the terminating zero of its string, so a zero byte would count as kept
    // without the second test.
    if (keep && c != 0) {
      out += static_cast<char>(c);
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

std::string gff3_escape_value(std::string_view text) {
  const auto escaped = [](unsigned char c) {
    return c == ';' || c == '=' || c == '&' || c == ',' || c == '%' || c < 0x20 || c >= 0x7f;
  };
  // Most values need no escape: they are copied at once up to the first.
  std::size_t plain = 0;
  while (plain < text.size() && !escaped(static_cast<unsigned char>(text[plain]))) ++plain;
  std::string out(text.substr(0, plain));
  for (unsigned char c : text.substr(plain)) {
    if (escaped(c)) {
      append_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Gives the shortest text that reads back as the same float, so a printed value can be used again
// as a threshold without loss.
std::string format_value(float value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  // to_chars writes no terminating zero; result.ptr is what marks the end of the text.
  return std::string(text, result.ptr);
}

std::string gff3_record_start(std::string_view seqid, int64_t length, bool circular) {
  std::string out =
      "##sequence-region " + std::string(seqid) + " 1 " + std::to_string(length) + "\n";
  out += gff3_region(seqid, length, circular);
  return out;
}

std::string gff3_region(std::string_view seqid, int64_t length, bool circular) {
  std::string out;
  gff3_line(out, seqid, "region", 1, length, ".", '.',
            "ID=" + std::string(seqid) + (circular ? ";Is_circular=true" : ""));
  return out;
}

namespace {

// Writes the lines of a prediction into room reserved at the end of a
// string (as many bytes as `most` allows), piece by piece without a check
// of room each, and gives back what is left over when it ends.
class LineWriter {
 public:
  LineWriter(std::string& out, std::size_t most) : out_(out) {
    const std::size_t from = out.size();
    out.resize(from + most);
    at_ = out.data() + from;
  }
  ~LineWriter() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Room a number takes at most.
  static constexpr std::size_t kNumberRoom = 24;

  void put(std::string_view text) {
    if (text.empty()) return;  // an empty view may have no data to copy from
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void put(char c) { *at_++ = c; }
  void number(int64_t value) { at_ = std::to_chars(at_, at_ + kNumberRoom, value).ptr; }
  void value(float v) { at_ = std::to_chars(at_, at_ + kNumberRoom + 8, v).ptr; }
  void rate(double r) {
    at_ = std::to_chars(at_, at_ + kNumberRoom + 8, r, std::chars_format::general, kRateDigits).ptr;
  }
  // A GFF3 attribute value escaped as gff3_escape_value does (at most three
  // bytes a character).
  void escaped(std::string_view text) {
    for (const char letter : text) {
      const auto c = static_cast<unsigned char>(letter);
      if (c == ';' || c == '=' || c == '&' || c == ',' || c == '%' || c < 0x20 || c >= 0x7f) {
        static const char hex[] = "0123456789ABCDEF";
        *at_++ = '%';
        *at_++ = hex[c >> 4];
        *at_++ = hex[c & 15];
      } else {
        *at_++ = letter;
      }
    }
  }
  // A GFF3 line up to its score, which follows it, then rest_of_columns.
  void columns(std::string_view seqid, std::string_view type, int64_t start, int64_t end) {
    put(seqid);
    put('\t');
    put(kSource);
    put('\t');
    put(type);
    put('\t');
    number(start);
    put('\t');
    number(end);
    put('\t');
  }
  void rest_of_columns(char strand) {
    put('\t');
    put(strand);
    put("\t.\t");
  }

 private:
  std::string& out_;
  char* at_ = nullptr;
};

}  // namespace

void append_gff3_prediction(std::string& out, std::string_view seqid, std::string_view id_text,
                            std::string_view name, const Prediction& p, std::string_view attributes,
                            std::string_view after) {
  static const std::string inference = gff3_escape_value(kInference);
  const std::string id = gff3_escape_value(id_text);
  const char strand = strand_char(p.strand);
  // Room for every line: the pieces, three bytes a character for escaped
  // ones, and a number's room for each number and each word of the lines'
  // own (none longer).
  const std::size_t lines = 4 + p.sites.size();
  std::size_t most =
      lines * (seqid.size() + kSource.size() + 2 * id.size() + 10 * LineWriter::kNumberRoom) +
      3 * name.size() + attributes.size() + after.size() + inference.size() +
      3 * (p.box10.letters.size() + p.box35.letters.size());
  for (const NearSite& s : p.sites) most += 3 * (s.name.size() + s.text.size());
  LineWriter line(out, most);
  line.columns(seqid, "promoter", p.start, p.end);
  line.value(p.value);
  line.rest_of_columns(strand);
  line.put("ID=");
  line.put(id);
  line.put(";Name=");
  line.escaped(name);
  line.put(";position=");
  line.number(p.position);
  line.put(attributes);
  line.put(";fp_per_10kb=");
  line.rate(p.fp_per_10kb);
  line.put(after);
  line.put(";inference=");
  line.put(inference);
  line.put('\n');
  auto box = [&](const FoundBox& b, std::string_view type, std::string_view suffix) {
    line.columns(seqid, type, b.start, b.end);
    line.number(b.score);
    line.rest_of_columns(strand);
    line.put("ID=");
    line.put(id);
    line.put(suffix);
    line.put(";Parent=");
    line.put(id);
    line.put(";sequence=");
    line.escaped(b.letters);
    line.put('\n');
  };
  box(p.box10, "minus_10_signal", ":m10");
  box(p.box35, "minus_35_signal", ":m35");
  // The part-of relations of the ontology do not make a start a part of a
  // promoter, so it names its promoter as the sites do.
  line.columns(seqid, "TSS", p.position, p.position);
  line.put('.');
  line.rest_of_columns(strand);
  line.put("ID=");
  line.put(id);
  line.put(":tss;promoter=");
  line.put(id);
  line.put('\n');
  for (std::size_t j = 0; j < p.sites.size(); ++j) {
    const NearSite& s = p.sites[j];
    line.columns(seqid, "TF_binding_site", s.start, s.end);
    line.number(s.score);
    line.rest_of_columns(strand);
    line.put("ID=");
    line.put(id);
    line.put(":s");
    line.number(static_cast<int64_t>(j + 1));
    line.put(";promoter=");
    line.put(id);
    const std::string site_name = trimmed(s.name);
    if (!site_name.empty()) {
      line.put(";Name=");
      line.escaped(site_name);
    }
    const std::string text = trimmed(s.text);
    if (!text.empty()) {
      line.put(";site=");
      line.escaped(text);
    }
    line.put(";entry=");
    line.number(s.entry);
    line.put('\n');
  }
}

std::string gff3_prediction(std::string_view seqid, std::string_view id_text, std::string_view name,
                            const Prediction& p, std::string_view attributes,
                            std::string_view after) {
  std::string out;
  append_gff3_prediction(out, seqid, id_text, name, p, attributes, after);
  return out;
}

// Returns the columns from start to sites, with a tab before the first and no line end, so that
// both the scan table and the gene table can append them.
std::string tsv_window_fields(const Prediction& p) {
  std::string out = '\t' + std::to_string(p.start) + '\t' + std::to_string(p.end);
  for (const FoundBox* b : {&p.box10, &p.box35}) {
    out += '\t' + std::to_string(b->start) + '\t' + std::to_string(b->end) + '\t' + b->letters +
           '\t' + std::to_string(b->score);
  }
  out += '\t';
  // A '.' keeps the last column filled when there are no sites.
  if (p.sites.empty()) out += '.';
  for (std::size_t j = 0; j < p.sites.size(); ++j) {
    const NearSite& s = p.sites[j];
    if (j > 0) out += ',';
    // Escaping happens before the ':' separators are added, so splitting at ':' and ',' recovers
    // the fields.
    out += tsv_escape(trimmed(s.name)) + ':' + tsv_escape(trimmed(s.text)) + ':' +
           std::to_string(s.start) + '-' + std::to_string(s.end) + ':' + std::to_string(s.score);
  }
  return out;
}

std::string format_rate(double rate) {
  // As printf's "%.3g" writes it, which to_chars does by its definition.
  char text[32];
  const auto result =
      std::to_chars(text, text + sizeof text, rate, std::chars_format::general, kRateDigits);
  return std::string(text, result.ptr);
}

// Maps a false positive rate to the BED range 0 to 1000 on a log scale, with 200 points for each
// tenfold drop. A rate of 10 scores 0, 1 scores 200, 0.1 scores 400, and 0.0001 or less reaches
// 1000.
int bed_score(double fp_per_10kb) {
  constexpr double kPerDecade = 200.0;
  constexpr double kZeroAt = 10.0;  // per 10 kb
  // A rate of zero has no finite logarithm here and takes the top score directly.
  if (!(fp_per_10kb > 0.0)) return 1000;
  const double score = std::round(kPerDecade * std::log10(kZeroAt / fp_per_10kb));
  // Clamping before the cast keeps the number within what an int can hold.
  return static_cast<int>(std::clamp(score, 0.0, 1000.0));
}

// Orders by window start, then plus before minus, then rank. Identifiers are numbered from the
// order in the vector, so sorting after any output was written would change which promoter an ID
// means.
void sort_for_output(std::vector<Prediction>& predictions) {
  std::stable_sort(predictions.begin(), predictions.end(),
                   [](const Prediction& a, const Prediction& b) {
                     if (a.start != b.start) return a.start < b.start;
                     if (a.strand != b.strand) return a.strand == Strand::plus;
                     return a.rank < b.rank;
                   });
}

// Joins the arguments as one line in shell syntax. An argument that is empty or holds a character
// outside shell_plain is put in single quotes, so an empty one shows as ''.
std::string shown_command_line(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& arg : argv) {
    if (!out.empty()) out += ' ';
    const bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
      return shell_plain(static_cast<unsigned char>(c));
    });
    if (!plain) out += '\'';
    for (unsigned char c : arg) {
      // Control characters are written as %XX so that a line end inside an argument cannot break
      // the header line.
      if (c < 0x20 || c == 0x7f) {
        append_escape(out, c);
      } else if (c == '\'') {
        // A single quote cannot stand inside single quotes, so this closes them, adds an escaped
        // quote and opens them again.
        out += "'\\''";
      } else {
        out += static_cast<char>(c);
      }
    }
    if (!plain) out += '\'';
  }
  return out;
}

std::string format_header(Format format, const RunInfo& run) {
  switch (format) {
    case Format::gff3:
      return "##gff-version 3\n"
             "##feature-ontology " +
             std::string(kFeatureOntology) +
             "\n"
             "#!processor quvel-scan " QUVEL_VERSION
             "\n"
             "#!command-line " +
             run.command_line +
             "\n"
             "#!model " +
             run.model_dir +
             "\n"
             "#!threshold " +
             format_value(run.settings.threshold) +
             "\n"
             "#!min-distance " +
             std::to_string(run.settings.min_distance) + "\n" + run.chance;
    case Format::tsv:
      return run.chance +
             "record\tstrand\tposition\trank\tvalue\tfp_per_10kb\tevalue\tstart\tend\t"
             "box10_start\tbox10_end\tbox10_seq\tbox10_score\t"
             "box35_start\tbox35_end\tbox35_seq\tbox35_score\tsites" +
             std::string(run.annotated ? "\tplace\tnext_gene\tnext_gene_distance" : "") +
             std::string(run.p_tss ? "\tp_tss\n" : "\n");
    case Format::bed:
    case Format::bed12:
    case Format::tss:
      break;
  }
  return {};
}

namespace {

void format_predictions(std::string& out, Format format, const RecordResult& record,
                        std::size_t from, std::size_t to) {
  switch (format) {
    case Format::gff3:
      format_gff3(out, record, from, to);
      break;
    case Format::bed:
      format_bed(out, record, false, from, to);
      break;
    case Format::bed12:
      format_bed(out, record, true, from, to);
      break;
    case Format::tsv:
      format_tsv(out, record, from, to);
      break;
    case Format::tss:
      format_tss(out, record, from, to);
      break;
  }
}

}  // namespace

std::string format_record(Format format, const RecordResult& record) {
  std::string out;
  format_predictions(out, format, record, 0, record.predictions.size());
  return out;
}

// Divides the predictions among the workers and joins the texts in part order, giving the same
// text as the form without workers.
std::string format_record(Format format, const RecordResult& record, Workers& workers) {
  // Fewer predictions than this per part cost more in handing them out than
  // they save.
  constexpr int64_t kMinPredictionsPerPart = 128;
  const std::size_t n = record.predictions.size();
  const int parts = part_count(workers, static_cast<int64_t>(n), kMinPredictionsPerPart);
  if (parts == 1) return format_record(format, record);
  std::vector<std::string> texts(static_cast<std::size_t>(parts));
  workers.run(parts, [&](int part) {
    const std::size_t k = static_cast<std::size_t>(part);
    const std::size_t count = static_cast<std::size_t>(parts);
    // Neighbouring parts share a boundary, so nothing is lost or doubled: 300 predictions in 2
    // parts give 0 to 149 and 150 to 299. There must be at least as many predictions as parts,
    // since a second range starting at 0 would repeat the GFF3 record lines.
    format_predictions(texts[k], format, record, n * k / count, n * (k + 1) / count);
  });
  std::size_t total = 0;
  for (const std::string& text : texts) total += text.size();
  std::string out;
  // The sizes are summed first so that joining the parts needs one allocation.
  out.reserve(total);
  for (const std::string& text : texts) out += text;
  return out;
}

}  // namespace quvel::scan
