#include "scan/genes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <unordered_map>

#include "scan/annotation.h"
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

// The fields of a line into `fields`, views of it.
void fields_of(std::string_view line, char separator, std::vector<std::string_view>& fields) {
  fields.clear();
  std::size_t from = 0;
  for (;;) {
    const std::size_t to = line.find(separator, from);
    fields.push_back(line.substr(from, to == std::string_view::npos ? to : to - from));
    if (to == std::string_view::npos) return;
    from = to + 1;
  }
}

using Fields = std::vector<std::string_view>;

bool is_number(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parts of one feature at most this far apart are next to each other: a
// frameshift skips a letter or two; anything further is another feature
// that shares the ID.
constexpr int64_t kMaxPartGap = 3;

// The lines of a gene file, plain or gzip (zlib reads either), from a file
// or standard input, each at most kMaxFeatureLine bytes, a CR before the
// line end dropped.
class FeatureLines {
 public:
  explicit FeatureLines(const std::string& path)
      : shown_(path == "-" ? "standard input" : path), buffer_(kChunk) {
    const int fd = path == "-" ? dup(STDIN_FILENO) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ScanError("cannot open '" + shown_ + "': " + std::strerror(errno));
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
      close(fd);
      throw ScanError("cannot read '" + shown_ + "': " + std::strerror(EISDIR));
    }
    file_ = gzdopen(fd, "rb");
    if (file_ == nullptr) {
      close(fd);
      throw std::bad_alloc();
    }
  }
  ~FeatureLines() { gzclose(file_); }
  FeatureLines(const FeatureLines&) = delete;
  FeatureLines& operator=(const FeatureLines&) = delete;

  const std::string& shown() const { return shown_; }
  int64_t number() const { return number_; }

  [[noreturn]] void fail(int64_t line, const std::string& what) const {
    throw ScanError(shown_ + ":" + std::to_string(line) + ": " + what);
  }

  bool next(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ == end_) {
        if (done_) break;
        const int got = gzread(file_, buffer_.data(), static_cast<unsigned>(buffer_.size()));
        if (got < 0) {
          int code = 0;
          const char* what = gzerror(file_, &code);
          throw ScanError("cannot read '" + shown_ +
                          "': " + (code == Z_ERRNO ? std::strerror(errno) : what));
        }
        if (got == 0) {
          int code = 0;
          const char* what = gzerror(file_, &code);
          if (code != Z_OK && code != Z_STREAM_END) {
            throw ScanError("cannot read '" + shown_ +
                            "': " + (code == Z_ERRNO ? std::strerror(errno) : what));
          }
          done_ = true;
          break;
        }
        pos_ = 0;
        end_ = static_cast<std::size_t>(got);
      }
      const char* from = buffer_.data() + pos_;
      const void* found = std::memchr(from, '\n', end_ - pos_);
      const std::size_t take =
          found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - from)
                           : end_ - pos_;
      if (line.size() + take > kMaxFeatureLine) {
        fail(number_ + 1,
             "line longer than " + std::to_string(kMaxFeatureLine) + " bytes (not a gene file?)");
      }
      line.append(from, take);
      pos_ += take;
      if (found != nullptr) {
        ++pos_;
        ++number_;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
    }
    if (line.empty()) return false;
    ++number_;  // a last line without its line end
    if (line.back() == '\r') line.pop_back();
    return true;
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{1} << 16;
  std::string shown_;
  gzFile file_ = nullptr;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool done_ = false;
  int64_t number_ = 0;
};

int64_t position(const FeatureLines& file, int64_t line, std::string_view field, const char* what) {
  // Digits alone, too few to pass the longest record, are read at once;
  // anything else as strtoll reads it.
  constexpr std::size_t kPlainDigits = 9;
  static_assert(kMaxRecordLength >= 999'999'999);
  if (!field.empty() && field.size() <= kPlainDigits && is_number(field)) {
    int64_t value = 0;
    for (const char c : field) value = value * 10 + (c - '0');
    return value;
  }
  const std::string text(field);
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || value < 0 || value > kMaxRecordLength) {
    file.fail(line, std::string("invalid ") + what + " '" + text + "'" +
                        (errno == ERANGE || value > kMaxRecordLength
                             ? " (out of range: at most " + std::to_string(kMaxRecordLength) + ")"
                             : ""));
  }
  return value;
}

