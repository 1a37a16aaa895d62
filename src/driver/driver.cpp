#include "driver/driver.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/model.h"
#include "records/records.h"
#include "report/report.h"
#include "search/pipeline.h"
#include "sequence/alphabet.h"
#include "sequence/sequence.h"

namespace quvel {

namespace {

// The model data files' names as fields of 15 characters, blank-padded, of
// which the first 8 form the path: the third name's used part ends in a
// blank, which the open drops.
constexpr std::size_t kInputWidth = 15;
constexpr std::size_t kInputUsed = 8;

std::string input_name(int k) {
  std::string name(kModelFileNames[k]);
  name.resize(kInputWidth, ' ');
  return name.substr(0, kInputUsed);
}

// ZEL_DATA, accepted when it has a non-blank character (only the space is a
// blank): a '/' goes right after the last one. Nothing is cut here; a path
// too long to name a file fails when it is opened.
DataDirectory data_directory() {
  const char* value = std::getenv("ZEL_DATA");
  DataDirectory data;
  data.dir = value ? value : "";
  const auto last = data.dir.find_last_not_of(' ');
  if (last == std::string::npos) {
    data.ldir = 0;
    return data;
  }
  data.dir.resize(last + 1);
  data.dir += '/';
  data.ldir = static_cast<int>(last + 2);
  return data;
}

void setup_message() {
  write_message(" ");
  write_message("Please setup environmental variable ZEL_DATA with");
  write_message("the name of directory where data files are located");
  write_message(" for example:");
  write_message(" setenv ZEL_DATA /... directory with zelb datafiles!");
  write_message(" ");
}

// Threads for the search of a sequence file of `file_size` bytes (-1 when
// unknown, as for a pipe): one per kBytesPerThread of file, at most the
// processors this process may run on (so that taskset or a container's CPU
// set limits them) and at most kMaxThreads. A short file gets no helper
// thread at all: starting one would cost more than it saves.
constexpr int kMaxThreads = 16;
constexpr int64_t kBytesPerThread = int64_t{1} << 18;

int search_threads(int64_t file_size) {
  int processors = 0;
#if defined(CPU_COUNT)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
#endif
  if (processors < 1) processors = static_cast<int>(std::thread::hardware_concurrency());
  const int64_t wanted = file_size < 0 ? kMaxThreads : file_size / kBytesPerThread;
  return static_cast<int>(
      std::clamp<int64_t>(std::min<int64_t>(wanted, processors), 1, kMaxThreads));
}

// The size of the file that `name` (trailing blanks dropped, as the open
// drops them) names, for the thread count only, before the file is open:
// -1 when it is no regular file (a pipe), 0 when there is none (its open
// will fail, and no thread is worth starting).
int64_t size_by_name(std::string_view name) {
  const auto last = name.find_last_not_of(' ');
  if (last == std::string_view::npos) return 0;
  struct stat st;
  if (::stat(std::string(name.substr(0, last + 1)).c_str(), &st) != 0) return 0;
  return S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace

void openf(const DataDirectory& data, int channel, int k) {
  std::string path = data.dir.substr(0, static_cast<std::size_t>(data.ldir));
  path += input_name(k);
  open_channel(channel, path, OpenStatus::old);
}

void write_message(std::string_view text) {
  std::string line(" ");
  line += text;
  write_line(kStdoutChannel, line);
}

namespace {

// After a complete run, one line on standard error for each way the file
// was read that its user may not have meant; the report stays as it is.
// The letters of the sequence (and '*'), and those of them only a protein
// uses: the file may hold a protein, which the search reads as nucleotides.
struct ProteinCount {
  int64_t letters = 0;
  int64_t protein_only = 0;
};

ProteinCount count_protein_letters(const Sequence& sequence) {
  const auto* letters = reinterpret_cast<const unsigned char*>(sequence.se.data());
  const AlphabetCount count = count_alphabet(letters + 1, letters + 1 + sequence.lseq);
  return {count.letters, count.protein_only};
}

void warn_about(const ReadingNotes& notes, const ProteinCount& protein) {
  const auto warn = [](const std::string& text) {
    const std::string line = "quvel: warning: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
  if (notes.gzip_signature) {
    warn("the sequence file is gzip data, read as text (quvel-scan reads gzip files)");
  }
  if (notes.header_lines > 0) {
    const bool one = notes.header_lines == 1;
    warn(std::to_string(notes.header_lines) + (one ? " line" : " lines") + " after the title " +
         (one ? "begins" : "begin") +
         " with '>': a further record, read as sequence letters (quvel-scan reads "
         "multi-record FASTA files)");
  }
  if (looks_like_protein(protein.protein_only, protein.letters)) {
    warn("the sequence looks like protein, not DNA: " + std::to_string(protein.protein_only) +
         " of its " + std::to_string(protein.letters) +
         " letters are no nucleotide codes (E F I J L O P Q Z or '*'), read as T");
  }
  if (notes.lines_past_columns > 0) {
    const bool one = notes.lines_past_columns == 1;
    warn(std::to_string(notes.lines_past_columns) +
         (one ? " sequence line has" : " sequence lines have") +
         " characters past column 80, which were not read");
  }
  std::fflush(stderr);
}

// Everything after the command line and the data directory: the phases in
// their order, up to the closed report, the warnings and the end of the
// run. Failures are thrown. A complete run ends in here, with its tables and
// helper threads still there for the process's end to take: freeing them
// and waking each helper to join it would take a tenth of a short run.
[[noreturn]] void run_phases(const DataDirectory& data, std::string_view seqfile,
                             std::string_view outfile) {
  // The report replaces what its file held: it must not be one of the inputs
  // (by another name, a link, or the same name).
  // The helper threads are started first, so that they are ready when the
  // reading wants them (starting threads takes a while on a busy machine).
  const int threads = search_threads(size_by_name(seqfile));
  // Huge pages pay on one thread; beside helper threads their first touch
  // is at times milliseconds slow (bench/README.md).
  use_huge_tables(threads == 1);
  Workers workers(threads);
  std::vector<FileIdentity> model_files;
  const Model model = loadmod([&](int channel, int k) {
    openf(data, channel, k);
    if (const auto id = channel_file_identity(channel)) model_files.push_back(*id);
  });
  open_channel(kReportChannel, outfile, OpenStatus::unknown);
  const auto report = channel_file_identity(kReportChannel);
  if (report && std::find(model_files.begin(), model_files.end(), *report) != model_files.end()) {
    runtime_failure("open", Reason::own("Same file as a model file"), kReportChannel);
  }
  open_channel(kSequenceChannel, seqfile, OpenStatus::old);
  if (report && channel_file_identity(kSequenceChannel) == report) {
    runtime_failure("open", Reason::own("Same file as the report"), kSequenceChannel);
  }
  // The search's tables of the model are built on this thread while the
  // helpers read the file's parts; a failure there is left to the build
  // after the reading, so that failures come in the order of the phases.
  std::optional<ModelTables> prepared;
  const auto prepare = [&] {
    try {
      if (!prepared) prepared = model_tables(model);
    } catch (...) {
    }
  };
  ReadingNotes notes;
  const Sequence sequence = readseq(kSequenceChannel, workers, &notes, prepare);
  if (!prepared) prepared = model_tables(model);

  const Predictions predictions = predict(model, *prepared, sequence, SearchSettings{}, workers);
  writerep(kReportChannel, model, sequence, predictions, workers);
  // Only the close completes the report, and it can fail too.
  close_all_channels();
  warn_about(notes, count_protein_letters(sequence));
  end_run(0);
}

// The failure report on standard error, then the end of the run: every
// channel closed (a written report cut at its write position), status 1.
[[noreturn]] void stop_after(const RunFailure& failure) {
  const std::string report = failure.report();
  std::fflush(stderr);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  end_run(1);
}

// Memory kept back for the moment an allocation first fails: the exception
// that carries the failure to the report is itself allocated, and with the
// address space at its limit there may be no room left even for that.
void* g_memory_reserve = nullptr;
constexpr std::size_t kMemoryReserveBytes = 64 * 1024;

void release_memory_reserve() {
  std::set_new_handler(nullptr);
  std::free(g_memory_reserve);
  g_memory_reserve = nullptr;
  throw std::bad_alloc();
}

}  // namespace

void MAIN(int argc, char** argv) {
  g_memory_reserve = std::malloc(kMemoryReserveBytes);
  if (g_memory_reserve == nullptr) {
    write_memory_failure();
    end_run(1);
  }
  std::set_new_handler(release_memory_reserve);

  const int arguments = argc - 1;
  if (arguments < 2 || arguments > 4) {
    write_message("use: quvel seqfile outfile");
    end_run(1);
  }
  const std::string_view seqfile = argv[1];
  const std::string_view outfile = argv[2];

  try {
    const DataDirectory data = data_directory();
    if (data.ldir == 0) {
      setup_message();
      end_run(1);
    }
    run_phases(data, seqfile, outfile);
  } catch (const RunFailure& failure) {
    stop_after(failure);
  } catch (const std::bad_alloc&) {
    stop_after(memory_failure());
  }
}

}  // namespace quvel
