#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "records/file_identity.h"
#include "records/records.h"
#include "scan/annotation.h"
#include "scan/chance.h"
#include "scan/genes.h"
#include "scan/null_cache.h"
#include "scan/scan.h"
#include "scan/significance.h"

namespace quvel::scan {

namespace {

// The model is read through the records channels, which are process-wide:
// this runs on the main thread before any worker starts.
Model load_model(const std::string& dir) {
  Model model;
  try {
    model = read_model(dir);
  } catch (const RunFailure& failure) {
    close_all_channels_quietly();
    if (failure.context() == "open" && failure.name() != nullptr) {
      throw ScanError("cannot open model file '" + *failure.name() + "': " + failure.reason_text());
    }
    throw ScanError("bad model in '" + dir + "': " + failure.what());
  }
  check_model(model, dir);
  return model;
}

// The model's optional p_tss curves; a damaged file is a bad model.
std::optional<TssCalibration> load_calibration(const std::string& dir) {
  try {
    return read_tss_calibration(dir);
  } catch (const std::exception& e) {
    throw ScanError(std::string("bad model in '") + dir + "': " + e.what());
  }
}

// Reads the records of all input files in order, one at a time, and
// rejects a name met before (GFF3 sequence ids and feature ids rely on it).
class Records {
 public:
  explicit Records(const std::vector<std::string>& files) : files_(files) {}

  bool next(FastaRecord& record) {
    for (;;) {
      if (!open_next()) return false;
      if (reader_->next(record)) {
        if (!names_.insert(record.name).second) {
          throw ScanError(reader_->display_name() + ":" + std::to_string(record.header_line) +
                          ": duplicate record name '" + record.name + "'");
        }
        return true;
      }
      reader_.reset();
    }
  }

  // The next record with its letters in `text`, where the reader takes it
  // in parts on the workers (FastaReader::next_in_parts); false, with
  // nothing read, otherwise.
  bool next_in_parts(FastaRecord& record, RecordText& text, Workers& workers, std::size_t window) {
    if (!open_next() || !reader_->next_in_parts(record, text, workers, window)) return false;
    if (!names_.insert(record.name).second) {
      throw ScanError(reader_->display_name() + ":" + std::to_string(record.header_line) +
                      ": duplicate record name '" + record.name + "'");
    }
    return true;
  }

  // A bound on the letters of the next record (FastaReader::letters_bound).
  std::size_t next_letters_bound() { return open_next() ? reader_->letters_bound() : 0; }

 private:
  // The reader of the input being read, opened when the one before is done;
  // false after the last input.
  bool open_next() {
    if (!reader_) {
      if (index_ == files_.size()) return false;
      reader_ = std::make_unique<FastaReader>(files_[index_++]);
    }
    return true;
  }

  const std::vector<std::string>& files_;
  std::size_t index_ = 0;
  std::unique_ptr<FastaReader> reader_;
  std::unordered_set<std::string> names_;
};

// Maps the pages of tables ahead of the thread that fills them: each helper
// takes the next stretch of pages until all are done or the filling stops.
// Mapping neither reads nor writes the tables' bytes, so it is safe beside
// the filling, and harmless on a table that the filling has moved.
class PageMapper {
 public:
  void add(const void* data, std::size_t size) {
#if defined(MADV_POPULATE_WRITE)
    constexpr uintptr_t kStretch = uintptr_t{1} << 18;  // a multiple of any page size
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<uintptr_t>(data);
    const uintptr_t end = (base + size) / page * page;
    for (uintptr_t at = (base + page - 1) / page * page; at < end; at += kStretch) {
      stretches_.push_back({at, std::min(end, at + kStretch)});
    }
#else
    (void)data;
    (void)size;
#endif
  }

  void map() {
#if defined(MADV_POPULATE_WRITE)
    while (!stopped_.load()) {
      const std::size_t k = next_.fetch_add(1);
      if (k >= stretches_.size()) return;
      // A refusal (an older system) leaves the pages to be mapped as written.
      ::madvise(reinterpret_cast<void*>(stretches_[k].first),
                stretches_[k].second - stretches_[k].first, MADV_POPULATE_WRITE);
    }
#endif
  }

