// `measure RUNS command [args...] [-- command [args...]]`: runs the command
// RUNS times with its output discarded and prints, on one line, the median
// wall time in milliseconds, the peak resident memory in KiB (the largest of
// the runs) and the median processor time (user and system, all threads) in
// milliseconds. With a second command after "--" the two run in turn, one
// run of each at a time, so that a change in the machine's load meets both
// alike; the line then holds the three figures of each.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Runs {
  char** argv = nullptr;
  std::vector<double> wall, cpu;
  long peak_kib = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool run_once(Runs& r) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execvp(r.argv[0], r.argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "measure: %s failed (status %d)\n", r.argv[0], status);
    return false;
  }
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  r.wall.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  r.cpu.push_back(ms(usage.ru_utime) + ms(usage.ru_stime));
  r.peak_kib = std::max(r.peak_kib, usage.ru_maxrss);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "use: measure RUNS command [args...] [-- command [args...]]\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  std::vector<Runs> commands(1);
  commands[0].argv = argv + 2;
  for (int a = 2; a < argc; ++a) {
    if (std::strcmp(argv[a], "--") == 0 && a + 1 < argc) {
      argv[a] = nullptr;  // ends the first command's arguments
      commands.emplace_back().argv = argv + a + 1;
      break;
    }
  }
  for (int r = 0; r < runs; ++r) {
    for (Runs& c : commands) {
      if (!run_once(c)) return 1;
    }
  }
  for (std::size_t c = 0; c < commands.size(); ++c) {
    std::printf("%s%.1f %ld %.1f", c ? " " : "", median(commands[c].wall), commands[c].peak_kib,
                median(commands[c].cpu));
  }
  std::printf("\n");
  return 0;
}
