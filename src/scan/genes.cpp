#include "scan/genes.h"

#include "scan/annotation.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <unordered_map>

#include "search/geometry.h"
#include "search/pipeline.h"
#include "search/search.h"
#include "sequence/sequence.h"

namespace quvel::scan {

namespace {

// Letters kept past a region's last window: a window's value reads the
// sites that start in it (eight letters each) and box profiles that end
// before the sequence does, so with this many more letters a window of the
// piece scores as in the whole strand.
constexpr int64_t kPieceTail = 32;

std::vector<std::string> fields_of(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (;;) {
    const std::size_t to = line.find(separator, from);
    fields.push_back(line.substr(from, to == std::string::npos ? std::string::npos : to - from));
    if (to == std::string::npos) return fields;
    from = to + 1;
  }
}

std::string percent_decoded(std::string_view text) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                         : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

class GeneFile {
 public:
  explicit GeneFile(const std::string& path) : path_(path) {}

  [[noreturn]] void fail(int64_t line, const std::string& what) const {
    throw ScanError(path_ + ":" + std::to_string(line) + ": " + what);
  }

  int64_t position(int64_t line, const std::string& text, const char* what) const {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || value < 0 || value > kMaxRecordLength) {
      fail(line, std::string("invalid ") + what + " '" + text + "'");
    }
    return value;
  }

  Strand strand(int64_t line, const std::string& text) const {
    if (text == "+") return Strand::plus;
    if (text == "-") return Strand::minus;
    fail(line, "invalid strand '" + text + "' (+ or - expected)");
  }

 private:
  std::string path_;
};

std::vector<Gene> read_gff3(const GeneFile& file, const std::vector<std::string>& lines) {
  struct Feature {
    Gene gene;
    bool is_gene = false;
  };
  std::vector<Feature> features;
  std::unordered_map<std::string, std::size_t> by_id;  // record + '\t' + ID
  bool any_gene = false;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    const int64_t number = static_cast<int64_t>(n) + 1;
    if (line.rfind("##FASTA", 0) == 0) break;
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = fields_of(line, '\t');
    if (f.size() != 9) file.fail(number, "a GFF3 feature line has 9 tab-separated columns");
    const bool is_gene = f[2] == "gene";
    if (!is_gene && f[2] != "CDS") continue;
    Gene gene;
    gene.record = percent_decoded(f[0]);
    gene.start = file.position(number, f[3], "start");
    gene.end = file.position(number, f[4], "end");
    if (gene.start < 1 || gene.end < gene.start) file.fail(number, "invalid feature span");
    gene.strand = file.strand(number, f[6]);
    gene.line = number;
    std::string id, name, locus;
    for (const std::string& attribute : fields_of(f[8], ';')) {
      const auto eq = attribute.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = attribute.substr(0, eq);
      const std::string value = percent_decoded(attribute.substr(eq + 1));
      if (key == "ID") id = value;
      if (key == "Name") name = value;
      if (key == "locus_tag") locus = value;
    }
    gene.id = !id.empty() ? id : !name.empty() ? name : !locus.empty() ? locus : "";
    const bool named = !gene.id.empty();
    if (!named) {
      gene.id = gene.record + ":" + std::to_string(gene.start) + "-" + std::to_string(gene.end);
    }
    any_gene = any_gene || is_gene;
    // The lines of one feature (a CDS in pieces) are one span.
    const std::string key = (is_gene ? "g\t" : "c\t") + gene.record + '\t' + gene.id;
    const auto [it, inserted] = by_id.emplace(key, features.size());
    if (!inserted && named) {
      Gene& known = features[it->second].gene;
      if (known.strand != gene.strand) file.fail(number, "feature '" + gene.id + "' on both strands");
      known.start = std::min(known.start, gene.start);
      known.end = std::max(known.end, gene.end);
      continue;
    }
    features.push_back({gene, is_gene});
  }
  std::vector<Gene> genes;
  for (Feature& feature : features) {
    if (feature.is_gene == any_gene) genes.push_back(std::move(feature.gene));
  }
  return genes;
}