// Sets the strand from its column: + or -, or none for . and ?.
void read_strand(const FeatureLines& file, int64_t line, std::string_view text, Gene& gene) {
  if (text == "+" || text == "-") {
    gene.strand = text == "+" ? Strand::plus : Strand::minus;
  } else if (text == "." || text == "?") {
    gene.stranded = false;
  } else {
    file.fail(line, "invalid strand '" + std::string(text) + "' (+, -, . or ? expected)");
  }
}

bool skipped_line(const std::string& line) {
  return line.empty() || line[0] == '#' || line.rfind("track", 0) == 0 ||
         line.rfind("browser", 0) == 0;
}

std::string place_name(const Gene& gene) {
  return gene.record + ":" + std::to_string(gene.start) + "-" + std::to_string(gene.end);
}

// One GFF3 feature line, its ID (empty when it has none) in `id`.
Gene gff3_feature(const FeatureLines& file, int64_t number, const Fields& f, std::string& id) {
  if (f.size() != 9) file.fail(number, "a GFF3 feature line has 9 tab-separated columns");
  Gene gene;
  gene.record = percent_decoded(f[0]);
  gene.type = f[2];
  gene.start = position(file, number, f[3], "start");
  gene.end = position(file, number, f[4], "end");
  if (gene.start < 1 || gene.end < gene.start) file.fail(number, "invalid feature span");
  read_strand(file, number, f[6], gene);
  gene.line = number;
  std::string name, locus;
  id.clear();
  // Only the three names are decoded: a gene finder writes a dozen scores
  // on each line.
  const std::string_view attributes = f[8];
  for (std::size_t from = 0; from <= attributes.size();) {
    std::size_t to = attributes.find(';', from);
    if (to == std::string_view::npos) to = attributes.size();
    const std::string_view attribute = attributes.substr(from, to - from);
    from = to + 1;
    // An attribute's key ends at its first '=': it is one of the three
    // names when the attribute begins with the name and '='.
    if (attribute.starts_with("ID=")) {
      id = percent_decoded(attribute.substr(3));
    } else if (attribute.starts_with("Name=")) {
      name = percent_decoded(attribute.substr(5));
    } else if (attribute.starts_with("locus_tag=")) {
      locus = percent_decoded(attribute.substr(10));
    }
  }
  gene.id = !id.empty() ? id : !name.empty() ? name : !locus.empty() ? locus : place_name(gene);
  return gene;
}

Gene bed_feature(const FeatureLines& file, int64_t number, const Fields& f) {
  if (f.size() < 3) file.fail(number, "a BED line has at least 3 columns (chrom, start, end)");
  Gene gene;
  gene.record = f[0];
  gene.start = position(file, number, f[1], "start") + 1;
  gene.end = position(file, number, f[2], "end");
  if (gene.end < gene.start) file.fail(number, "invalid feature span");
  gene.line = number;
  gene.id = f.size() < 4 || f[3].empty() || f[3] == "." ? place_name(gene) : std::string(f[3]);
  if (f.size() >= 6) {
    read_strand(file, number, f[5], gene);
  } else {
    gene.stranded = false;
  }
  return gene;
}

}  // namespace

std::string percent_decoded(std::string_view text) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  if (text.find('%') == std::string_view::npos) return std::string(text);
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

