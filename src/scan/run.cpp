#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "records/file_identity.h"
#include "records/records.h"
#include "scan/annotation.h"
#include "scan/chance.h"
#include "scan/genes.h"
#include "scan/merge.h"
#include "scan/null_cache.h"
#include "scan/record_memory.h"
#include "scan/scan.h"
#include "scan/significance.h"
#include "search/geometry.h"

namespace quvel::scan {

namespace {

// The model's optional p_tss curves; a damaged file is a bad model.
std::optional<TssCalibration> load_calibration(const std::string& dir) {
  try {
    return read_tss_calibration(dir);
  } catch (const std::exception& e) {
    throw ScanError(std::string("bad model in '") + dir + "': " + e.what());
  }
}

// "1 record", "2 records".
std::string counted(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The names of the records read, for the check that each is new: an open
// table of their hashes and places in one text of all the names, at most
// half full. A table of a node per name costs the reading thread about as
// much as reading a contig of a few thousand letters.
class NameSet {
 public:
  // False when `name` (not empty) was inserted before.
  bool insert(std::string_view name) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    const uint64_t hash = std::hash<std::string_view>()(name);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.length == 0) {
        slot = {hash, text_.size(), name.size()};
        text_ += name;
        ++count_;
        return true;
      }
      if (slot.hash == hash && name_of(slot) == name) return false;
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    std::size_t from = 0;    // in text_
    std::size_t length = 0;  // 0 for an empty slot
  };

  std::string_view name_of(const Slot& slot) const {
    return std::string_view(text_).substr(slot.from, slot.length);
  }

  void grow() {
    constexpr std::size_t kFirstSlots = 1024;
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max(kFirstSlots, 2 * old.size()), Slot());
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.length == 0) continue;
      std::size_t at = slot.hash & mask;
      while (slots_[at].length != 0) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;  // a power of two of them
  std::string text_;         // the names, one after the other
  std::size_t count_ = 0;
};

// Reads the records of all input files in order, one at a time, and
// rejects a name met before (GFF3 sequence ids and feature ids rely on it)
// and, for circular records, one shorter than a window, which a window
// would read round more than once.
class Records {
 public:
  // With more than one thread, gzip is inflated on a thread of its own.
  Records(const std::vector<std::string>& files, bool circular, int threads)
      : files_(files), circular_(circular) {
    reading_.inflate_beside = threads > 1;
    reading_.inflate_threads = threads / 2;
  }