std::vector<Gene> read_bed(const GeneFile& file, const std::vector<std::string>& lines) {
  std::vector<Gene> genes;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    const int64_t number = static_cast<int64_t>(n) + 1;
    if (line.empty() || line[0] == '#' || line.rfind("track", 0) == 0 ||
        line.rfind("browser", 0) == 0) {
      continue;
    }
    const std::vector<std::string> f = fields_of(line, '\t');
    if (f.size() < 6) file.fail(number, "a BED line needs 6 columns (chrom, start, end, name, score, strand)");
    Gene gene;
    gene.record = f[0];
    gene.start = file.position(number, f[1], "start") + 1;
    gene.end = file.position(number, f[2], "end");
    if (gene.end < gene.start) file.fail(number, "invalid feature span");
    gene.id = f[3].empty() || f[3] == "." ? gene.record + ":" + std::to_string(gene.start) + "-" +
                                                std::to_string(gene.end)
                                          : f[3];
    gene.strand = file.strand(number, f[5]);
    gene.line = number;
    genes.push_back(std::move(gene));
  }
  return genes;
}

}  // namespace

std::vector<Gene> read_genes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScanError("cannot open '" + path + "': " + std::strerror(errno));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  if (in.bad()) throw ScanError("cannot read '" + path + "'");
  const GeneFile file(path);
  bool gff3 = false;
  for (const std::string& line : lines) {
    if (line.rfind("##gff-version", 0) == 0) {
      gff3 = true;
      break;
    }
    if (line.empty() || line[0] == '#' || line.rfind("track", 0) == 0 ||
        line.rfind("browser", 0) == 0) {
      continue;
    }
    gff3 = fields_of(line, '\t').size() == 9;
    break;
  }
  return gff3 ? read_gff3(file, lines) : read_bed(file, lines);
}