FeatureFile read_feature_file(const std::string& path) {
  FeatureLines lines(path);
  FeatureFile file;
  file.shown = lines.shown();
  enum class Kind { unknown, gff3, bed } kind = Kind::unknown;
  std::unordered_map<std::string, std::size_t> by_id;  // type, record and ID
  std::string id;
  Fields f;
  std::string key;
  for (std::string line; lines.next(line);) {
    const int64_t number = lines.number();
    if (kind == Kind::unknown && line.rfind("##gff-version", 0) == 0) kind = Kind::gff3;
    if (kind == Kind::gff3 && line.rfind("##FASTA", 0) == 0) break;
    if (skipped_line(line)) continue;
    fields_of(line, '\t', f);
    if (kind == Kind::unknown) {
      if (f.size() == 9 && !is_number(f[1]) && is_number(f[3]) && is_number(f[4])) {
        kind = Kind::gff3;
      } else if (f.size() >= 3 && is_number(f[1])) {
        kind = Kind::bed;
      } else {
        lines.fail(number,
                   "neither a BED line (chrom, start, end, ...) nor a GFF3 feature line (9 "
                   "tab-separated columns)");
      }
    }
    if (kind == Kind::bed) {
      file.features.push_back(bed_feature(lines, number, f));
      file.features.back().parts.push_back(
          {file.features.back().start, file.features.back().end, number});
      continue;
    }
    Gene gene = gff3_feature(lines, number, f, id);
    const FeaturePart part{gene.start, gene.end, number};
    if (!id.empty()) {
      key.assign(gene.type).append(1, '\t').append(gene.record).append(1, '\t').append(id);
      const auto [it, inserted] = by_id.emplace(key, file.features.size());
      if (!inserted) {
        // Another line of a feature in pieces.
        Gene& known = file.features[it->second];
        if (known.strand != gene.strand || known.stranded != gene.stranded) {
          lines.fail(number, "feature '" + id + "' of line " + std::to_string(known.line) +
                                 " is on another strand here");
        }
        known.start = std::min(known.start, gene.start);
        known.end = std::max(known.end, gene.end);
        known.parts.push_back(part);
        continue;
      }
    }
    gene.parts.push_back(part);
    file.features.push_back(std::move(gene));
  }
  file.gff3 = kind == Kind::gff3;
  return file;
}

GeneChoice choose_genes(FeatureFile file) {
  GeneChoice choice;
  choice.shown = file.shown;
  const auto fail = [&](int64_t line, const std::string& what) -> void {
    throw ScanError(file.shown + ":" + std::to_string(line) + ": " + what);
  };
  // The records that have gene features, in the order first met.
  std::unordered_map<std::string, bool> has_gene;
  std::vector<std::string> records;
  // A feature's record is mostly the one before's: it is looked up anew
  // only when it changes.
  std::unordered_map<std::string, bool>::iterator last = has_gene.end();
  for (const Gene& f : file.features) {
    if (f.type != "gene" && f.type != "CDS" && file.gff3) continue;
    if (last == has_gene.end() || last->first != f.record) {
      last = has_gene.find(f.record);
      if (last == has_gene.end()) {
        last = has_gene.emplace(f.record, false).first;
        records.push_back(f.record);
      }
    }
    if (f.type == "gene") last->second = true;
  }
  // The genes kept are moved to the front of the features, in order, which
  // then become the genes: no second table of them is built.
  last = has_gene.end();
  std::size_t kept = 0;
  for (std::size_t k = 0; k < file.features.size(); ++k) {
    Gene& f = file.features[k];
    if (file.gff3) {
      if (last == has_gene.end() || last->first != f.record) last = has_gene.find(f.record);
      if (last == has_gene.end() || f.type != (last->second ? "gene" : "CDS")) continue;
    }
    if (!f.stranded) {
      fail(f.line, "gene '" + f.id + "' has no strand (+ or - expected: its promoter lies on it)");
    }
    if (kept != k) file.features[kept] = std::move(f);
    ++kept;
  }
  file.features.erase(file.features.begin() + static_cast<std::ptrdiff_t>(kept),
                      file.features.end());
  choice.genes = std::move(file.features);
  if (choice.genes.empty()) {
    throw ScanError("no genes in '" + file.shown + "'" +
                    (file.gff3 ? " (features of type gene or CDS)" : ""));
  }
  if (file.gff3) {
    std::vector<std::string> cds_only;
    for (const std::string& r : records) {
      if (!has_gene[r]) cds_only.push_back(r);
    }
    const std::size_t with_genes = records.size() - cds_only.size();
    auto count = [](std::size_t n) {
      return std::to_string(n) + (n == 1 ? " record" : " records");
    };
    std::string note = "'" + file.shown + "': ";
    if (cds_only.empty()) {
      note += "gene features on " + count(with_genes);
    } else if (with_genes == 0) {
      note += "CDS features on " + count(cds_only.size()) + " (no gene features)";
    } else {
      note += "gene features on " + count(with_genes) + ", CDS features on " +
              count(cds_only.size()) + " without gene features (";
      for (std::size_t i = 0; i < cds_only.size() && i < 3; ++i) {
        note += (i > 0 ? ", '" : "'") + cds_only[i] + "'";
      }
      note += cds_only.size() > 3 ? ", ...)" : ")";
    }
    choice.note = note;
  }
  return choice;
}

