#include "scan/library.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "records/records.h"
#include "scan/chance.h"
#include "scan/null_cache.h"
#include "sequence/position_table.h"

namespace quvel::scan {

namespace {

// As quvel-scan: a record at least this long has each strand searched in
// stretches on all the threads; shorter ones are searched side by side,
// each strand of each on one thread. Either way the predictions are the
// same; only the sharing of the work differs.
constexpr int64_t kLongRecord = 1 << 20;

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::vector<Strand> strands_of(const Options& options) {
  std::vector<Strand> strands;
  if (options.plus) strands.push_back(Strand::plus);
  if (options.minus) strands.push_back(Strand::minus);
  return strands;
}

}  // namespace

LoadedModel::LoadedModel(const std::string& dir)
    : dir_(dir), model_(load_scan_model(dir)), tables_(model_tables(model_)) {
  try {
    calibration_ = read_tss_calibration(dir);
  } catch (const std::exception& e) {
    throw ScanError("bad model in '" + dir + "': " + e.what());
  }
}

Significance& LoadedModel::significance(const ScanSettings& settings, int threads,
                                        int64_t region_windows) {
  const std::lock_guard<std::mutex> lock(mutex_);
  auto& entry = nulls_[{settings.threshold, settings.min_distance, region_windows}];
  if (!entry) {
    // The nulls kept between runs, as quvel-scan keeps them.
    entry = std::make_unique<Significance>(
        model_, tables_, settings, threads, region_windows,
        NullCache(NullCache::user_folder(), dir_, settings, region_windows));
  }
  return *entry;
}

Options library_options(const std::vector<std::string>& args) {
  std::vector<std::string> with_input = args;
  with_input.push_back("-");  // the records come from the caller
  Options options = parse_options(with_input, nullptr);
  options.files.clear();
  return options;
}

MemoryRecord memory_record(std::string name, std::string_view text) {
  MemoryRecord record;
  record.name = std::move(name);
  // Branch-free over the text, so that the compiler can take many bytes at
  // once: a sequence of letters only, the usual case, is taken as it is.
  unsigned char outside = 0;
  for (const char c : text) {
    outside |= static_cast<unsigned char>(static_cast<unsigned char>((c | 0x20) - 'a') >= 26);
  }
  if (outside == 0) {
    record.text = text;
  } else {
    record.owned = true;
    record.storage.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (static_cast<unsigned char>((c | 0x20) - 'a') < 26) {
        record.storage += static_cast<char>(c);
      } else if (!is_space(c)) {
        throw ScanError("invalid character " + shown_char(c) + " in the sequence of '" +
                        record.name + "' at offset " + std::to_string(i));
      }
    }
  }
  const std::string_view letters = record.letters();
  if (letters.empty()) throw ScanError("record '" + record.name + "' has no sequence");
  if (static_cast<int64_t>(letters.size()) > kMaxRecordLength) {
    throw ScanError("record '" + record.name + "' is longer than " +
                    std::to_string(kMaxRecordLength) + " letters");
  }
  return record;
}

std::vector<MemoryRecord> read_fasta_records(const std::vector<std::string>& files) {
  std::vector<MemoryRecord> records;
  std::unordered_set<std::string> names;
  for (const std::string& file : files) {
    FastaReader reader(file);
    for (FastaRecord record; reader.next(record);) {
      if (!names.insert(record.name).second) {
        throw ScanError(reader.display_name() + ":" + std::to_string(record.header_line) +
                        ": duplicate record name '" + record.name + "'");
      }
      MemoryRecord read;
      read.name = std::move(record.name);
      read.storage = std::move(record.letters);
      read.owned = true;
      records.push_back(std::move(read));
      record = FastaRecord();
    }
  }
  return records;
}

