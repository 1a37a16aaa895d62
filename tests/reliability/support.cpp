/*
 * Makes the inputs of the reliability tests from fixed seeds and runs the built program as a child
 * process that can be watched and signalled. The input half returns plain strings and maps of file
 * names to contents; the load input is put together from the smaller makers, with two fixture
 * files replaced. The process half starts the child on construction and keeps its pid, its wait
 * status and whether it has been reaped. Both polling and waiting go through the same reaping
 * step, so the status is stored once and the output is collected after the child is gone.
 */
#include "support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quvel::reliability {

std::string random_bytes(std::size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  // The top byte of each 32-bit draw becomes one output byte.
  for (char& c : out) c = static_cast<char>(gen() >> 24);
  return out;
}

std::string random_letters(std::size_t n, uint32_t seed, const std::string& alphabet) {
  std::mt19937 gen(seed);
  std::string out(n, ' ');
  // The alphabet must not be empty, since its size is the divisor.
  for (char& c : out) c = alphabet[gen() % alphabet.size()];
  return out;
}

std::string sequence_file(const std::string& title, const std::string& letters) {
  std::string file = title + "\n";
  file.reserve(letters.size() + letters.size() / 60 + 100);
  for (std::size_t i = 0; i < letters.size(); i += 60) {
    // append() stops at the end of the letters, so 61 letters give a line of 60 and a line of 1,
    // and no letters leave the title alone.
    file.append(letters, i, 60);
    file += '\n';
  }
  return file;
}

Files fixture_model(const std::string& dir) {
  const std::string from = std::string(QUVEL_SOURCE_DIR) + "/tests/e2e/fixtures/model/";
  Files files;
  for (const char* name : {"ldfb.zel", "five.mat", "bs.list"}) {
    files[dir + "/" + name] = e2e::read_file(from + name);
  }
  return files;
}

std::string ldfb(const std::vector<double>& weights, double constant) {
  std::string out = "  " + std::to_string(weights.size()) + "\n";
  char field[32];
  std::size_t n = 0;
  auto put = [&](double v) {
    std::snprintf(field, sizeof field, "%8.4f", v);
    out += field;
    // The count runs on from the weights to the constant: seven weights and the constant make
    // eight fields, so the newline comes from here and the check after the loop adds none.
    if (++n % 8 == 0) out += '\n';
  };
  for (double w : weights) put(w);
  put(constant);
  if (n % 8 != 0) out += '\n';
  out += "  0\n  0\n  0\n";
  return out;
}

std::string five_mat(const std::vector<int>& widths, int weight) {
  std::string out;
  char field[32];
  for (int w : widths) {
    std::snprintf(field, sizeof field, "%3d\n", w);
    out += field;
    // Width 9 gives four rows of 36 characters, four to a weight.
    for (int r = 0; r < 4; ++r) {
      for (int j = 0; j < w; ++j) {
        std::snprintf(field, sizeof field, "%4d", weight);
        out += field;
      }
      out += '\n';
    }
  }
  return out;
}

std::string site_record(const std::string& name, const std::string& site, double score) {
  char field[8];
  std::snprintf(field, sizeof field, "%4.1f", score);
  std::string line(62, ' ');
  // Padding before cutting makes the field exactly six characters, so short and long names leave
  // the later columns in place.
  line.replace(4, 6, (name + "      ").substr(0, 6));
  line.replace(11, 8, (site + "        ").substr(0, 8));
  // Scores up to 99.9 fill four characters; 100.0 takes five and would lengthen the record.
  line.replace(58, 4, field);
  return line + "\n";
}

LoadInput make_load_input(std::size_t count) {
  LoadInput in;
  std::mt19937 gen(2024);
  for (int w = 0; w < 16; ++w) in.words.push_back(random_letters(8, 100 + w));
  std::string letters;
  letters.reserve(count);
  while (letters.size() < count) letters += in.words[gen() % in.words.size()];
  in.sequence = sequence_file("load test", letters);
  in.model = fixture_model("model");
  // These keys equal those from fixture_model, so the two files are replaced while five.mat stays.
  in.model["model/ldfb.zel"] = ldfb({0.02, 0.02, 0, 0, 0, 0, 0.01}, 2.5);
  std::string sites;
  for (int w = 0; w < 16; ++w) {
    // Names run from W10 to W25 and scores from 0.5 to 2.0.
    sites += site_record("W" + std::to_string(10 + w), in.words[w], 0.5 + w / 10.0);
  }
  in.model["model/bs.list"] = sites;
  return in;
}

Spawned::Spawned(const e2e::Sandbox& box, const e2e::Invocation& run) : box_(&box) {
  for (const auto& [name, content] : run.files) box.write(name, content);
  e2e::ExecVectors vectors(run);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string work = box.dir() + "/work";
  const std::string out = box.dir() + "/stdout", err = box.dir() + "/stderr";
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Actions run in the order they were added, so both output files are opened before the directory
  // changes.
  posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
  // The child starts with the default dispositions and an empty mask,
  // whatever the test runner set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags posix_spawn ignores the two signal sets.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int rc =
      posix_spawn(&pid_, vectors.argv()[0], &actions, &attr, vectors.argv(), vectors.envp());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // A throwing constructor skips the destructor, so pid_ is not used for a child that never
  // started.
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
}

Spawned::~Spawned() {
  // A reaped child must not be signalled or waited for again.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &wstatus_, 0);
  }
}

bool Spawned::catches(const std::vector<int>& signals) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    for (int s : signals) {
      // Signal s is bit s - 1 of the mask: SIGTERM, 15, is 0x4000. No SigCgt line gives false, so
      // a polling caller must also ask ended().
      if (!(mask & (1ull << (s - 1)))) return false;
    }
    return true;
  }
  return false;
}

bool Spawned::ended() {
  if (reaped_) return true;
  // WNOHANG returns 0 while the child runs; once it returns the pid, the status is kept and
  // waitpid is not called again.
  const pid_t r = waitpid(pid_, &wstatus_, WNOHANG);
  if (r == pid_) reaped_ = true;
  return reaped_;
}

e2e::RunResult Spawned::wait(int timeout_ms, bool* hung) {
  *hung = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!ended()) {
    if (std::chrono::steady_clock::now() > deadline) {
      *hung = true;
      kill(pid_, SIGKILL);
      // This wait can block, because SIGKILL cannot be caught and the child must end.
      waitpid(pid_, &wstatus_, 0);
      reaped_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return box_->collect(wstatus_);
}

}  // namespace quvel::reliability