std::vector<Gene> read_genes(const std::string& path) {
  return choose_genes(read_feature_file(path)).genes;
}

std::vector<Gene> place_on_record(const std::vector<const Gene*>& features, int64_t length,
                                  bool circular, const std::string& shown) {
  std::vector<Gene> placed;
  placed.reserve(features.size());
  for (const Gene* feature : features) {
    Gene gene = *feature;
    const auto fail = [&](int64_t line, const std::string& what) -> void {
      throw ScanError(shown + ":" + std::to_string(line) + ": " + what);
    };
    const auto of = [&] {
      return "'" + gene.id + "' on '" + gene.record + "' (" + std::to_string(length) + " letters)";
    };
    std::vector<FeaturePart> parts = gene.parts;
    if (parts.empty()) parts.push_back({gene.start, gene.end, gene.line});
    for (const FeaturePart& part : parts) {
      if (part.start > length) {
        fail(part.line, "start " + std::to_string(part.start) + " of " + of() +
                            " is past the record's end (a gene file of another assembly?)");
      }
      if (part.end > length && !circular) {
        fail(part.line,
             "end " + std::to_string(part.end) + " of " + of() +
                 " is past the record's end (--circular for a feature across the origin)");
      }
      if (part.end - part.start + 1 > length) {
        fail(part.line, "feature " + of() + " is longer than its record");
      }
    }
    // Along the record: the parts that follow one another, and at most one
    // step between them, which must be the origin of a circular record.
    std::sort(parts.begin(), parts.end(), [](const FeaturePart& a, const FeaturePart& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    int64_t reach = parts[0].end;
    std::size_t gap = 0;  // the part after the step, 0 for none
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (parts[i].start > reach + 1 + kMaxPartGap) {
        const FeaturePart& before = *std::max_element(
            parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i),
            [](const FeaturePart& a, const FeaturePart& b) { return a.end < b.end; });
        if (gap != 0 || !circular || parts[0].start > 1 + kMaxPartGap) {
          fail(parts[i].line, "feature '" + gene.id + "' of line " + std::to_string(before.line) +
                                  " has a part here " + std::to_string(parts[i].start - reach - 1) +
                                  " positions away: another feature with the same ID?");
        }
        gap = i;
      }
      reach = std::max(reach, parts[i].end);
    }
    if (gap != 0) {
      // Across the origin: from the part after the step round to the end of
      // those before it.
      int64_t before_end = 0;
      for (std::size_t i = 0; i < gap; ++i) before_end = std::max(before_end, parts[i].end);
      if (reach < length - kMaxPartGap) {
        fail(parts[gap].line, "feature '" + gene.id + "' of line " + std::to_string(parts[0].line) +
                                  " has parts apart that do not meet at the origin of '" +
                                  gene.record + "' (" + std::to_string(length) + " letters)");
      }
      gene.start = parts[gap].start;
      gene.end = length + before_end;
    }
    // Parts that each fit the record may not together (round a circle).
    if (gene.end - gene.start + 1 > length) {
      fail(parts[gap].line, "feature " + of() + " is longer than its record");
    }
    placed.push_back(std::move(gene));
  }
  return placed;
}

