// `measure RUNS command args...`: runs the command RUNS times with its output
// discarded and prints the median wall time in milliseconds and the peak
// resident memory in KiB (the largest of the runs), on one line.
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "use: measure RUNS command [args...]\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  std::vector<double> times;
  long peak_kib = 0;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execvp(argv[2], argv + 2);
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "measure: %s failed (status %d)\n", argv[2], status);
      return 1;
    }
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    peak_kib = std::max(peak_kib, usage.ru_maxrss);
  }
  std::sort(times.begin(), times.end());
  const double median = runs % 2 ? times[runs / 2] : (times[runs / 2 - 1] + times[runs / 2]) / 2;
  std::printf("%.1f %ld\n", median, peak_kib);
  return 0;
}
