// A file removed when the run is interrupted: quvel-scan's temporary output.
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "records/records.h"

namespace quvel {

namespace {

constexpr int kInterruptingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The name the handler removes: written only while the interrupting signals
// are held back (or before any handler exists), read only by the handler.
char pending_name[PATH_MAX + 1];
volatile sig_atomic_t pending_set = 0;

sigset_t interrupting_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kInterruptingSignals) sigaddset(&set, signal_number);
  return set;
}

extern "C" void remove_pending_and_die(int signal_number) {
  if (pending_set) unlink(pending_name);
  // Die of the signal itself, so that the caller sees what ended the run.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  raise(signal_number);
}

void install_removal_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal_number : kInterruptingSignals) {
    struct sigaction previous {};
    sigaction(signal_number, nullptr, &previous);
    // A signal ignored by whoever started us stays ignored.
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_pending_and_die;
    action.sa_mask = interrupting_set();
    sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace

RemovalOnInterrupt::RemovalOnInterrupt() {
  install_removal_handlers();
  const sigset_t set = interrupting_set();
  pthread_sigmask(SIG_BLOCK, &set, &previous_mask_);
}

RemovalOnInterrupt::~RemovalOnInterrupt() { release(); }

void RemovalOnInterrupt::arm(const std::string& name) {
  pending_set = 0;
  if (name.empty() || name.size() > PATH_MAX) return;
  std::memcpy(pending_name, name.c_str(), name.size() + 1);
  pending_set = 1;
}

void RemovalOnInterrupt::release() {
  if (!held_) return;
  held_ = false;
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

void disarm_removal_on_interrupt() { pending_set = 0; }

}  // namespace quvel