std::vector<RecordResult> scan_records(LoadedModel& loaded,
                                       const std::vector<MemoryRecord>& records,
                                       const Options& options) {
  {
    std::unordered_set<std::string_view> names;
    for (const MemoryRecord& record : records) {
      if (!names.insert(record.name).second) {
        throw ScanError("duplicate record name '" + record.name + "'");
      }
    }
  }
  const Model& model = loaded.model();
  const ModelTables& tables = loaded.tables();
  const std::vector<Strand> strands = strands_of(options);
  const ScanSettings& settings = options.settings;
  // As quvel-scan: huge pages pay on one thread only.
  use_huge_tables(options.threads == 1);
  Significance& significance = loaded.significance(settings, options.threads, 0);
  Workers workers(options.threads);
  auto scan = [&](std::string_view letters, Strand strand, Workers& on) {
    return options.circular ? scan_circular_strand(model, tables, letters, strand, settings, on)
                            : scan_strand(model, tables, letters, strand, settings, on);
  };

  // found[r][s]: the predictions of strand s of record r; gc[r] its class.
  const std::size_t n = records.size();
  std::vector<std::vector<std::vector<Prediction>>> found(
      n, std::vector<std::vector<Prediction>>(strands.size()));
  std::vector<int> gc(n, 50);
  struct Job {
    std::size_t record;
    std::size_t strand;
  };
  std::vector<Job> short_jobs;
  for (std::size_t r = 0; r < n; ++r) {
    const std::string_view letters = records[r].letters();
    if (static_cast<int64_t>(letters.size()) < kLongRecord) {
      for (std::size_t s = 0; s < strands.size(); ++s) short_jobs.push_back({r, s});
      continue;
    }
    // A long record as quvel-scan searches one: the first strand formed and
    // the class counted in one pass, the second strand that one turned.
    if (options.circular) {
      gc[r] = gc_class(letters, workers);
      significance.curve(gc[r], workers);
      for (std::size_t s = 0; s < strands.size(); ++s) {
        found[r][s] = scan(letters, strands[s], workers);
      }
      continue;
    }
    RecordStrands formed = form_strands(letters, {strands[0]}, workers);
    gc[r] = formed.gc;
    significance.curve(gc[r], workers);
    for (std::size_t s = 0; s < strands.size(); ++s) {
      if (s == 1) flip_strand(formed.sequences[0], workers);
      found[r][s] = scan_strand(model, tables, formed.sequences[0], strands[s], settings, workers);
    }
  }
  workers.run(static_cast<int>(short_jobs.size()), [&](int j) {
    const Job& job = short_jobs[static_cast<std::size_t>(j)];
    const std::string_view letters = records[job.record].letters();
    if (job.strand == 0) gc[job.record] = gc_class(letters);
    Workers one;
    found[job.record][job.strand] = scan(letters, strands[job.strand], one);
  });

  std::vector<RecordResult> results(n);
  int64_t scanned_letters = 0;  // the call is the run the evalues count in
  for (std::size_t r = 0; r < n; ++r) {
    scanned_letters += static_cast<int64_t>(records[r].letters().size() * strands.size());
  }
  for (std::size_t r = 0; r < n; ++r) {
    RecordResult& result = results[r];
    result.name = records[r].name;
    result.length = static_cast<int64_t>(records[r].letters().size());
    result.circular = options.circular;
    for (std::vector<Prediction>& strand : found[r]) {
      for (Prediction& p : strand) result.predictions.push_back(std::move(p));
    }
    significance.curve(gc[r], workers);  // measured on the call's threads
    significance.annotate(gc[r], result.predictions);
    std::erase_if(result.predictions,
                  [&](const Prediction& p) { return !(p.fp_per_10kb <= options.max_fp); });
    sort_for_output(result.predictions);
    for (Prediction& p : result.predictions) p.evalue = evalue(p.fp_per_10kb, scanned_letters);
  }
  return results;
}

std::vector<GenePromoter> scan_record_genes(LoadedModel& loaded, const MemoryRecord& record,
                                            const std::vector<const Gene*>& genes,
                                            const Options& options) {
  const GeneRegion region{options.upstream, options.downstream, options.circular};
  use_huge_tables(options.threads == 1);
  Significance& significance =
      loaded.significance(options.settings, options.threads, region.windows());
  Workers workers(options.threads);
  const NullCurve& null = significance.curve(gc_class(record.letters()), workers);
  std::vector<GenePromoter> rows = gene_promoters(loaded.model(), loaded.tables(), record.letters(),
                                                  genes, region, null, workers);
  // The q-values over the genes that have a window, in the order given.
  std::vector<double> p;
  for (const GenePromoter& g : rows) {
    if (g.found) p.push_back(g.p_region);
  }
  const std::vector<double> q = q_values(p);
  std::size_t k = 0;
  for (GenePromoter& g : rows) {
    if (g.found) g.q_value = q[k++];
  }
  return rows;
}

}  // namespace quvel::scan
