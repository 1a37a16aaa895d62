// Worker threads shared by the phases of a run.
//
// A run hands out its parts through a counter that the helpers and the
// calling thread draw from. The call returns once its own drawing is done
// and every helper that joined the run has left it; a helper that comes to
// a run only after that finds it closed and waits for the next, so no
// helper can still be busy with a run when the next one starts, and the
// caller never waits for a helper that is slow to wake (on a loaded or
// virtual machine, waking a sleeping thread can take longer than a short
// run).
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "parallel/workers.h"

namespace quvel {

namespace {
constexpr int kPartsPerThread = 4;

// A thread's first allocation maps its malloc arena: system calls that
// hold the process's memory map, which the other threads' page faults then
// wait for. A helper takes its arena as it starts, while the run's first
// phases are on, rather than in its first part.
void take_malloc_arena() {
  void* volatile block = std::malloc(1);
  std::free(block);
}
}  // namespace

// The workers whose part this thread is running, if any: a part that asks
// the same workers for a run gets its parts run in turn on its own thread
// (a helper cannot wait for a run it is itself part of).
thread_local const void* running_part_of = nullptr;

struct Workers::Shared {
  std::mutex caller;             // held by the thread whose run is on
  std::mutex mutex;              // guards everything below but `next`
  std::condition_variable wake;  // a new run, or the end
  std::condition_variable idle;  // the last helper in a run has left it
  uint64_t generation = 0;       // runs started
  bool stop = false;
  const std::function<void(int)>* part = nullptr;
  int parts = 0;  // 0 once the run is closed
  std::atomic<int> next{0};
  int inside = 0;  // helpers in the current run
  std::vector<std::exception_ptr> errors;
  // The helpers are started by a thread of their own, so that the run's
  // first phases go on meanwhile; `helpers` belongs to it until it is joined.
  std::thread starter;
  std::vector<std::thread> helpers;

  void start_helpers(int count) {
    for (int t = 0; t < count; ++t) {
      try {
        helpers.emplace_back([this] { serve(); });
      } catch (...) {
        // No more threads (a process limit, no memory): fewer helpers, and
        // the others do their share.
        break;
      }
    }
  }

  // Waits until the starter is done; true when there are helpers.
  bool ready() {
    if (starter.joinable()) starter.join();
    return !helpers.empty();
  }

  // Draws and runs parts of the run `run` until none is left.
  void draw(const std::function<void(int)>& run, int count) {
    const void* outer = running_part_of;
    running_part_of = this;
    for (int p; (p = next.fetch_add(1)) < count;) {
      try {
        run(p);
      } catch (...) {
        errors[static_cast<std::size_t>(p)] = std::current_exception();
      }
    }
    running_part_of = outer;
  }

  void serve() {
    take_malloc_arena();
    uint64_t seen = 0;
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stop || generation != seen; });
      if (stop) return;
      seen = generation;
      if (parts == 0) continue;  // closed before this helper came to it
      ++inside;
      const std::function<void(int)>& run = *part;
      const int count = parts;
      lock.unlock();
      draw(run, count);
      lock.lock();
      if (--inside == 0) idle.notify_one();
    }
  }
};

Workers::Workers(int threads) : threads_(std::max(1, threads)) {
  if (threads_ == 1) return;
  shared_ = std::make_unique<Shared>();
  shared_->helpers.reserve(static_cast<std::size_t>(threads_ - 1));
  // The starter and the helpers run with every signal blocked (a thread
  // inherits the mask of the one that starts it).
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    shared_->starter = std::thread(
        [shared = shared_.get(), count = threads_ - 1] { shared->start_helpers(count); });
  } catch (const std::system_error&) {
    threads_ = 1;  // no thread at all: every part runs on the caller
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Workers::~Workers() {
  if (!shared_) return;
  shared_->ready();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->wake.notify_all();
  for (std::thread& helper : shared_->helpers) helper.join();
}

void Workers::run(int parts, const std::function<void(int)>& part) {
  run_parts(parts, part, nullptr);
}

void Workers::run(int parts, const std::function<void(int)>& part,
                  const std::function<void()>& beside) {
  run_parts(parts, part, &beside);
}

void Workers::run_parts(int parts, const std::function<void(int)>& part,
                        const std::function<void()>* beside) {
  auto in_turn = [&] {
    if (beside != nullptr) (*beside)();
    for (int p = 0; p < parts; ++p) part(p);
  };
  if (!shared_ || parts <= 1 || running_part_of == shared_.get()) return in_turn();
  // A second caller while a run is on gets its parts run in turn on its own
  // thread rather than disturb the run.
  std::unique_lock caller(shared_->caller, std::try_to_lock);
  if (!caller.owns_lock() || !shared_->ready()) return in_turn();
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    s.part = &part;
    s.parts = parts;
    s.next.store(0);
    s.errors.assign(static_cast<std::size_t>(parts), nullptr);
    ++s.generation;
  }
  s.wake.notify_all();
  std::exception_ptr beside_error;
  if (beside != nullptr) {
    try {
      (*beside)();
    } catch (...) {
      beside_error = std::current_exception();
    }
  }
  s.draw(part, parts);
  {
    std::unique_lock lock(s.mutex);
    s.idle.wait(lock, [&] { return s.inside == 0; });
    s.part = nullptr;
    s.parts = 0;
  }
  if (beside_error) std::rethrow_exception(beside_error);
  for (const std::exception_ptr& error : s.errors) {
    if (error) std::rethrow_exception(error);
  }
}

Workers& one_thread() {
  static Workers workers(1);
  return workers;
}

int part_count(const Workers& workers, int64_t items, int64_t min_per_part) {
  if (workers.threads() == 1) return 1;
  // A few parts per thread: they are drawn as threads come free, so a thread
  // that runs slower (on a busy machine) holds up the end less.
  const int64_t most = std::max<int64_t>(1, items / std::max<int64_t>(1, min_per_part));
  return static_cast<int>(std::min<int64_t>(most, int64_t{kPartsPerThread} * workers.threads()));
}

}  // namespace quvel