  bool next(FastaRecord& record) {
    for (;;) {
      if (!open_next()) return false;
      if (reader_->next(record)) {
        check_new_name(record);
        check_length(record, static_cast<int64_t>(record.letters.size()));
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
    check_new_name(record);
    check_length(record, text.length);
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
      reader_ = std::make_unique<FastaReader>(files_[index_++], reading_);
    }
    return true;
  }

  void check_new_name(const FastaRecord& record) {
    if (!names_.insert(record.name)) {
      throw ScanError(reader_->display_name() + ":" + std::to_string(record.header_line) +
                      ": duplicate record name '" + record.name + "'");
    }
  }

  void check_length(const FastaRecord& record, int64_t length) const {
    if (circular_ && length < kWindow) {
      throw ScanError(reader_->display_name() + ":" + std::to_string(record.header_line) +
                      ": record '" + record.name + "' has " + std::to_string(length) +
                      (length == 1 ? " letter" : " letters") + ", fewer than a window's " +
                      std::to_string(kWindow) + ": it cannot be read as a circle (--circular)");
    }
  }

  const std::vector<std::string>& files_;
  const bool circular_;
  ReaderOptions reading_;
  std::size_t index_ = 0;
  std::unique_ptr<FastaReader> reader_;
  NameSet names_;
};

// Fails before any output for an output that would replace an input (the
// sequences, the gene file, a model file) and for a sequence file that is
// missing or unreadable. Nothing is opened here: opening and closing a pipe
// (a process substitution) would lose its data.
void check_inputs(const Options& options) {
  std::vector<std::string> inputs = options.files;
  if (!options.genes.empty()) inputs.push_back(options.genes);
  if (!options.merge.empty()) inputs.push_back(options.merge);
  if (!options.annotation.empty()) inputs.push_back(options.annotation);
  for (int k = kLdfbFile; k <= kSiteListFile; ++k)
    inputs.push_back(model_file_path(options.model_dir, k));
  // The model's calibration of p_tss, read when it is there.
  const std::string calibration =
      options.model_dir +
      (options.model_dir.empty() || options.model_dir.back() == '/' ? "" : "/") +
      kTssCalibrationFileName;
  if (access(calibration.c_str(), F_OK) == 0) inputs.push_back(calibration);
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

// What a run has read and found, for its summary line.
struct Tally {
  int64_t records = 0;
  int64_t letters = 0;
  int64_t predictions[2] = {0, 0};  // plus, minus

  void add(const RecordResult& result) {
    ++records;
    letters += result.length;
    for (const Prediction& p : result.predictions) ++predictions[p.strand == Strand::plus ? 0 : 1];
  }
  void add(const Tally& other) {
    records += other.records;
    letters += other.letters;
    predictions[0] += other.predictions[0];
    predictions[1] += other.predictions[1];
  }
};

std::string summary_line(const Tally& tally, const Options& options, const ChanceCount& chance) {
  std::string line =
      "quvel-scan: " + counted(tally.records, "record", "records") + ", " +
      counted(tally.letters, "letter", "letters") + ", " +
      counted(tally.predictions[0] + tally.predictions[1], "prediction", "predictions");
  std::vector<std::string> strands;
  if (options.plus) strands.push_back(std::to_string(tally.predictions[0]) + " on the plus strand");
  if (options.minus) {
    strands.push_back(std::to_string(tally.predictions[1]) + " on the minus strand");
  }
  line += " (" + strands[0] + (strands.size() > 1 ? ", " + strands[1] : "") + "); ";
  return line + chance_summary(chance) + "\n";
}

// Short records read for one batch. The reading stops when the batch is
// full, at a long record (kept to be searched after the batch), at the end
// of the input, or at a failure, which is thrown again once every batch
// before this one is written (this one's records are then left out, as a
// failed read leaves out the records read since the last batch).
struct Batch {
  std::vector<FastaRecord> records;
  int64_t letters = 0;
  std::optional<FastaRecord> long_record;
  bool end = false;
  std::exception_ptr failure;

  bool full() const { return letters >= kBatchLetters || records.size() >= kBatchRecords; }
  // Whether the reading stopped for another reason than a full batch.
  bool last() const { return long_record.has_value() || end || failure != nullptr; }
};

// A record's result as the threads leave it for the main thread.
struct Finished {
  RecordResult result;
  bool formed = false;  // `text` holds its output (a format written at once)
  std::string text;
  int64_t strand_letters = 0;  // what it adds to the run's chance count
  double expected = 0.0;
  bool annotated = false;  // the annotation has genes on it
};

// The records are read, searched and written in three steps that overlap:
// while the threads search one batch, the main thread writes the output of
// the batch before it and reads the batch after it.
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
        memory_(workers_),
        significance_(model, tables_, options.settings, options.threads, 0,
                      NullCache(NullCache::user_folder(), options.model_dir, options.settings, 0)) {
    if (options.plus) strands_.push_back(Strand::plus);
    if (options.minus) strands_.push_back(Strand::minus);
    chance_.threshold = options.settings.threshold;
    chance_.max_fp = options.max_fp;
  }

  void scan_all() {
    Records records(options_.files, options_.circular, options_.threads);
    std::vector<Finished> formed;  // the last batch's records, not yet written
    Batch batch;
    // The first record, and one after a long one, may well be long: it is
    // read on its own (read_record), the rest of its batch after it.
    for (bool maybe_long = true;;) {
      if (maybe_long) {
        FastaRecord record;
        RecordText text;  // a long record's letters, when the reader left them there
        if (!read_record(records, record, text)) break;
        const auto length =
            text.length > 0 ? text.length : static_cast<int64_t>(record.letters.size());
        if (length >= kLongRecord) {
          memory_.long_record_read(static_cast<std::size_t>(length));
          scan_long(record, text);
          continue;
        }
        maybe_long = false;
        batch.letters += length;
        batch.records.push_back(std::move(record));
        read_batch(records, batch);
      }
      if (batch.failure) {
        write(formed);
        std::rethrow_exception(batch.failure);
      }
      Batch next;
      std::vector<Finished> now = scan_batch(batch, [&] {
        write(formed);
        if (!batch.last()) read_batch(records, next);
      });
      formed = std::move(now);
      if (batch.end) break;
      if (batch.long_record) {
        write(formed);
        FastaRecord& record = *batch.long_record;
        memory_.long_record_read(record.letters.size());
        RecordText none;
        scan_long(record, none);
        batch = Batch();
        maybe_long = true;
        continue;
      }
      batch = std::move(next);
    }
    write(formed);
  }

  // The header, which tells the run's chance count, then the records held
  // for it with their evalues.
  void finish() {
    for (RecordResult& record : held_) {
      for (Prediction& p : record.predictions) {
        p.evalue = evalue(p.fp_per_10kb, chance_.scanned_letters);
      }
    }
    if (annotation_ != nullptr && !annotated_any_) {
      throw ScanError(options_.annotation + ": no gene on any record of the input");
    }
    RunInfo info = info_;
    if (holds_records()) info.chance = chance_header_line(chance_);
    info.annotated = annotation_ != nullptr;
    info.p_tss = calibration_ != nullptr;
    output_.write(format_header(options_.format, info));
    // One record's lines in parts on all the threads; many records' side by
    // side, a group at a time.
    if (held_.size() == 1) output_.write(format_record(options_.format, held_[0], workers_));
    constexpr std::size_t kGroup = 4096;
    for (std::size_t from = 0; held_.size() > 1 && from < held_.size(); from += kGroup) {
      const std::size_t n = std::min(kGroup, held_.size() - from);
      std::vector<std::string> texts(n);
      const int parts = part_count(workers_, static_cast<int64_t>(n), 16);
      workers_.run(parts, [&](int part) {
        for (std::size_t k = n * part / parts; k < n * (part + 1) / parts; ++k) {
          texts[k] = format_record(options_.format, held_[from + k]);
        }
      });
      for (const std::string& text : texts) output_.write(text);
    }
    held_.clear();
  }

  const Tally& tally() const { return tally_; }
  const ChanceCount& chance() const { return chance_; }

 private:
  // A record that may be long. Where the reader can (a plain regular file,
  // more than one thread, not the circular scan, which takes the record's
  // letters), it takes the record's text in and checks it in parts on all
  // the threads, and leaves a long record's letters in `text`, from which
  // the strands are formed in the same parts; a shorter one's letters are
  // gathered from there into the record. Elsewhere the reading is one
  // thread's, into room the other threads map meanwhile (RecordMemory).
  bool read_record(Records& records, FastaRecord& record, RecordText& text) {
    text = RecordText();
    const std::size_t bound = records.next_letters_bound();
    const std::size_t window = memory_.mapped_ahead(bound);
    if (window == 0) return records.next(record);
    if (!options_.circular && records.next_in_parts(record, text, workers_, window)) {
      if (text.length < kLongRecord) {
        text.letters_into(record.letters);
        text = RecordText();
      }
      return true;
    }
    return memory_.read_into_room(record.letters, bound, [&] { return records.next(record); });
  }

  // Reads short records into `batch` until it is full or the reading stops
  // (Batch).
  static void read_batch(Records& records, Batch& batch) {
    try {
      while (!batch.full()) {
        FastaRecord record;
        if (!records.next(record)) {
          batch.end = true;
          return;
        }
        const auto length = static_cast<int64_t>(record.letters.size());
        if (length >= kLongRecord) {
          batch.long_record = std::move(record);
          return;
        }
        batch.letters += length;
        batch.records.push_back(std::move(record));
      }
    } catch (...) {
      batch.failure = std::current_exception();
    }
  }

  std::vector<Prediction> scan(std::string_view letters, Strand strand, Workers& workers) const {
    return options_.circular
               ? scan_circular_strand(model_, tables_, letters, strand, options_.settings, workers)
               : scan_strand(model_, tables_, letters, strand, options_.settings, workers);
  }

  // A long record, its letters in the record or, taken in parts by the
  // reader, in `text` (never for the circular scan).
  void scan_long(FastaRecord& record, RecordText& text) {
    std::vector<Prediction> found[2];
    const auto length = text.length > 0 ? text.length : static_cast<int64_t>(record.letters.size());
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
    // then keep every thread busy to the end.
    significance_.curve(formed.gc, workers_, memory_.take_null_rooms());
    for (std::size_t s = 0; s < strands_.size(); ++s) {
      if (options_.circular) {
        found[s] = scan(record.letters, strands_[s], workers_);
        continue;
      }
      if (s == 1) flip_strand(formed.sequences[0], workers_);
      found[s] = scan_strand(model_, tables_, formed.sequences[0], strands_[s], options_.settings,
                             workers_);
    }
    Finished finished = record_result(record.name, length, formed.gc, found);
    take(finished);
  }

  // Searches the records and strands of a batch side by side, each on one
  // thread, with `beside` on the calling thread meanwhile, and finishes
  // their results, the output of a format written at once formed too.
  std::vector<Finished> scan_batch(Batch& batch, const std::function<void()>& beside) {
    std::vector<FastaRecord>& records = batch.records;
    const std::size_t per_record = strands_.size();
    const std::size_t jobs = records.size() * per_record;
    std::vector<std::vector<Prediction>> found(jobs);
    std::vector<int> gc(records.size());  // counted by the job of a record's first strand
    // The longest records first: the threads then end the batch together,
    // not with one of them on a long record taken last.
    std::vector<std::size_t> longest_first(jobs);
    for (std::size_t j = 0; j < jobs; ++j) longest_first[j] = j;
    std::stable_sort(longest_first.begin(), longest_first.end(), [&](std::size_t a, std::size_t b) {
      return records[a / per_record].letters.size() > records[b / per_record].letters.size();
    });
    workers_.run(
        static_cast<int>(jobs),
        [&](int k) {
          const std::size_t j = longest_first[static_cast<std::size_t>(k)];
          const std::size_t r = j / per_record;
          const Strand strand = strands_[j % per_record];
          if (strand == strands_.front()) gc[r] = gc_class(records[r].letters);
          Workers one;
          found[j] = scan(records[r].letters, strand, one);
        },
        beside);
    // The nulls not yet at hand, measured on all the threads.
    for (const int g : gc) significance_.curve(g, workers_, memory_.null_rooms());
    std::vector<Finished> finished(records.size());
    const int64_t count = static_cast<int64_t>(records.size());
    const int parts = part_count(workers_, count, 16);
    workers_.run(parts, [&](int part) {
      for (int64_t r = count * part / parts; r < count * (part + 1) / parts; ++r) {
        const auto k = static_cast<std::size_t>(r);
        finished[k] =
            record_result(records[k].name, static_cast<int64_t>(records[k].letters.size()), gc[k],
                          &found[k * per_record]);
        if (!holds_records()) {
          finished[k].text = format_record(options_.format, finished[k].result);
          finished[k].formed = true;
        }
      }
    });
    return finished;
  }

  // The record's predictions, `found` those of each strand asked for in the
  // order of strands_, rated from the null of its class (measured before),
  // kept when they are within --max-fp, in output order; and what the
  // record adds to the run's chance count.
  Finished record_result(const std::string& name, int64_t length, int gc,
                         std::vector<Prediction>* found) {
    Finished finished;
    RecordResult& result = finished.result;
    result.name = name;
    result.length = length;
    for (std::size_t s = 0; s < strands_.size(); ++s) {
      for (Prediction& p : found[s]) result.predictions.push_back(std::move(p));
    }
    const NullCurve& null = significance_.curve(gc);
    significance_.annotate(gc, result.predictions);
    finished.strand_letters = length * static_cast<int64_t>(strands_.size());
    finished.expected = expected_by_chance(null.fp_per_10kb(options_.settings.threshold),
                                           options_.max_fp, finished.strand_letters);
    std::erase_if(result.predictions,
                  [&](const Prediction& p) { return !(p.fp_per_10kb <= options_.max_fp); });
    sort_for_output(result.predictions);
    result.circular = options_.circular;
    result.annotation = annotation_;
    result.calibration = calibration_;
    finished.annotated = annotation_ != nullptr && annotation_->has_record(name);
    return finished;
  }

  // Takes a record's result into the run's counts, in the order of the
  // records (the chance count's sum is then the same for any threads), and
  // writes it or holds it for finish().
  void take(Finished& finished) {
    RecordResult& result = finished.result;
    chance_.scanned_letters += finished.strand_letters;
    chance_.expected += finished.expected;
    chance_.predictions += static_cast<int64_t>(result.predictions.size());
    annotated_any_ = annotated_any_ || finished.annotated;
    tally_.add(result);
    if (holds_records()) {
      held_.push_back(std::move(result));
    } else {
      output_.write(finished.formed ? finished.text
                                    : format_record(options_.format, result, workers_));
    }
  }

  void write(std::vector<Finished>& formed) {
    for (Finished& finished : formed) take(finished);
    formed.clear();
  }

  // The formats that tell the run's chance count in their header, and each
  // prediction's evalue, hold the records until the whole run is measured.
  bool holds_records() const {
    return options_.format == Format::tsv || options_.format == Format::gff3;
  }

  const Options& options_;
  const RunInfo& info_;
  const Annotation* annotation_;       // --annotation, or none
  const TssCalibration* calibration_;  // the model's p_tss curves, or none
  bool annotated_any_ = false;         // a record the annotation has genes on was read
  const Model& model_;
  const ModelTables tables_;  // the search's tables of the model, for every record
  Output& output_;
  Workers workers_;
  RecordMemory memory_;
  Significance significance_;
  std::vector<Strand> strands_;
  Tally tally_;
  ChanceCount chance_;
  std::vector<RecordResult> held_;  // what holds_records() keeps for finish()
};

// The gene file read on a thread of its own beside the model and the first
// record (its signals blocked, as the workers' are): what it finds wrong,
// and its note, come before anything else all the same, as if it were read
// before them.
class GeneReading {
 public:
  explicit GeneReading(const Options& options) : options_(options) {
    if (options.genes.empty()) return;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      pending_ = std::async(std::launch::async, [path = options.genes] {
        return choose_genes(read_feature_file(path));
      });
    } catch (const std::system_error&) {
      // No thread: genes() reads the file itself.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  // The genes, once read; the note is written the first time.
  const GeneChoice& genes() {
    if (!choice_) {
      asked_ = true;
      choice_.emplace(pending_.valid() ? pending_.get()
                                       : choose_genes(read_feature_file(options_.genes)));
      if (!options_.quiet && !choice_->note.empty()) {
        std::fputs(("quvel-scan: note: " + printable(choice_->note) + "\n").c_str(), stderr);
      }
    }
    return *choice_;
  }

  // Whether genes() would not wait for the file's reading (on a thread).
  bool ready() const {
    return choice_.has_value() || !pending_.valid() ||
           pending_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // For a run that stops before it asked for the genes: they are read to
  // the end, and a failure of theirs is the one shown.
  void settle() {
    if (!options_.genes.empty() && !asked_) genes();
  }

 private:
  const Options& options_;
  std::future<GeneChoice> pending_;
  std::optional<GeneChoice> choice_;
  bool asked_ = false;
};

// Gene mode: per record, the promoters of its genes; a gene on a record the
// input lacks is an error once every record is read. The records are held
// until all are read, for the q-values over all the run's genes. Returns the
// summary line: the records read, their letters, the genes, how many of
// them have a window in their region, and the chance count.
// What gene mode holds to the end of the run: the workers, and per record
// its genes and their promoters. Like the scan's tables and threads, they
// are left to the process's end: freeing them and waking each helper to
// join it would take a part of a genome's run.
struct GeneRun {
  struct HeldRecord {
    std::string name;
    int64_t length = 0;
    std::vector<Gene> genes;  // as they lie on the record; the promoters point into them
    std::vector<GenePromoter> promoters;
  };
  explicit GeneRun(int threads) : workers(threads) {}
  Workers workers;
  std::vector<HeldRecord> held;
};

std::string scan_genes(const Options& options, const RunInfo& info, const Model& model,
                       const TssCalibration* calibration, GeneReading& reading, Output& output,
                       GeneRun& run) {
  int64_t records_read = 0;
  int64_t letters_read = 0;
  int64_t found = 0;
  const GeneRegion region{options.upstream, options.downstream, options.circular};
  const ModelTables tables = model_tables(model);
  Significance significance(
      model, tables, options.settings, options.threads, region.windows(),
      NullCache(NullCache::user_folder(), options.model_dir, options.settings, region.windows()));
  Workers& workers = run.workers;
  // The genes by record, once the first record is read (or none is).
  const GeneChoice* choice = nullptr;
  std::unordered_map<std::string, std::vector<const Gene*>> by_record;
  const auto chosen = [&]() -> const GeneChoice& {
    if (choice == nullptr) {
      choice = &reading.genes();
      for (const Gene& gene : choice->genes) by_record[gene.record].push_back(&gene);
    }
    return *choice;
  };
  std::vector<GeneRun::HeldRecord>& held = run.held;
  Records records(options.files, options.circular, options.threads);
  RecordMemory memory(workers);
  for (;;) {
    // A linear record is taken in parts on the workers where the reader
    // can, and its plus strand formed from them (as the scan does).
    FastaRecord record;
    RecordText text;
    const std::size_t window =
        options.circular ? 0 : memory.mapped_ahead(records.next_letters_bound());
    if ((window == 0 || !records.next_in_parts(record, text, workers, window)) &&
        !records.next(record)) {
      break;
    }
    const int64_t length =
        text.length > 0 ? text.length : static_cast<int64_t>(record.letters.size());
    ++records_read;
    letters_read += length;
    // A linear record's plus strand needs no genes: while the gene file is
    // still being read it is formed meanwhile (for nothing on a record
    // without genes). A failure of the gene file is still the one shown.
    std::optional<RecordStrands> formed;
    const auto form = [&] {
      const std::vector<Strand> plus{Strand::plus};
      formed = text.length > 0 ? form_strands(text, plus, workers)
                               : form_strands(record.letters, plus, workers);
      text = RecordText();
      std::string().swap(record.letters);
    };
    if (!region.circular && !reading.ready()) {
      try {
        form();
      } catch (...) {
        chosen();
        throw;
      }
    }
    chosen();
    const auto it = by_record.find(record.name);
    if (it == by_record.end()) continue;
    std::vector<Gene> placed =
        place_on_record(it->second, length, region.circular, choice->shown, workers);
    std::vector<const Gene*> on_record;
    for (const Gene& gene : placed) on_record.push_back(&gene);
    std::vector<GenePromoter> promoters;
    if (region.circular) {
      const NullCurve& null = significance.curve(gc_class(record.letters, workers));
      promoters = gene_promoters(model, tables, record.letters, on_record, region, null, workers);
    } else {
      if (!formed) form();
      const NullCurve& null = significance.curve(formed->gc);
      promoters = gene_promoters(model, tables, std::move(formed->sequences[0]), on_record, region,
                                 null, workers);
    }
    for (const GenePromoter& promoter : promoters) found += promoter.found ? 1 : 0;
    held.push_back({record.name, length, std::move(placed), std::move(promoters)});
    by_record.erase(it);
  }
  chosen();
  if (!by_record.empty()) {
    const Gene* first = nullptr;
    for (const auto& [name, list] : by_record) {
      if (first == nullptr || list.front()->line < first->line) first = list.front();
    }
    throw ScanError(choice->shown + ":" + std::to_string(first->line) + ": no record '" +
                    first->record + "' in the input for gene '" + first->id + "'");
  }
  // The q-values over the genes that have a window, in the order read.
  std::vector<double> p;
  for (const GeneRun::HeldRecord& r : held) {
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
  for (GeneRun::HeldRecord& r : held) {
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
  for (const GeneRun::HeldRecord& r : held) {
    write_gene_record(output, options.format, r.name, r.length, region.circular, r.promoters,
                      calibration, workers);
  }
  return "quvel-scan: " + counted(records_read, "record", "records") + ", " +
         counted(letters_read, "letter", "letters") + ", " +
         counted(static_cast<int64_t>(choice->genes.size()), "gene", "genes") + " (" +
         std::to_string(found) + " with a window in the region); " + chance_summary(chance) + "\n";
}

}  // namespace

// The model is read through the records channels, which are process-wide:
// this runs on the main thread before any worker starts.
Model load_scan_model(const std::string& dir, const std::string& hint) {
  Model model;
  try {
    model = read_model(dir);
  } catch (const RunFailure& failure) {
    close_all_channels_quietly();
    if (failure.context() == "open" && failure.name() != nullptr) {
      throw ScanError("cannot open model file '" + *failure.name() + "': " + failure.reason_text() +
                      (hint.empty() ? "" : " (" + hint + ")"));
    }
    throw ScanError("bad model in '" + dir + "': " + failure.what());
  }
  check_model(model, dir);
  return model;
}

int run(int argc, char** argv) {
  keep_freed_tables();
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    const Options options = parse_options(args, std::getenv("ZEL_DATA"));
    if (options.help || options.version || options.list_models) {
      const std::string text = options.help      ? usage_text()
                               : options.version ? version_text()
                                                 : model_list_text();
      std::fwrite(text.data(), 1, text.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    check_inputs(options);
    // Huge pages pay on one thread; with more, waits for slowly cleared
    // huge pages cost more than they save (bench/README.md).
    use_huge_tables(options.threads == 1);
    GeneReading reading(options);
    try {
      const Model model = load_scan_model(options.model_dir, model_dir_hint(options));
      const std::optional<TssCalibration> calibration = load_calibration(options.model_dir);
      const TssCalibration* p_tss = calibration ? &*calibration : nullptr;
      // --merge: the annotation read first; the scan's GFF3 is kept and merged
      // into it before anything is written.
      const std::optional<Gff3File> merged_into =
          options.merge.empty() ? std::nullopt : std::optional(read_gff3_file(options.merge));
      Output written(options.output);
      std::string scanned;
      Output captured(&scanned);
      Output& output = merged_into ? captured : written;
      std::vector<std::string> shown = args;
      shown.insert(shown.begin(), "quvel-scan");
      const RunInfo info{shown_command_line(shown), options.model_dir, options.settings, {}};
      std::string summary;
      std::optional<Annotation> annotation;
      std::optional<Scanner> scanner;
      std::optional<GeneRun> gene_run;
      if (!options.genes.empty()) {
        gene_run.emplace(options.threads);
        summary = scan_genes(options, info, model, p_tss, reading, output, *gene_run);
      } else {
        if (!options.annotation.empty()) annotation.emplace(read_genes(options.annotation));
        scanner.emplace(options, model, output, info, annotation ? &*annotation : nullptr, p_tss);
        scanner->scan_all();
        scanner->finish();
        summary = summary_line(scanner->tally(), options, scanner->chance());
      }
      if (merged_into) {
        written.write(merge_gff3(*merged_into, parse_gff3(scanned, "quvel-scan's output"),
                                 options.keep_fasta));
      }
      written.commit();
      if (!options.quiet && !summary.empty()) std::fputs(summary.c_str(), stderr);
      // A complete run ends here, its tables and helper threads left to the
      // process's end: freeing them and waking each helper to join it would
      // take a few percent of a genome's run.
      std::exit(0);
    } catch (...) {
      reading.settle();
      throw;
    }
  } catch (const ScanError& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "quvel-scan: %s\n", printable(error.what()).c_str());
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
    std::fprintf(stderr, "quvel-scan: %s\n", printable(error.what()).c_str());
    return 1;
  }
}

}  // namespace quvel::scan