std::vector<Gene> place_on_record(const std::vector<const Gene*>& features, int64_t length,
                                  bool circular, const std::string& shown, Workers& workers) {
  // Fewer features than this per part cost more in handing them out than they save.
  constexpr int64_t kMinFeaturesPerPart = 256;
  const auto n = static_cast<int64_t>(features.size());
  const int parts = part_count(workers, n, kMinFeaturesPerPart);
  if (parts == 1) return place_on_record(features, length, circular, shown);
  std::vector<std::vector<Gene>> placed(static_cast<std::size_t>(parts));
  std::vector<std::exception_ptr> failed(static_cast<std::size_t>(parts));
  workers.run(parts, [&](int part) {
    const auto k = static_cast<std::size_t>(part);
    const std::vector<const Gene*> mine(features.begin() + n * part / parts,
                                        features.begin() + n * (part + 1) / parts);
    try {
      placed[k] = place_on_record(mine, length, circular, shown);
    } catch (...) {
      failed[k] = std::current_exception();
    }
  });
  // The first feature's fault in their order, as one pass would meet it.
  for (const std::exception_ptr& fault : failed) {
    if (fault) std::rethrow_exception(fault);
  }
  std::vector<Gene> all;
  all.reserve(features.size());
  for (std::vector<Gene>& part : placed) {
    for (Gene& gene : part) all.push_back(std::move(gene));
  }
  return all;
}

