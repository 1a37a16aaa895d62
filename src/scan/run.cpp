#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "records/records.h"
#include "scan/scan.h"
#include "scan/genes.h"
#include "scan/significance.h"

namespace quvel::scan {

namespace {

constexpr const char* kModelFiles[3] = {"ldfb.zel", "five.mat", "bs.list"};

std::string model_path(const std::string& dir, int k) {
  std::string path = dir;
  if (path.back() != '/') path += '/';
  return path + kModelFiles[k - 1];
}

// The model is read through the records channels, which are process-wide:
// this runs on the main thread before any worker starts.
Model load_model(const std::string& dir) {
  Model model;
  try {
    model = loadmod([&dir](int channel, int k) {
      open_channel(channel, model_path(dir, k), OpenStatus::old);
    });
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

// One record and the predictions of its strands as they come back.
struct Task {
  FastaRecord record;
  std::vector<Prediction> strands[2];
  int pending = 0;
  std::exception_ptr error;
};

struct Job {
  Task* task;
  Strand strand;
};

// Runs jobs on worker threads (or, with one thread, right away on the
// caller's). Workers touch only their task and the model, which is
// read-only by now; no channel is used off the main thread.
class Pool {
 public:
  Pool(const Model& model, const ScanSettings& settings, int threads)
      : model_(model), settings_(settings) {
    if (threads > 1) {
      for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    }
  }

  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      queue_.clear();
    }
    work_ready_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  void submit(Task& task, Strand strand) {
    if (workers_.empty()) {
      run_job({&task, strand});
      return;
    }
    {
      std::lock_guard lock(mutex_);
      ++task.pending;
      queue_.push_back({&task, strand});
    }
    work_ready_.notify_one();
  }

  void wait(Task& task) {
    std::unique_lock lock(mutex_);
    job_done_.wait(lock, [&] { return task.pending == 0; });
  }

 private:
  void run_job(const Job& job) {
    std::vector<Prediction> result;
    std::exception_ptr error;
    try {
      result = scan_strand(model_, job.task->record.letters, job.strand, settings_);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    job.task->strands[job.strand == Strand::plus ? 0 : 1] = std::move(result);
    if (error) job.task->error = error;
  }

  void work() {
    for (;;) {
      Job job{};
      {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = queue_.front();
        queue_.pop_front();
      }
      run_job(job);
      {
        std::lock_guard lock(mutex_);
        --job.task->pending;
      }
      job_done_.notify_all();
    }
  }

  const Model& model_;
  const ScanSettings settings_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::deque<Job> queue_;
  bool stop_ = false;
};

// Reads the records of all input files in order, one at a time, and
// rejects a name met before (GFF3 sequence ids and feature ids rely on it).
class Records {
 public:
  explicit Records(const std::vector<std::string>& files) : files_(files) {}

  bool next(FastaRecord& record) {
    for (;;) {
      if (!reader_) {
        if (index_ == files_.size()) return false;
        reader_ = std::make_unique<FastaReader>(files_[index_++]);
      }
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

 private:
  const std::vector<std::string>& files_;
  std::size_t index_ = 0;
  std::unique_ptr<FastaReader> reader_;
  std::unordered_set<std::string> names_;
};

// Fails before any output for a file that is missing or unreadable. Nothing
// is opened here: opening and closing a pipe (a process substitution) would
// lose its data.
void check_inputs(const std::vector<std::string>& files, const std::string& output) {
  for (const std::string& file : files) {
    if (file == "-") continue;
    if (!output.empty() && output != "-" && (file == output || same_file(file, output))) {
      throw ScanError("the output file '" + output + "' is the input file '" + file + "'", 2);
    }
    struct stat status {};
    if (stat(file.c_str(), &status) != 0 || access(file.c_str(), R_OK) != 0) {
      throw ScanError("cannot open '" + file + "': " + std::strerror(errno));
    }
  }
}

void scan_all(const Options& options, const Model& model, Output& output) {
  Records records(options.files);
  Significance significance(model, options.settings, options.threads);
  // Declared before the pool: the workers stop before the tasks they hold
  // go away.
  std::deque<std::unique_ptr<Task>> in_flight;
  Pool pool(model, options.settings, options.threads);
  const std::size_t limit = static_cast<std::size_t>(options.threads) + 1;
  bool more = true;
  for (;;) {
    while (more && in_flight.size() < limit) {
      auto task = std::make_unique<Task>();
      more = records.next(task->record);
      if (!more) break;
      Task& added = *task;
      in_flight.push_back(std::move(task));
      if (options.plus) pool.submit(added, Strand::plus);
      if (options.minus) pool.submit(added, Strand::minus);
    }
    if (in_flight.empty()) break;
    Task& task = *in_flight.front();
    pool.wait(task);
    if (task.error) std::rethrow_exception(task.error);
    RecordResult result;
    result.name = task.record.name;
    result.length = static_cast<int64_t>(task.record.letters.size());
    for (auto& strand : task.strands) {
      for (Prediction& p : strand) result.predictions.push_back(std::move(p));
    }
    significance.annotate(task.record.letters, result.predictions);
    std::erase_if(result.predictions,
                  [&](const Prediction& p) { return !(p.fp_per_10kb <= options.max_fp); });
    sort_for_output(result.predictions);
    output.write(format_record(options.format, result));
    in_flight.pop_front();
  }
}

// Gene mode: per record, the promoters of its genes; a gene on a record the
// input lacks is an error once every record is read.
void scan_genes(const Options& options, const Model& model, const std::vector<Gene>& genes,
                Output& output) {
  const GeneRegion region{options.upstream, options.downstream};
  Significance significance(model, options.settings, options.threads, region.windows());
  std::unordered_map<std::string, std::vector<const Gene*>> by_record;
  for (const Gene& gene : genes) by_record[gene.record].push_back(&gene);
  output.write(format_gene_header(options.format));
  Records records(options.files);
  for (FastaRecord record; records.next(record);) {
    const auto it = by_record.find(record.name);
    if (it == by_record.end()) continue;
    const NullCurve& null = significance.curve(gc_class(record.letters));
    output.write(format_gene_record(
        options.format, record.name, static_cast<int64_t>(record.letters.size()),
        gene_promoters(model, record.letters, it->second, region, null)));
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
}

}  // namespace

int run(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    const Options options = parse_options(args, std::getenv("ZEL_DATA"));
    if (options.help || options.version) {
      const std::string text = options.help ? usage_text() : version_text();
      std::fwrite(text.data(), 1, text.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    check_inputs(options.files, options.output);
    const std::vector<Gene> genes = options.genes.empty() ? std::vector<Gene>() : read_genes(options.genes);
    const Model model = load_model(options.model_dir);
    Output output(options.output);
    if (!options.genes.empty()) {
      scan_genes(options, model, genes, output);
    } else {
      output.write(format_header(options.format));
      scan_all(options, model, output);
    }
    output.commit();
    return 0;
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
