// The one thread pool: threads that the phases of a run share, in every room.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace quvel {

// Threads that the phases of one run share: started once, then handed the
// parts of each long phase in turn. With one thread every part runs on the
// caller. The helper threads block every signal, so that a signal is
// handled on the thread that runs the program, never beside it.
class Workers {
 public:
  explicit Workers(int threads = 1);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // The threads asked for (fewer run if the system refuses some).
  int threads() const { return threads_; }

  // Runs part(0) .. part(parts - 1) on the helpers and the calling thread
  // and returns when all have ended; the first exception a part threw is
  // then thrown again. Parts must write only their own results. A part that
  // calls run() of the same workers, or a second thread that calls run()
  // while a run is on, has its parts run in turn on its own thread.
  void run(int parts, const std::function<void(int)>& part);
  // The same, with beside() run on the calling thread first while the
  // helpers start on the parts: work of the calling thread's own (a write
  // to a file) that goes on meanwhile. An exception of beside() is thrown
  // again before any of the parts'.
  void run(int parts, const std::function<void(int)>& part, const std::function<void()>& beside);

 private:
  void run_parts(int parts, const std::function<void(int)>& part,
                 const std::function<void()>* beside);
  struct Shared;
  int threads_ = 1;
  std::unique_ptr<Shared> shared_;
};

// Workers of the calling thread alone, for callers without a pool of their
// own: every part runs in turn on the thread that asks. One thread keeps no
// state in its workers, so any number of threads may use these at once.
Workers& one_thread();

// How many parts `items` are split into for `workers`: one for a single
// thread, else a few per thread, each of at least `min_per_part` items.
int part_count(const Workers& workers, int64_t items, int64_t min_per_part);

}  // namespace quvel