namespace {

// A gene ID as one TSV field: '%' and control characters (a decoded tab or
// line end) as %XX.
std::string tsv_field(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (c == '%' || c < 0x20 || c == 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// One gene's row, from the letters of its strand.
GenePromoter promoter_of(const Model& model, const ModelTables& model_tables,
                         std::string_view strand_letters, const Gene* gene,
                         const GeneRegion& region, const NullCurve& null, Workers& workers) {
  const int64_t length = static_cast<int64_t>(strand_letters.size());
  GenePromoter row;
  row.gene = gene;
  const Strand strand = gene->strand;
  // Along the strand: the gene's first position and the region's starts,
  // clipped to the starts of the windows the strand holds.
  const int64_t first = strand == Strand::plus ? gene->first() : length - gene->first() + 1;
  int64_t lo = first - region.upstream;
  int64_t hi = first + region.downstream - 1;
  if (region.circular) {
    hi = std::min(hi, lo + length - 1);  // a region longer than the record goes round it once
  } else {
    lo = std::max<int64_t>(lo, 1 + kStartOffset);
    hi = std::min<int64_t>(hi, length - (kWindow - kStartOffset) + 1);
  }
  if (lo > hi || length == 0) return row;
  // The piece of the strand that holds the region's windows, and a little
  // more; read round the origin of a circular record.
  const int64_t piece_from = lo - kStartOffset;
  int64_t piece_to = hi - kStartOffset + kWindow - 1 + kPieceTail;
  if (!region.circular) piece_to = std::min(length, piece_to);
  const int64_t offset = piece_from - 1;  // strand position = piece position + offset
  Sequence piece;
  if (piece_from >= 1 && piece_to <= length) {
    append_letters(piece, strand_letters.substr(static_cast<std::size_t>(piece_from - 1),
                                                static_cast<std::size_t>(piece_to - piece_from + 1)));
  } else {
    std::string letters(static_cast<std::size_t>(piece_to - piece_from + 1), ' ');
    for (int64_t q = piece_from; q <= piece_to; ++q) {
      const int64_t at = ((q - 1) % length + length) % length;
      letters[static_cast<std::size_t>(q - piece_from)] = strand_letters[static_cast<std::size_t>(at)];
    }
    append_letters(piece, letters);
  }
  const SearchTables tables = search_tables(model, model_tables, piece);
  const std::vector<Candidate> windows =
      score_windows(model, piece, tables, -std::numeric_limits<float>::infinity());
  const Candidate* best = nullptr;
  for (const Candidate& c : windows) {
    const int64_t start = c.idp + offset;
    if (start < lo || start > hi) continue;
    if (best == nullptr || c.dfn > best->dfn) best = &c;  // the first of equal values
  }
  if (best == nullptr) {
    return row;
  }
  const Predictions found = describe(model, tables, std::span<const Candidate>(best, 1),
                                     SearchSettings{}, workers);
  row.prediction = std::move(strand_predictions(model, piece, found, strand, length, offset).at(0));
  Prediction& p = row.prediction;
  if (region.circular) {
    // Each feature as GFF3 writes one across the origin: its start within
    // the record, its end past the record's end where it wraps.
    auto wrap = [length](int64_t& start, int64_t& end) {
      const int64_t moved = ((start - 1) % length + length) % length + 1 - start;
      start += moved;
      end += moved;
    };
    int64_t position_end = p.position;
    wrap(p.position, position_end);
    wrap(p.start, p.end);
    wrap(p.box10.start, p.box10.end);
    wrap(p.box35.start, p.box35.end);
    for (NearSite& site : p.sites) wrap(site.start, site.end);
  }
  p.rank = 0;
  p.fp_per_10kb = null.fp_per_10kb(p.value);
  row.found = true;
  row.distance = best->idp + offset - first;
  row.windows = hi - lo + 1;
  row.p_region = null.p_region(p.value, row.windows);
  return row;
}

}  // namespace

std::vector<GenePromoter> gene_promoters(const Model& model, const ModelTables& tables,
                                         std::string_view letters,
                                         const std::vector<const Gene*>& genes,
                                         const GeneRegion& region, const NullCurve& null,
                                         Workers& workers) {
  const bool minus = std::any_of(genes.begin(), genes.end(),
                                 [](const Gene* g) { return g->strand == Strand::minus; });
  const std::string minus_letters = minus ? reverse_complement(letters) : std::string();
  std::vector<GenePromoter> result(genes.size());
  const int64_t count = static_cast<int64_t>(genes.size());
  const int parts = part_count(workers, count, 16);
  workers.run(parts, [&](int part) {
    Workers one(1);
    for (int64_t i = count * part / parts; i < count * (part + 1) / parts; ++i) {
      const Gene* gene = genes[static_cast<std::size_t>(i)];
      result[static_cast<std::size_t>(i)] = promoter_of(
          model, tables, gene->strand == Strand::plus ? letters : std::string_view(minus_letters),
          gene, region, null, one);
    }
  });
  return result;
}

std::string format_gene_header(Format format, const RunInfo& run) {
  if (format == Format::gff3) return format_header(format, run);
  return run.chance +
         "gene\trecord\tgene_strand\tgene_start\tgene_end\tposition\tdistance\tvalue\t"
         "fp_per_10kb\tp_region\tq_value\tstart\tend\tbox10_start\tbox10_end\tbox10_seq\tbox10_score\t"
         "box35_start\tbox35_end\tbox35_seq\tbox35_score\tsites" +
         std::string(run.p_tss ? "\tp_tss\n" : "\n");
}

std::string format_gene_record(Format format, const std::string& record, int64_t length,
                               bool circular, const std::vector<GenePromoter>& promoters,
                               const TssCalibration* calibration) {
  auto p_tss = [&](const GenePromoter& g) {
    const Place place = g.distance >= 0                 ? Place::in_gene_sense
                        : -g.distance <= kUpstreamReach ? Place::upstream
                                                        : Place::intergenic;
    const std::string name(place_name(place));
    return format_rate(
        calibration->p(calibration->has(name) ? name : kAnyPlace, g.prediction.value));
  };
  std::string out;
  if (format == Format::gff3) {
    const std::string seqid = gff3_escape_seqid(record);
    out += gff3_record_start(seqid, length, circular);
    for (std::size_t i = 0; i < promoters.size(); ++i) {
      const GenePromoter& g = promoters[i];
      if (!g.found) continue;
      out += gff3_prediction(seqid, record + ":g" + std::to_string(i + 1),
                             "promoter of " + g.gene->id, g.prediction,
                             ";gene=" + gff3_escape_value(g.gene->id) +
                                 ";distance=" + std::to_string(g.distance) +
                                 ";p_region=" + format_rate(g.p_region) +
                                 ";q_value=" + format_rate(g.q_value) +
                                 (calibration ? ";p_tss=" + p_tss(g) : std::string()));
    }
    return out;
  }
  for (const GenePromoter& g : promoters) {
    const Gene& gene = *g.gene;
    out += tsv_field(gene.id) + '\t' + record + '\t' + (gene.strand == Strand::plus ? '+' : '-') + '\t' +
           std::to_string(gene.start) + '\t' + std::to_string(gene.end);
    if (g.found) {
      const Prediction& p = g.prediction;
      out += '\t' + std::to_string(p.position) + '\t' + std::to_string(g.distance) + '\t' +
             format_value(p.value) + '\t' + format_rate(p.fp_per_10kb) + '\t' +
             format_rate(g.p_region) + '\t' + format_rate(g.q_value) + tsv_window_fields(p);
      if (calibration != nullptr) out += '\t' + p_tss(g);
    } else {
      for (int k = calibration ? 0 : 1; k < 18; ++k) out += "\t.";
    }
    out += '\n';
  }
  return out;
}

}  // namespace quvel::scan