  void stop() { stopped_.store(true); }

 private:
  std::vector<std::pair<uintptr_t, uintptr_t>> stretches_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
};

// Fails before any output for an output that would replace an input (the
// sequences, the gene file, a model file) and for a sequence file that is
// missing or unreadable. Nothing is opened here: opening and closing a pipe
// (a process substitution) would lose its data.
void check_inputs(const Options& options) {
  std::vector<std::string> inputs = options.files;
  if (!options.genes.empty()) inputs.push_back(options.genes);
  for (int k = kLdfbFile; k <= kSiteListFile; ++k)
    inputs.push_back(model_file_path(options.model_dir, k));
  if (const std::string* input = input_replaced_by(options.output, inputs)) {
    throw ScanError("the output file '" + options.output + "' is the input file '" + *input + "'",
                    2);
  }
  for (const std::string& file : options.files) {
    if (file == "-") continue;
    struct stat status {};
    if (stat(file.c_str(), &status) != 0 || access(file.c_str(), R_OK) != 0) {
      throw ScanError("cannot open '" + file + "': " + std::strerror(errno));
    }
  }
}

// A record at least this long is searched on its own, each strand in
// stretches on all the threads; shorter ones are gathered into batches whose
// records and strands are searched side by side, each on one thread. Below
// about a million letters a strand holds too few stretches to keep eight
// threads busy, while a batch of such records (an assembly's contigs) does.
constexpr int64_t kLongRecord = 1 << 20;
constexpr int64_t kBatchLetters = 1 << 22;
constexpr std::size_t kBatchRecords = 4096;
// Room for a record's letters mapped ahead of its reading: at most this,
// and none for less than kMappedFrom, whose pages cost less than waking the
// threads to map them.
constexpr std::size_t kMappedAhead = std::size_t{256} << 20;
constexpr std::size_t kMappedFrom = std::size_t{1} << 20;

struct StrandJob {
  std::size_t record = 0;
  Strand strand = Strand::plus;
};

// What a run has read and found, for its summary line.
struct Tally {
  int64_t records = 0;
  int64_t letters = 0;
  int64_t predictions[2] = {0, 0};  // plus, minus
};

std::string summary_line(const Tally& tally, const Options& options, const ChanceCount& chance) {
  auto count = [](int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  std::string line = "quvel-scan: " + count(tally.records, "record", "records") + ", " +
                     count(tally.letters, "letter", "letters") + ", " +
                     count(tally.predictions[0] + tally.predictions[1], "prediction",
                           "predictions");
  std::vector<std::string> strands;
  if (options.plus) strands.push_back(std::to_string(tally.predictions[0]) + " on the plus strand");
  if (options.minus) {
    strands.push_back(std::to_string(tally.predictions[1]) + " on the minus strand");
  }
  line += " (" + strands[0] + (strands.size() > 1 ? ", " + strands[1] : "") + "); ";
  return line + chance_summary(chance) + "\n";
}

class Scanner {
 public:
  Scanner(const Options& options, const Model& model, Output& output, const RunInfo& info,
          const Annotation* annotation = nullptr, const TssCalibration* calibration = nullptr)
      : options_(options),
        info_(info),
        annotation_(annotation),
        calibration_(calibration),
        model_(model),
        tables_(model_tables(model)),
        output_(output),
        workers_(options.threads),
        significance_(model, tables_, options.settings, options.threads, 0,
                      NullCache(NullCache::user_folder(), options.model_dir, options.settings, 0)) {
    if (options.plus) strands_.push_back(Strand::plus);
    if (options.minus) strands_.push_back(Strand::minus);
    chance_.threshold = options.settings.threshold;
    chance_.max_fp = options.max_fp;
  }

  void scan_all() {
    Records records(options_.files);
    std::vector<FastaRecord> batch;
    int64_t letters = 0;
    FastaRecord record;
    RecordText text;  // a long record's letters, when the reader left them there
    // The first record, and one after a long one, may well be long.
    for (bool maybe_long = true; read_record(records, record, maybe_long, text);) {
      const auto length =
          text.length > 0 ? text.length : static_cast<int64_t>(record.letters.size());
      maybe_long = length >= kLongRecord;
      if (maybe_long) last_long_ = static_cast<std::size_t>(length);
      if (length >= kLongRecord) {
        scan_batch(batch);
        letters = 0;
        scan_long(record, text);
        continue;
      }
      batch.push_back(std::move(record));
      record = FastaRecord();
      letters += length;
      if (letters >= kBatchLetters || batch.size() >= kBatchRecords) {
        scan_batch(batch);
        letters = 0;
      }
    }
    scan_batch(batch);
  }

  // The header, which tells the run's chance count, then the records held
  // for it with their evalues.
  void finish() {
    for (RecordResult& record : held_) {
      for (Prediction& p : record.predictions) p.evalue = evalue(p.fp_per_10kb, chance_.scanned_letters);
    }
    if (annotation_ != nullptr && !annotated_any_) {
      throw ScanError(options_.annotation + ": no gene on any record of the input");
    }
    RunInfo info = info_;
    if (holds_records()) info.chance = chance_header_line(chance_);
    info.annotated = annotation_ != nullptr;
    info.p_tss = calibration_ != nullptr;
    output_.write(format_header(options_.format, info));
    for (const RecordResult& record : held_) {
      output_.write(format_record(options_.format, record, workers_));
    }
    held_.clear();
  }

  const Tally& tally() const { return tally_; }
  const ChanceCount& chance() const { return chance_; }

 private:
  // For a record that may be long (of a plain file, on more than one
  // thread), the reader takes the record's text in and checks it in parts
  // on all the threads and leaves its letters in `text`, from which the
  // strands are formed in the same parts; a shorter one's letters are
  // gathered from there into the record. The null's parts' tables are taken
  // once the text is given back (scan_long), so that they reuse its pages:
  // mapping rooms for them here cost more than it saved.
  // Where the reader does not take a record so (FastaReader::next_in_parts),
  // and for the circular scan, which takes the record's letters, reading is
  // one thread's work: its letters are read into room for as much as the
  // rest of the file holds (up to kMappedAhead), so that the reader never
  // moves them, and the other threads meanwhile map the pages of that room,
  // which would otherwise fault in one at a time as the reader fills them,
  // and, the first time, those of the tables the null's parts scan their
  // chunks in. (A strand's tables fault in as the strand is formed, in
  // parts on all the threads.)
  bool read_record(Records& records, FastaRecord& record, bool maybe_long, RecordText& text) {
    text = RecordText();
    if (!maybe_long || workers_.threads() == 1) return records.next(record);
    const std::size_t room = std::min(records.next_letters_bound(), kMappedAhead);
    // After a long record, twice its length is as much as most records
    // that follow one need mapped; the first is mapped as far as its room.
    const std::size_t mapped = last_long_ > 0 ? std::min(room, 2 * last_long_) : room;
    if (mapped < kMappedFrom) return records.next(record);
    if (!options_.circular && records.next_in_parts(record, text, workers_, mapped)) {
      if (text.length < kLongRecord) {
        text.letters_into(record.letters);
        text = RecordText();
      }
      return true;
    }
    // The null likely to follow: the tables its parts scan chunks in.
    const bool new_null_rooms = null_rooms_.empty() && reserve_null_rooms();
    try {
      record.letters.reserve(room);
    } catch (const std::bad_alloc&) {
      return records.next(record);  // no room at once: the tables grow as usual
    }
    PageMapper pages;
    pages.add(record.letters.data(), mapped);
    if (new_null_rooms) {
      for (const Sequence& r : null_rooms_) pages.add(r.se.data(), r.se.capacity());
    }
    bool found = false;
    workers_.run(workers_.threads(), [&](int part) {
      if (part > 0) return pages.map();
      struct Stop {
        PageMapper& pages;
        ~Stop() { pages.stop(); }
      } stop{pages};
      found = records.next(record);
    });
    return found;
  }

  std::vector<Prediction> scan(std::string_view letters, Strand strand, Workers& workers) const {
    return options_.circular
               ? scan_circular_strand(model_, tables_, letters, strand, options_.settings, workers)
               : scan_strand(model_, tables_, letters, strand, options_.settings, workers);
  }

  // Room for the null's parts' tables, once: false when there is none (each
  // part then has tables of its own).
  bool reserve_null_rooms() {
    try {
      const std::size_t chunk = static_cast<std::size_t>(kNullChunkLetters) + 1 + kSequencePad;
      null_rooms_.resize(static_cast<std::size_t>(std::min(workers_.threads(), kNullChunks)));
      for (Sequence& r : null_rooms_) r.se.reserve(chunk);
      return true;
    } catch (const std::bad_alloc&) {
      null_rooms_.clear();
      return false;
    }
  }

  // A long record, its letters in the record or, taken in parts by the
  // reader, in `text` (never for the circular scan).
  void scan_long(FastaRecord& record, RecordText& text) {
    std::vector<Prediction> found[2];
    const auto length =
        text.length > 0 ? text.length : static_cast<int64_t>(record.letters.size());
    // The first strand (but the circular scan's, which forms its wrapped
    // strands itself) formed and the GC class counted in one pass; the
    // letters are let go once it is formed. The second strand, when both are
    // asked for, is the first turned in place after the first is searched:
    // the fresh pages of another table cost more than the turn, on any
    // number of threads.
    RecordStrands formed;
    if (options_.circular) {
      formed.gc = gc_class(record.letters, workers_);
    } else {
      const std::vector<Strand> first{strands_[0]};
      if (text.length > 0) {
        formed = form_strands(text, first, workers_);
        text = RecordText();
      } else {
        formed = form_strands(record.letters, first, workers_);
        std::string().swap(record.letters);
      }
    }
    // The null of the record's class next, if it is not measured yet: its
    // chunks are the longest pieces of work, and the strands' finer parts
    // then keep every thread busy to the end. Its parts' tables, taken now
    // on this thread, reuse the pages of the record's text just let go.
    if (null_rooms_.empty() && workers_.threads() > 1) reserve_null_rooms();
    significance_.curve(formed.gc, workers_, null_rooms_);
    for (std::size_t s = 0; s < strands_.size(); ++s) {
      if (options_.circular) {
        found[s] = scan(record.letters, strands_[s], workers_);
        continue;
      }
      if (s == 1) flip_strand(formed.sequences[0], workers_);
      found[s] = scan_strand(model_, tables_, formed.sequences[0], strands_[s], options_.settings,
                             workers_);
    }
    write_record(record.name, length, formed.gc, found);
  }

  void scan_batch(std::vector<FastaRecord>& batch) {
    if (batch.empty()) return;
    std::vector<StrandJob> jobs;
    for (std::size_t r = 0; r < batch.size(); ++r) {
      for (Strand strand : strands_) jobs.push_back({r, strand});
    }
    std::vector<std::vector<Prediction>> found(jobs.size());
    std::vector<int> gc(batch.size());  // counted by the job of a record's first strand
    workers_.run(static_cast<int>(jobs.size()), [&](int j) {
      const StrandJob& job = jobs[static_cast<std::size_t>(j)];
      const std::string& letters = batch[job.record].letters;
      if (job.strand == strands_.front()) gc[job.record] = gc_class(letters);
      Workers one;
      found[static_cast<std::size_t>(j)] = scan(letters, job.strand, one);
    });
    const std::size_t per_record = strands_.size();
    for (std::size_t r = 0; r < batch.size(); ++r) {
      write_record(batch[r].name, static_cast<int64_t>(batch[r].letters.size()), gc[r],
                   &found[r * per_record]);
    }
    batch.clear();
  }

  // `found` holds the predictions of each strand asked for, in the order of
  // strands_.
  void write_record(const std::string& name, int64_t length, int gc,
                    std::vector<Prediction>* found) {
    RecordResult result;
    result.name = name;
    result.length = length;
    for (std::size_t s = 0; s < strands_.size(); ++s) {
      for (Prediction& p : found[s]) result.predictions.push_back(std::move(p));
    }
    const NullCurve& null = significance_.curve(gc, workers_, null_rooms_);  // on the run's threads
    significance_.annotate(gc, result.predictions);
    const int64_t strand_letters = length * static_cast<int64_t>(strands_.size());
    chance_.scanned_letters += strand_letters;
    chance_.expected += expected_by_chance(null.fp_per_10kb(options_.settings.threshold),
                                           options_.max_fp, strand_letters);
    std::erase_if(result.predictions,
                  [&](const Prediction& p) { return !(p.fp_per_10kb <= options_.max_fp); });
    sort_for_output(result.predictions);
    result.circular = options_.circular;
    result.annotation = annotation_;
    result.calibration = calibration_;
    annotated_any_ = annotated_any_ || (annotation_ != nullptr && annotation_->has_record(name));
    chance_.predictions += static_cast<int64_t>(result.predictions.size());
    ++tally_.records;
    tally_.letters += result.length;
    for (const Prediction& p : result.predictions) {
      ++tally_.predictions[p.strand == Strand::plus ? 0 : 1];
    }
    if (holds_records()) {
      held_.push_back(std::move(result));
    } else {
      output_.write(format_record(options_.format, result, workers_));
    }
  }

  // The formats that tell the run's chance count in their header, and each
  // prediction's evalue, hold the records until the whole run is measured.
  bool holds_records() const {
    return options_.format == Format::tsv || options_.format == Format::gff3;
  }

  const Options& options_;
  const RunInfo& info_;
  const Annotation* annotation_;  // --annotation, or none
  const TssCalibration* calibration_;  // the model's p_tss curves, or none
  bool annotated_any_ = false;    // a record the annotation has genes on was read
  const Model& model_;
  const ModelTables tables_;  // the search's tables of the model, for every record
  Output& output_;
  Workers workers_;
  std::vector<Sequence> null_rooms_;  // the null's parts' tables, once a long record may come
  std::size_t last_long_ = 0;  // the letters of the last long record, 0 before one
  Significance significance_;
  std::vector<Strand> strands_;
  Tally tally_;
  ChanceCount chance_;
  std::vector<RecordResult> held_;  // what holds_records() keeps for finish()
};

// Gene mode: per record, the promoters of its genes; a gene on a record the
// input lacks is an error once every record is read. The records are held
// until all are read, for the q-values over all the run's genes. Returns the
// summary line: the records read, their letters, the genes, how many of
// them have a window in their region, and the chance count.
std::string scan_genes(const Options& options, const RunInfo& info, const Model& model,
                       const TssCalibration* calibration,
                       const std::vector<Gene>& genes, Output& output) {
  int64_t records_read = 0;
  int64_t letters_read = 0;
  int64_t found = 0;
  const GeneRegion region{options.upstream, options.downstream, options.circular};
  const ModelTables tables = model_tables(model);
  Significance significance(
      model, tables, options.settings, options.threads, region.windows(),
      NullCache(NullCache::user_folder(), options.model_dir, options.settings, region.windows()));
  Workers workers(options.threads);
  std::unordered_map<std::string, std::vector<const Gene*>> by_record;
  for (const Gene& gene : genes) by_record[gene.record].push_back(&gene);
  struct HeldRecord {
    std::string name;
    int64_t length = 0;
    std::vector<GenePromoter> promoters;
  };
  std::vector<HeldRecord> held;
  Records records(options.files);
  for (FastaRecord record; records.next(record);) {
    ++records_read;
    letters_read += static_cast<int64_t>(record.letters.size());
    const auto it = by_record.find(record.name);
    if (it == by_record.end()) continue;
    const NullCurve& null = significance.curve(gc_class(record.letters));
    const std::vector<GenePromoter> promoters =
        gene_promoters(model, tables, record.letters, it->second, region, null, workers);
    for (const GenePromoter& promoter : promoters) found += promoter.found ? 1 : 0;
    held.push_back({record.name, static_cast<int64_t>(record.letters.size()), std::move(promoters)});
    by_record.erase(it);
  }
  if (!by_record.empty()) {
    const Gene* first = nullptr;
    for (const auto& [name, list] : by_record) {
      if (first == nullptr || list.front()->line < first->line) first = list.front();
    }
    throw ScanError(options.genes + ":" + std::to_string(first->line) + ": no record '" +
                    first->record + "' in the input for gene '" + first->id + "'");
  }
  // The q-values over the genes that have a window, in the order read.
  std::vector<double> p;
  for (const HeldRecord& r : held) {
    for (const GenePromoter& g : r.promoters) {
      if (g.found) p.push_back(g.p_region);
    }
  }
  const std::vector<double> q = q_values(p);
  ChanceCount chance;
  chance.gene_mode = true;
  chance.threshold = options.settings.threshold;
  chance.genes = found;  // gene mode keeps every gene's best window: no max_fp
  chance.expected = kGeneLevel * static_cast<double>(found);
  std::size_t k = 0;
  for (HeldRecord& r : held) {
    for (GenePromoter& g : r.promoters) {
      if (!g.found) continue;
      g.q_value = q[k++];
      chance.predictions += g.p_region <= kGeneLevel ? 1 : 0;
      chance.below_q += g.q_value <= kGeneLevel ? 1 : 0;
      chance.scanned_letters += g.windows;
    }
  }
  RunInfo shown = info;
  shown.chance = chance_header_line(chance);
  shown.p_tss = calibration != nullptr;
  output.write(format_gene_header(options.format, shown));
  for (const HeldRecord& r : held) {
    output.write(format_gene_record(options.format, r.name, r.length, region.circular, r.promoters,
                                    calibration));
  }
  auto count = [](int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  return "quvel-scan: " + count(records_read, "record", "records") + ", " +
         count(letters_read, "letter", "letters") + ", " +
         count(static_cast<int64_t>(genes.size()), "gene", "genes") + " (" +
         std::to_string(found) + " with a window in the region); " + chance_summary(chance) + "\n";
}

// A long record's tables, and the null's, run to megabytes each and come
// and go with every record and chunk. By default the C library maps each
// afresh and hands it back on release, and each mapping and unmapping holds
// up the page faults of every thread of the run; kept by the allocator up to
// this size, they are reused instead. Nothing but the time changes.
void keep_freed_tables() {
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  constexpr int kMappedFrom = 32 << 20;    // the allocator's own upper bound for the threshold
  constexpr int kTrimmedFrom = 64 << 20;
  mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  mallopt(M_TRIM_THRESHOLD, kTrimmedFrom);
#endif
}

}  // namespace

int run(int argc, char** argv) {
  keep_freed_tables();
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    const Options options = parse_options(args, std::getenv("ZEL_DATA"));
    if (options.help || options.version) {
      const std::string text = options.help ? usage_text() : version_text();
      std::fwrite(text.data(), 1, text.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    check_inputs(options);
    // Huge pages pay on one thread; with more, waits for slowly cleared
    // huge pages cost more than they save (bench/README.md).
    use_huge_tables(options.threads == 1);
    const std::vector<Gene> genes = options.genes.empty() ? std::vector<Gene>() : read_genes(options.genes);
    const Model model = load_model(options.model_dir);
    const std::optional<TssCalibration> calibration = load_calibration(options.model_dir);
    const TssCalibration* p_tss = calibration ? &*calibration : nullptr;
    Output output(options.output);
    std::vector<std::string> shown = args;
    shown.insert(shown.begin(), "quvel-scan");
    const RunInfo info{shown_command_line(shown), options.model_dir, options.settings, {}};
    std::string summary;
    std::optional<Annotation> annotation;
    std::optional<Scanner> scanner;
    if (!options.genes.empty()) {
      summary = scan_genes(options, info, model, p_tss, genes, output);
    } else {
      if (!options.annotation.empty()) annotation.emplace(read_genes(options.annotation));
      scanner.emplace(options, model, output, info, annotation ? &*annotation : nullptr, p_tss);
      scanner->scan_all();
      scanner->finish();
      summary = summary_line(scanner->tally(), options, scanner->chance());
    }
    output.commit();
    if (!options.quiet && !summary.empty()) std::fputs(summary.c_str(), stderr);
    // A complete run ends here, its tables and helper threads left to the
    // process's end: freeing them and waking each helper to join it would
    // take a few percent of a genome's run.
    std::exit(0);
  } catch (const ScanError& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "quvel-scan: %s\n", error.what());
    if (error.status() == 2) {
      std::fprintf(stderr, "Try 'quvel-scan --help' for more information.\n");
    }
    return error.status();
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fprintf(stderr, "quvel-scan: out of memory\n");
    return 1;
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "quvel-scan: %s\n", error.what());
    return 1;
  }
}

}  // namespace quvel::scan
