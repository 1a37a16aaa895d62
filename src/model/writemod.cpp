// The three model files, written with the layouts the loader reads them by.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "model/layouts.h"
#include "model/model.h"
#include "records/records.h"

namespace quvel {

namespace {

// Wraps a lone integer as a complete record, so counts and widths go through the same layout
// formatting as the other values.
std::string one_integer(const Layout& layout, int32_t v) {
  const Value values[] = {v};
  return format_record(layout, values);
}

// Two passes are needed because the count record precedes the entries. With only entries 3 and 7
// set, the output is a count of 2, then the records (3, value) and (7, value); a wholly unset
// table is a single count of 0.
void append_table(std::string& out, const std::array<int32_t, kTableSize + 1>& table) {
  // Entries the file leaves out read as unset, so only the others are listed.
  std::vector<int32_t> set;
  for (int32_t j = 1; j <= kTableSize; ++j)
    if (table[j] != kUnsetTableEntry) set.push_back(j);
  out += one_integer(model_layouts::count(), static_cast<int32_t>(set.size()));
  for (int32_t j : set) {
    const Value values[] = {j, table[j]};
    out += format_record(model_layouts::table_entry(), values);
  }
}

// The score field is read back as sscore = trunc(10 * score + 0.5), so a
// negative score in tenths k needs the written value (k - 1) / 10.
float written_score(int32_t sscore) {
  // 25 is written as 2.5 and read back as trunc(25.5) = 25. -5 is written as -0.6 and read back as
  // trunc(-5.5) = -5, whereas -0.5 would give trunc(-4.5) = -4.
  return static_cast<float>((sscore >= 0 ? sscore : sscore - 1) / 10.0);
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw std::runtime_error("cannot " + what + " " + path + ": " + std::strerror(error));
}

// One model file on its way: the name it gets, where that name leads (a
// link is written through, as the shell's '>' would), and the temporary
// file beside the target that holds the new text until the rename.
struct PendingFile {
  std::string name;
  std::string target;
  std::string temporary;
  std::string backup;  // a second name of the old file while it is replaced
  bool existed = false;
};

// Where `name` leads: itself unless it is a symbolic link to an existing
// file. Anything but a regular file or nothing there cannot take a model.
std::string model_target(const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string target = name;
  if (fs::is_symlink(fs::symlink_status(name, ec))) {
    const fs::path resolved = fs::canonical(name, ec);
    if (ec) fail("write", name, ec.value());
    target = resolved.string();
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    throw std::runtime_error("cannot write " + name + ": " +
                             (S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file"));
  }
  return target;
}

void write_fully(int fd, const std::string& text, const std::string& path) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) fail("write", path, errno);
    done += static_cast<std::size_t>(put);
  }
}

// The new text under a temporary name beside `file.target`, with the old
// file's permissions or those a new file gets.
void write_temporary(PendingFile& file, const std::string& text) {
  std::string temporary = file.target + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) fail("write", file.name, errno);
  file.temporary = temporary;
  struct stat st {};
  mode_t mode = 0;
  if (::stat(file.target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd, mode);
  try {
    write_fully(fd, text, file.temporary);
    if (::fsync(fd) != 0) fail("write", file.temporary, errno);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) fail("write", file.temporary, errno);
}

void remove_quietly(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace

std::string format_ldfb(const Model& m) {
  std::string out = one_integer(model_layouts::count(), m.ncoef);
  std::vector<Value> values;
  // The bound is inclusive because the constant term follows the weights: ncoef 2 writes three
  // values. A cdf shorter than that makes at() throw std::out_of_range.
  for (int32_t k = 0; k <= m.ncoef; ++k) values.emplace_back(m.cdf.at(k));
  out += format_record(model_layouts::coefficients(), values);
  // Nothing in the text names a table, so this order alone tells the three apart.
  append_table(out, m.tb10);
  append_table(out, m.tb35);
  append_table(out, m.tbsp);
  return out;
}

std::string format_five(const Model& m) {
  std::string out;
  for (int k = 1; k <= kMatrices; ++k) {
    out += one_integer(model_layouts::count(), m.lm[k]);
    for (int r = 1; r <= 4; ++r) {
      std::vector<Value> values;
      for (int j = 1; j <= m.lm[k]; ++j) values.emplace_back(m.wm[k][r][j]);
      // A matrix without columns still has its four (empty) row records.
      out +=
          values.empty() ? std::string("\n") : format_record(model_layouts::matrix_row(), values);
    }
  }
  return out;
}

std::string format_bslist(const Model& m) {
  std::string out;
  for (const Site& s : m.sites) {
    const std::string name =
        (s.sname + std::string(kSiteNameLength, ' ')).substr(0, kSiteNameLength);
    const std::string word = (s.sseq + std::string(kSiteLength, ' ')).substr(0, kSiteLength);
    const Value values[] = {std::string_view(name), std::string_view(word),
                            written_score(s.sscore)};
    out += format_record(model_layouts::site(), values);
  }
  return out;
}

void check_model_targets(const std::string& dir) {
  for (int k = kLdfbFile; k <= kSiteListFile; ++k) model_target(model_file_path(dir, k));
}

void write_model(const Model& m, const std::string& dir) {
  const std::string texts[] = {format_ldfb(m), format_five(m), format_bslist(m)};
  std::vector<PendingFile> files(3);
  for (int k = kLdfbFile; k <= kSiteListFile; ++k) {
    files[k - 1].name = model_file_path(dir, k);
    files[k - 1].target = model_target(files[k - 1].name);
  }
  const auto discard = [&files] {
    for (PendingFile& f : files) remove_quietly(f.temporary), remove_quietly(f.backup);
  };
  try {
    for (std::size_t i = 0; i < files.size(); ++i) write_temporary(files[i], texts[i]);
    // What the loader reads from the new files must be the model itself.
    Model back;
    try {
      back = loadmod([&files](int channel, int k) {
        open_channel(channel, files[k - 1].temporary, OpenStatus::old);
      });
    } catch (const RunFailure& failure) {
      close_channel(kModelChannel);
      throw std::runtime_error(std::string("the model written does not read back: ") +
                               failure.what());
    }
    std::string why;
    if (!same_model(m, back, &why))
      throw std::runtime_error("the model written reads back differently at " + why);
    // A second name for each old file, so that a rename that fails can
    // put back the ones already replaced.
    for (PendingFile& f : files) {
      f.existed = ::access(f.target.c_str(), F_OK) == 0;
      if (!f.existed) continue;
      std::string backup = f.target + ".XXXXXX";
      const int fd = ::mkstemp(backup.data());
      if (fd < 0) fail("write", f.name, errno);
      ::close(fd);
      ::unlink(backup.c_str());
      if (::link(f.target.c_str(), backup.c_str()) == 0) f.backup = backup;
    }
  } catch (...) {
    discard();
    throw;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (::rename(files[i].temporary.c_str(), files[i].target.c_str()) == 0) {
      files[i].temporary.clear();
      continue;
    }
    const int error = errno;
    for (std::size_t j = 0; j < i; ++j) {
      if (!files[j].existed) {
        ::unlink(files[j].target.c_str());
      } else if (!files[j].backup.empty() &&
                 ::rename(files[j].backup.c_str(), files[j].target.c_str()) == 0) {
        files[j].backup.clear();
      }
    }
    discard();
    fail("write", files[i].name, error);
  }
  discard();
}

// Compares only what the counts put in use, so surplus cdf entries and matrix columns past lm are
// ignored. `why` may be null and stays untouched when the models match.
bool same_model(const Model& a, const Model& b, std::string* why) {
  auto differ = [why](const std::string& what) {
    if (why) *why = what;
    return false;
  };
  if (a.ncoef != b.ncoef) return differ("ncoef");
  if (a.cdf.size() < static_cast<size_t>(a.ncoef + 1) ||
      b.cdf.size() < static_cast<size_t>(b.ncoef + 1))
    return differ("cdf size");
  // Floats must match exactly. The reported index counts from 1, so cdf[0] appears as cdf(1).
  for (int32_t k = 0; k <= a.ncoef; ++k)
    if (a.cdf[k] != b.cdf[k]) return differ("cdf(" + std::to_string(k + 1) + ")");
  for (int j = 1; j <= kTableSize; ++j) {
    if (a.tb10[j] != b.tb10[j]) return differ("tb10(" + std::to_string(j) + ")");
    if (a.tb35[j] != b.tb35[j]) return differ("tb35(" + std::to_string(j) + ")");
    if (a.tbsp[j] != b.tbsp[j]) return differ("tbsp(" + std::to_string(j) + ")");
  }
  for (int k = 1; k <= kMatrices; ++k) {
    // Equal widths are established first, so a.lm[k] bounds the columns of both.
    if (a.lm[k] != b.lm[k]) return differ("lm(" + std::to_string(k) + ")");
    for (int r = 1; r <= 4; ++r)
      for (int j = 1; j <= a.lm[k]; ++j)
        if (a.wm[k][r][j] != b.wm[k][r][j])
          return differ("wm(" + std::to_string(k) + "," + std::to_string(r) + "," +
                        std::to_string(j) + ")");
  }
  if (a.sites.size() != b.sites.size()) return differ("nsite");
  // Sites are compared by position; the same sites in another order count as different.
  for (size_t s = 0; s < a.sites.size(); ++s) {
    const Site& x = a.sites[s];
    const Site& y = b.sites[s];
    if (x.sname != y.sname || x.sseq != y.sseq || x.sscore != y.sscore || x.scode != y.scode)
      return differ("site " + std::to_string(s + 1));
  }
  return true;
}

}  // namespace quvel