namespace {

// A gene ID as one TSV field: '%' and control characters (a decoded tab or
// line end) as %XX.
std::string tsv_field(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    // Bytes from 0x80 up pass unchanged, so a gene ID in UTF-8 stays readable.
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

// A gene's region along its strand: the starts lo..hi of the windows it
// takes, clipped to the starts of the windows the strand holds (read round
// the origin of a circular record); none when lo > hi.
struct StrandRegion {
  int64_t first = 0;  // the gene's first position along its strand
  int64_t lo = 1;
  int64_t hi = 0;
  // The piece of the strand that holds the region's windows, and a little
  // more for the last of them.
  int64_t piece_from() const { return lo - kStartOffset; }
  int64_t piece_to() const { return hi - kStartOffset + kWindow - 1 + kPieceTail; }
};

StrandRegion strand_region(const Gene& gene, int64_t length, const GeneRegion& region) {
  StrandRegion r;
  r.first = gene.strand == Strand::plus ? gene.first() : length - gene.first() + 1;
  int64_t upstream = region.upstream;
  int64_t downstream = region.downstream;
  if (region.circular && upstream + downstream > length) {
    // A region longer than the record goes round it once, its upstream
    // part first: no distance reaches past the record's length.
    upstream = std::min(upstream, length);
    downstream = length - upstream;
  }
  r.lo = r.first - upstream;
  r.hi = r.first + downstream - 1;
  if (!region.circular) {
    r.lo = std::max<int64_t>(r.lo, 1 + kStartOffset);
    r.hi = std::min<int64_t>(r.hi, length - (kWindow - kStartOffset) + 1);
  }
  if (length == 0) r.hi = r.lo - 1;
  return r;
}

// Positions from..to of a record's strand formed as a sequence, whose
// position p is strand position p + from - 1; `letters` are the record's
// (the minus strand's piece is their reverse complement, formed letter by
// letter). A linear strand's piece ends with the strand, a circular one's
// is read round the origin.
void form_piece(Sequence& piece, std::string_view letters, Strand strand, int64_t from, int64_t to,
                bool circular) {
  const int64_t length = static_cast<int64_t>(letters.size());
  if (!circular) to = std::min(length, to);
  piece = Sequence();
  if (strand == Strand::plus && from >= 1 && to <= length) {
    append_letters(piece, letters.substr(static_cast<std::size_t>(from - 1),
                                         static_cast<std::size_t>(to - from + 1)));
    return;
  }
  std::string strand_letters(static_cast<std::size_t>(to - from + 1), ' ');
  for (int64_t q = from; q <= to; ++q) {
    const int64_t at = ((q - 1) % length + length) % length;  // along the strand, from 0
    strand_letters[static_cast<std::size_t>(q - from)] =
        strand == Strand::plus ? letters[static_cast<std::size_t>(at)]
                               : complement(letters[static_cast<std::size_t>(length - 1 - at)]);
  }
  append_letters(piece, strand_letters);
}

// The best window of a region is searched among the windows whose bound
// reaches the values that the best of a block of the null (random sequence
// of the record's composition, blocks as long as a region) reaches in these
// shares of the blocks, one after another, until one is reached: a high
// value passes over most windows on their bounds, a low one is reached in
// more regions. Without blocks in the null, values that are reached in most
// and in nearly all blocks for the shipped model. (On E. coli these shares
// scored fewest windows.)
constexpr double kTryShares[] = {0.6, 0.8, 0.9, 0.97, 0.995};
constexpr float kFallbackTries[] = {-11.0f, -16.0f};

std::vector<float> region_thresholds(const NullCurve& null) {
  const std::vector<float>& best = null.block_best.values();  // descending
  if (null.blocks == 0 || best.empty()) {
    return std::vector<float>(std::begin(kFallbackTries), std::end(kFallbackTries));
  }
  std::vector<float> tries;
  for (const double share : kTryShares) {
    const auto k = static_cast<std::size_t>(share * static_cast<double>(null.blocks));
    tries.push_back(k < best.size() ? best[k] : null.block_best.floor());
  }
  return tries;
}

// A strand as searched: position p of `sequence` is strand position p + offset.
struct SearchedStrand {
  Sequence sequence;
  int64_t offset = 0;
};

// A gene's row from the best window of its region and its prediction.
GenePromoter promoter_row(Prediction prediction, const SearchedStrand& strand,
                          const Candidate& best, const Gene* gene, const StrandRegion& r,
                          int64_t length, const GeneRegion& region, const NullCurve& null) {
  GenePromoter row;
  row.gene = gene;
  row.prediction = std::move(prediction);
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
  row.distance = best.idp + strand.offset - r.first;
  row.windows = r.hi - r.lo + 1;
  row.p_region = null.p_region(p.value, row.windows);
  return row;
}

}  // namespace

namespace {

// The regions of genes[on] searched on one strand for their best windows,
// and their rows into `result`.
void strand_promoters(const Model& model, const ModelTables& tables, const SearchedStrand& searched,
                      const std::vector<const Gene*>& genes, const std::vector<std::size_t>& on,
                      const std::vector<StrandRegion>& regions, int64_t length,
                      const GeneRegion& region, const NullCurve& null, Workers& workers,
                      std::vector<GenePromoter>& result) {
  const SearchTables strand_tables =
      search_tables(model, tables, searched.sequence, SiteListing::never);
  std::vector<WindowRange> ranges;
  ranges.reserve(on.size());
  for (const std::size_t g : on) {
    ranges.push_back({regions[g].lo - kStartOffset - searched.offset,
                      regions[g].hi - kStartOffset - searched.offset});
  }
  const std::vector<Candidate> best = best_windows(model, searched.sequence, strand_tables, ranges,
                                                   region_thresholds(null), workers);
  // Fewer rows than this per part cost more in handing them out than they save.
  constexpr int64_t kMinRowsPerPart = 64;
  const auto count = static_cast<int64_t>(on.size());
  const int parts = part_count(workers, count, kMinRowsPerPart);
  // Each part's windows described together.
  workers.run(parts, [&](int part) {
    Workers one(1);
    std::vector<std::size_t> found;  // indices into `on`
    std::vector<Candidate> windows;
    for (int64_t k = count * part / parts; k < count * (part + 1) / parts; ++k) {
      const auto at = static_cast<std::size_t>(k);
      if (best[at].idp == 0) continue;
      found.push_back(at);
      windows.push_back(best[at]);
    }
    if (found.empty()) return;
    std::vector<Prediction> predictions = strand_predictions(
        model, searched.sequence, describe(model, strand_tables, windows, SearchSettings{}, one),
        genes[on[found[0]]]->strand, length, searched.offset);
    for (std::size_t w = 0; w < found.size(); ++w) {
      const std::size_t g = on[found[w]];
      result[g] = promoter_row(std::move(predictions[w]), searched, windows[w], genes[g],
                               regions[g], length, region, null);
    }
  });
}

// The genes' regions along their strands, and per strand the genes whose
// region holds a window.
struct Regions {
  std::vector<StrandRegion> of;
  std::vector<std::size_t> on[2];  // plus, minus
};

Regions gene_regions(const std::vector<const Gene*>& genes, int64_t length,
                     const GeneRegion& region) {
  Regions r;
  r.of.resize(genes.size());
  for (std::size_t g = 0; g < genes.size(); ++g) {
    r.of[g] = strand_region(*genes[g], length, region);
    if (r.of[g].lo <= r.of[g].hi) r.on[genes[g]->strand == Strand::plus ? 0 : 1].push_back(g);
  }
  return r;
}

std::vector<GenePromoter> no_promoters(const std::vector<const Gene*>& genes) {
  std::vector<GenePromoter> result(genes.size());
  for (std::size_t g = 0; g < genes.size(); ++g) result[g].gene = genes[g];
  return result;
}

}  // namespace

std::vector<GenePromoter> gene_promoters(const Model& model, const ModelTables& tables,
                                         Sequence plus, const std::vector<const Gene*>& genes,
                                         const GeneRegion& region, const NullCurve& null,
                                         Workers& workers) {
  const int64_t length = plus.lseq;
  const GeneRegion linear{region.upstream, region.downstream, false};
  const Regions regions = gene_regions(genes, length, linear);
  std::vector<GenePromoter> result = no_promoters(genes);
  // Each strand searched once for the best windows of all its regions, the
  // minus strand the plus strand turned in place.
  SearchedStrand searched{std::move(plus), 0};
  if (!regions.on[0].empty()) {
    strand_promoters(model, tables, searched, genes, regions.on[0], regions.of, length, linear,
                     null, workers, result);
  }
  if (!regions.on[1].empty()) {
    flip_strand(searched.sequence, workers);
    strand_promoters(model, tables, searched, genes, regions.on[1], regions.of, length, linear,
                     null, workers, result);
  }
  return result;
}

std::vector<GenePromoter> gene_promoters(const Model& model, const ModelTables& tables,
                                         std::string_view letters,
                                         const std::vector<const Gene*>& genes,
                                         const GeneRegion& region, const NullCurve& null,
                                         Workers& workers) {
  if (!region.circular) {
    return gene_promoters(model, tables, plus_strand(letters, workers), genes, region, null,
                          workers);
  }
  const int64_t length = static_cast<int64_t>(letters.size());
  const Regions regions = gene_regions(genes, length, region);
  std::vector<GenePromoter> result = no_promoters(genes);
  for (const Strand strand : {Strand::plus, Strand::minus}) {
    const std::vector<std::size_t>& on = regions.on[strand == Strand::plus ? 0 : 1];
    if (on.empty()) continue;
    // The stretch of the strand, read round the origin, that holds every
    // region's windows and a little more for the last of them.
    int64_t from = regions.of[on[0]].piece_from(), to = regions.of[on[0]].piece_to();
    for (const std::size_t g : on) {
      from = std::min(from, regions.of[g].piece_from());
      to = std::max(to, regions.of[g].piece_to());
    }
    SearchedStrand searched;
    form_piece(searched.sequence, letters, strand, from, to, true);
    searched.offset = from - 1;
    strand_promoters(model, tables, searched, genes, on, regions.of, length, region, null, workers,
                     result);
  }
  return result;
}

std::string format_gene_header(Format format, const RunInfo& run) {
  if (format == Format::gff3) return format_header(format, run);
  return run.chance +
         "gene\trecord\tgene_strand\tgene_start\tgene_end\tposition\tdistance\tvalue\t"
         "fp_per_10kb\tp_region\tq_value\tstart\tend\tbox10_start\tbox10_end\tbox10_seq\tbox10_"
         "score\t"
         "box35_start\tbox35_end\tbox35_seq\tbox35_score\tsites" +
         std::string(run.p_tss ? "\tp_tss\n" : "\n");
}

double gene_p_tss(const TssCalibration& calibration, const GenePromoter& g) {
  const Place place = g.distance >= 0                 ? Place::in_gene_sense
                      : -g.distance <= kUpstreamReach ? Place::upstream
                                                      : Place::intergenic;
  const std::string name(place_name(place));
  return calibration.p(calibration.has(name) ? name : kAnyPlace, g.prediction.value);
}

namespace {

// The rows of promoters[from .. to - 1] (format_gene_record), appended to `out`.
void format_gene_rows(std::string& out, Format format, const std::string& record,
                      const std::string& seqid, const std::vector<GenePromoter>& promoters,
                      std::size_t from, std::size_t to, const TssCalibration* calibration) {
  // Room for the rows at once, more than most take: the text is not moved
  // as it grows, and the pages it leaves untouched are never mapped.
  constexpr std::size_t kRowRoom = 1024;
  out.reserve(out.size() + (to - from) * kRowRoom);
  auto p_tss = [&](const GenePromoter& g) { return format_rate(gene_p_tss(*calibration, g)); };
  if (format == Format::gff3) {
    std::string id, name, attributes;  // each row's, in the same room
    for (std::size_t i = from; i < to; ++i) {
      const GenePromoter& g = promoters[i];
      if (!g.found) continue;
      id.assign(record).append(":g").append(std::to_string(i + 1));
      name.assign("promoter of ").append(g.gene->id);
      attributes.assign(";gene=")
          .append(gff3_escape_value(g.gene->id))
          .append(";distance=")
          .append(std::to_string(g.distance))
          .append(";p_region=")
          .append(format_rate(g.p_region))
          .append(";q_value=")
          .append(format_rate(g.q_value));
      if (calibration) attributes.append(";p_tss=").append(p_tss(g));
      append_gff3_prediction(out, seqid, id, name, g.prediction, attributes);
    }
    return;
  }
  for (std::size_t i = from; i < to; ++i) {
    const GenePromoter& g = promoters[i];
    const Gene& gene = *g.gene;
    out += tsv_field(gene.id) + '\t' + record + '\t' + (gene.strand == Strand::plus ? '+' : '-') +
           '\t' + std::to_string(gene.start) + '\t' + std::to_string(gene.end);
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
}

}  // namespace

std::string format_gene_record(Format format, const std::string& record, int64_t length,
                               bool circular, const std::vector<GenePromoter>& promoters,
                               const TssCalibration* calibration) {
  std::string out;
  const std::string seqid = format == Format::gff3 ? gff3_escape_seqid(record) : std::string();
  if (format == Format::gff3) out += gff3_record_start(seqid, length, circular);
  format_gene_rows(out, format, record, seqid, promoters, 0, promoters.size(), calibration);
  return out;
}

void write_gene_record(Output& output, Format format, const std::string& record, int64_t length,
                       bool circular, const std::vector<GenePromoter>& promoters,
                       const TssCalibration* calibration, Workers& workers) {
  // Fewer rows than this per part cost more in handing them out than they save.
  constexpr int64_t kMinRowsPerPart = 64;
  const std::size_t n = promoters.size();
  const int parts = part_count(workers, static_cast<int64_t>(n), kMinRowsPerPart);
  const std::string seqid = format == Format::gff3 ? gff3_escape_seqid(record) : std::string();
  if (parts == 1) {
    // A few rows at a time through one buffer, written as it fills: the
    // text of all of them is never held.
    constexpr std::size_t kRowsPerWrite = 64;
    if (format == Format::gff3) output.write(gff3_record_start(seqid, length, circular));
    std::string text;
    for (std::size_t from = 0; from < n; from += kRowsPerWrite) {
      text.clear();
      format_gene_rows(text, format, record, seqid, promoters, from,
                       std::min(n, from + kRowsPerWrite), calibration);
      output.write(text);
    }
    return;
  }
  std::vector<std::string> texts(static_cast<std::size_t>(parts));
  workers.run(parts, [&](int part) {
    const auto k = static_cast<std::size_t>(part);
    const auto count = static_cast<std::size_t>(parts);
    format_gene_rows(texts[k], format, record, seqid, promoters, n * k / count, n * (k + 1) / count,
                     calibration);
  });
  if (format == Format::gff3) output.write(gff3_record_start(seqid, length, circular));
  for (const std::string& text : texts) output.write(text);
}

}  // namespace quvel::scan
