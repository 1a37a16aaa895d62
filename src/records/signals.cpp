// Start-up: the fatal-signal handlers, the standard channels and the exit
// routine.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "records/channel_table.h"
#include "records/records.h"

namespace quvel {

namespace {

using records_detail::FatalSignal;
using records_detail::kFatalSignals;

// Runs at any point of the main flow, so it uses async-signal-safe calls
// only. The other fatal signals are blocked while it runs (sa_mask).
void fatal_signal_handler(int sig) {
  for (const FatalSignal& s : kFatalSignals) {
    if (s.number == sig) {
      records_detail::write_fully(2, s.line, std::strlen(s.line));
      break;
    }
  }
  // Channels change with these signals blocked, so each one is found either
  // open, to flush and cut, or closed.
  records_detail::emergency_flush_and_cut();
  ::_exit(1);
}

// Front ends close the channels before they exit; this only catches an exit
// that did not, and has nobody left to report an error to.
void run_exit_routine_at_exit() { close_all_channels_quietly(); }

// With descriptor 0, 1 or 2 closed at start, the first file opened would
// take its number and receive what is meant for standard output.
void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
    }
  }
}

}  // namespace

void start_up(WriteSignals write_signals) {
  static bool started = false;
  if (started) return;
  started = true;

  for (const FatalSignal& s : kFatalSignals) {
    struct sigaction current;
    if (::sigaction(s.number, nullptr, &current) != 0) continue;
    if (s.keep_if_ignored && current.sa_handler == SIG_IGN) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = fatal_signal_handler;
    action.sa_mask = records_detail::fatal_signals();
    ::sigaction(s.number, &action, nullptr);
  }
  if (write_signals == WriteSignals::fail_the_write) {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
  }
  ensure_standard_descriptors();
  records_detail::channel(kStdoutChannel);  // connects the standard channels
  std::atexit(run_exit_routine_at_exit);
}

}  // namespace quvel
