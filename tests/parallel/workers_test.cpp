// The worker threads: every part runs once per run, whatever the nesting,
// and a part's exception reaches the caller without stopping the workers.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "parallel/workers.h"

namespace quvel {
namespace {

TEST(Workers, RunsEveryPartOnceAlsoWhenAPartAsksTheSameOrOtherWorkers) {
  for (int threads : {1, 2, 4, 9}) {
    SCOPED_TRACE(threads);
    Workers workers(threads);
    Workers inner(3);
    for (int round = 0; round < 20; ++round) {
      std::vector<std::atomic<int>> outer_runs(16), same_runs(16 * 8), other_runs(16 * 8);
      workers.run(16, [&](int p) {
        ++outer_runs[p];
        // The same workers from inside one of their parts: in turn, here.
        workers.run(8, [&](int q) { ++same_runs[p * 8 + q]; });
        // Other workers: their own threads.
        if (p % 4 == 0) inner.run(8, [&](int q) { ++other_runs[p * 8 + q]; });
      });
      for (int p = 0; p < 16; ++p) {
        EXPECT_EQ(outer_runs[p], 1);
        for (int q = 0; q < 8; ++q) {
          EXPECT_EQ(same_runs[p * 8 + q], 1);
          EXPECT_EQ(other_runs[p * 8 + q], p % 4 == 0 ? 1 : 0);
        }
      }
    }
  }
}

// Short runs back to back, fewer parts than helpers: a run returns with
// every part done, and a helper that comes late to a run never takes a part
// of the next (its parts, in the next run's lambda, carry that run's number).
TEST(Workers, ShortRunsInARowEachRunTheirOwnPartsOnce) {
  Workers workers(8);
  std::vector<int> done(3, -1);
  for (int run = 0; run < 3000; ++run) {
    workers.run(3, [&done, run](int p) {
      if (done[static_cast<std::size_t>(p)] != run - 1)
        done[static_cast<std::size_t>(p)] = -2;
      else
        done[static_cast<std::size_t>(p)] = run;
    });
    for (int p = 0; p < 3; ++p) {
      ASSERT_EQ(done[static_cast<std::size_t>(p)], run) << "run " << run << ", part " << p;
    }
  }
}

TEST(Workers, RethrowsTheFirstFailedPartAndRunsOn) {
  Workers workers(4);
  for (int round = 0; round < 10; ++round) {
    std::atomic<int> ran{0};
    try {
      workers.run(32, [&](int p) {
        ++ran;
        if (p == 7 || p == 20) throw std::runtime_error("part " + std::to_string(p));
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "part 7");
    }
    EXPECT_EQ(ran, 32);
  }
  std::atomic<int> after{0};
  workers.run(5, [&](int) { ++after; });
  EXPECT_EQ(after, 5);
}

// Work beside a run: on the calling thread, while the parts run; every part
// still runs once, and an exception of the work beside comes before the
// parts' (which still all run, and leave the workers fit for the next run).
TEST(Workers, WorkBesideRunsOnTheCallingThreadAndItsFailureComesFirst) {
  const std::thread::id caller = std::this_thread::get_id();
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    Workers workers(threads);
    for (int parts : {0, 1, 2, 24}) {
      std::vector<std::atomic<int>> runs(static_cast<std::size_t>(parts));
      std::thread::id beside_on;
      workers.run(
          parts, [&](int p) { ++runs[static_cast<std::size_t>(p)]; },
          [&] { beside_on = std::this_thread::get_id(); });
      EXPECT_EQ(beside_on, caller) << parts;
      for (int p = 0; p < parts; ++p) EXPECT_EQ(runs[static_cast<std::size_t>(p)], 1) << parts;
    }
    try {
      workers.run(
          24,
          [&](int p) {
            if (p == 3) throw std::runtime_error("part");
          },
          [] { throw std::runtime_error("beside"); });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "beside");
    }
    std::atomic<int> after{0};
    workers.run(6, [&](int) { ++after; });
    EXPECT_EQ(after, 6);
  }
}

}  // namespace
}  // namespace quvel
