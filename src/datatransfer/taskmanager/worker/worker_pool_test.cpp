/*
 * Checks the worker pool and the single worker against a controllable processing step. A test
 * pushes tasks by ID, and a gate shared by all workers of that test holds each run until the ID is
 * released, so the test can look at the pool while a run is surely in progress. Workers run on
 * their own threads, so states they reach are awaited with a condition instead of being read once.
 * The last test leaves the pool out and drives one worker directly through its channel and the
 * event bus.
 */
#include "datatransfer/taskmanager/worker/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/error/system_error.h"
#include "datatransfer/taskmanager/test_support.h"
#include "platform/eventbus/eventbus.h"
#include "zel/errors.h"

namespace datatransfer::taskmanager::worker {
namespace {

using testing::WaitFor;
using namespace std::chrono_literals;

// Makes a new object on each call, so two pushes of "a" share nothing but the ID. A refused second
// push therefore shows that the pool compares IDs and not pointers.
Task fileTask(const std::string& id) {
  auto t = std::make_shared<model::TransferTask>();
  t->TaskID = id;
  return t;
}

// Workers whose processing blocks until the test releases the task's ID, counting runs.
class Gate {
 public:
  // The returned maker and the workers' processing keep a bare pointer to this gate, so the gate
  // must outlive the pool. The tests declare the gate first, which destroys it last.
  NewWorkerFunc maker() {
    return [this](const base::Context& ctx, TaskChanPtr chan) {
      // Counts workers made, not tasks run: a worker that takes a second task leaves this number
      // as it is.
      ++made;
      return std::make_shared<Worker>(
          ctx, nullptr, std::move(chan),
          [this](Worker& self, const Task& t) { run(self, GetTaskID(t)); }, nullptr, "test");
    };
  }
  // The flag is never reset. An ID released before its run starts goes straight through, and so
  // does each later run of the same ID.
  void Release(const std::string& id) {
    std::lock_guard lock(mu);
    released[id] = true;
    cv.notify_all();
  }
  // The run of `id` goes on after its worker is stopped, until released: a transfer that is
  // still unwinding.
  void Stubborn(const std::string& id) {
    std::lock_guard lock(mu);
    stubborn[id] = true;
  }
  int Runs(const std::string& id) {
    std::lock_guard lock(mu);
    return runs[id];
  }
  bool Running(const std::string& id) {
    std::lock_guard lock(mu);
    return running[id];
  }
  std::atomic<int> made{0};

 private:
  // Runs on a worker's thread. The counters change under the lock before the wait begins, so a
  // test that sees Running(id) can rely on Runs(id) already including this run.
  void run(Worker& self, const std::string& id) {
    std::unique_lock lock(mu);
    ++runs[id];
    running[id] = true;
    cv.notify_all();
    if (stubborn[id]) {
      // This wait ignores the worker's context, so stopping the worker does not end it; only
      // Release does.
      cv.wait(lock, [&] { return released[id]; });
    } else {
      // Returns on release or when the worker's context ends, whichever comes first. The lock is
      // held again afterwards in both cases, as the write below needs.
      self.Context().Wait(cv, lock, [&] { return released[id]; });
    }
    running[id] = false;
    // Thrown after the running flag is cleared; unwinding releases the lock, so other runs and the
    // test can still use the gate.
    if (id == "fault") throw std::runtime_error("boom");
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::map<std::string, bool> released, running, stubborn;
  std::map<std::string, int> runs;
};

TEST(WorkerPoolTest, MaximumOfZeroOrLessGivesTwoAndHugeCountsAreClamped) {
  Gate gate;
  for (int64_t n : {0, -5}) {
    WorkerPool pool(base::Context(), gate.maker(), n);
    EXPECT_EQ(pool.MaxWorkerCount(), kDefaultWorkerCount);
  }
  // 1 << 31 is 2147483648, one more than a signed 32-bit integer holds, and 4294967295 below would
  // turn into -1 if narrowed to that type. Either would then look like "zero or less" and give the
  // default instead of the maximum.
  WorkerPool pool(base::Context(), gate.maker(), int64_t{1} << 31);
  EXPECT_EQ(pool.MaxWorkerCount(), kMaxWorkerCount);
  pool.SetMaxWorkerCount(int64_t{4'294'967'295});
  EXPECT_EQ(pool.MaxWorkerCount(), kMaxWorkerCount);
  pool.SetMaxWorkerCount(0);
  EXPECT_EQ(pool.MaxWorkerCount(), kDefaultWorkerCount);
  EXPECT_EQ(pool.WorkerCount(), 0u);  // no worker before the first hand-over
}

TEST(WorkerPoolTest, ATaskIsNotHandedOverTwiceWhileOnItsWayOrRunning) {
  Gate gate;
  WorkerPool pool(base::Context(), gate.maker(), 2);
  ASSERT_TRUE(pool.Push(fileTask("a")).value());
  // Pushed again at once, before or after its worker started it: not handed over.
  EXPECT_FALSE(pool.Push(fileTask("a")).value());
  ASSERT_TRUE(WaitFor([&] { return gate.Running("a"); }));
  EXPECT_FALSE(pool.Push(fileTask("a")).value());
  gate.Release("a");
  // Both conditions are needed: the gate clears its flag while still inside the processing, so for
  // a moment the pool may count the worker as busy although the gate says the run is over.
  ASSERT_TRUE(WaitFor([&] { return pool.BusyCount() == 0 && !gate.Running("a"); }));
  // One run after three pushes: the two refused ones were not queued for later either.
  EXPECT_EQ(gate.Runs("a"), 1);
  // Finished: it may run again.
  gate.Release("a");
  EXPECT_TRUE(pool.Push(fileTask("a")).value());
  ASSERT_TRUE(WaitFor([&] { return gate.Runs("a") == 2; }));
}

TEST(WorkerPoolTest, AStoppedTaskRunsAgainOnlyOnceItsStoppedRunHasEnded) {
  // Both ways of stopping must keep the ID reserved until the run has really ended, so the same
  // steps are traced for each with a new gate and pool.
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "StopAllWorker" : "StopWorker");
    Gate gate;
    gate.Stubborn("a");
    WorkerPool pool(base::Context(), gate.maker(), 2);
    std::atomic<int> ended{0};
    pool.SetRunEndedCallback([&] { ended.fetch_add(1); });
    ASSERT_TRUE(pool.Push(fileTask("a")).value());
    ASSERT_TRUE(WaitFor([&] { return gate.Running("a"); }));
    if (all) {
      EXPECT_EQ(pool.StopAllWorker(), std::vector<std::string>{"a"});
    } else {
      EXPECT_TRUE(pool.StopWorker("a"));
    }
    // A resume, or a cancel and the same task created again, while the stopped run unwinds:
    // the task is not handed over a second time.
    EXPECT_FALSE(pool.Push(fileTask("a")).value());
    EXPECT_EQ(gate.Runs("a"), 1);
    // The stop itself must not count as the end: the stubborn run is still waiting in the gate, so
    // no callback may have come yet.
    EXPECT_EQ(ended.load(), 0);
    gate.Release("a");
    // Its end is announced, so that the task can be taken up again at once.
    ASSERT_TRUE(WaitFor([&] { return ended.load() == 1; }));
    EXPECT_TRUE(pool.Push(fileTask("a")).value());
    // The task is still marked stubborn, but its release also still stands, so the second run ends
    // without another Release.
    ASSERT_TRUE(WaitFor([&] { return gate.Runs("a") == 2; }));
  }
}

TEST(WorkerPoolTest, HandOverWaitsForABusyPoolAndLoweringTheMaximumStopsIdleWorkers) {
  Gate gate;
  WorkerPool pool(base::Context(), gate.maker(), 2);
  ASSERT_TRUE(pool.Push(fileTask("a")).value());
  ASSERT_TRUE(pool.Push(fileTask("b")).value());
  ASSERT_TRUE(WaitFor([&] { return gate.Running("a") && gate.Running("b"); }));
  std::atomic<bool> handed{false};
  // Push blocks while no worker is free, so it needs a thread of its own; on the test's thread the
  // release of "a" below would never be reached.
  std::thread pusher([&] {
    EXPECT_TRUE(pool.Push(fileTask("c")).value());
    handed = true;
  });
  // Both workers are busy: "c" waits until one of them is free.
  EXPECT_FALSE(WaitFor([&] { return handed.load(); }, 50ms));
  gate.Release("a");
  pusher.join();
  EXPECT_TRUE(handed);
  // "c" must be running before the maximum is lowered. Otherwise its worker might count as idle
  // and be stopped at once, and the count of 2 below would not hold.
  ASSERT_TRUE(WaitFor([&] { return gate.Running("c"); }));
  EXPECT_EQ(pool.WorkerCount(), 2u);

  // Lowered to 1 with both busy: nobody is stopped until a worker becomes idle.
  pool.SetMaxWorkerCount(1);
  EXPECT_EQ(pool.WorkerCount(), 2u);
  gate.Release("b");
  // The worker that finishes "b" becomes idle while 2 workers exceed the maximum of 1, so it goes
  // and the one running "c" stays.
  ASSERT_TRUE(WaitFor([&] { return pool.WorkerCount() == 1u; }));
  gate.Release("c");
  ASSERT_TRUE(WaitFor([&] { return pool.BusyCount() == 0; }));
  // The last worker is idle too, but 1 does not exceed the maximum, so it is kept for the next
  // task.
  EXPECT_EQ(pool.WorkerCount(), 1u);
}

TEST(WorkerPoolTest, StopWorkerStopAllAndStopThenAdd) {
  Gate gate;
  WorkerPool pool(base::Context(), gate.maker(), 3);
  ASSERT_TRUE(pool.Push(fileTask("a")).value());
  ASSERT_TRUE(WaitFor([&] { return gate.Running("a"); }));
  EXPECT_FALSE(pool.StopWorker("nobody"));
  EXPECT_TRUE(pool.StopWorker("a"));  // its context ends; the processing returns
  // "a" was never released, so the flag can only clear because the stop ended the context its run
  // waits on.
  ASSERT_TRUE(WaitFor([&] { return !gate.Running("a"); }));
  ASSERT_TRUE(pool.Push(fileTask("b")).value());
  ASSERT_TRUE(WaitFor([&] { return gate.Running("b"); }));
  EXPECT_EQ(pool.StopAllWorker(), std::vector<std::string>{"b"});
  EXPECT_EQ(pool.WorkerCount(), 0u);
  // After StopAllWorker the pool is empty but still usable: a worker can be added without a task
  // to hand over.
  pool.TryAddWorker();
  EXPECT_EQ(pool.WorkerCount(), 1u);
  pool.Stop();
  // The result itself is tested here, not its value: a stopped pool answers with an error, whereas
  // a duplicate task gives a successful result holding false.
  EXPECT_FALSE(pool.Push(fileTask("c")));  // stopped for good
}

TEST(WorkerPoolTest, AFaultingWorkerLeavesThePoolAndTheNextHandOverMakesANewOne) {
  Gate gate;
  WorkerPool pool(base::Context(), gate.maker(), 1);
  // Released in advance, so the run does not wait and reaches its throw at once.
  gate.Release("fault");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(pool.Push(fileTask("fault")).value());
  // The output is read right after this, so the fault has to be printed before the worker leaves
  // the pool's count.
  ASSERT_TRUE(WaitFor([&] { return pool.WorkerCount() == 0u; }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("panic: boom"), std::string::npos) << out;
  EXPECT_EQ(pool.BusyCount(), 0u);
  gate.Release("next");
  ASSERT_TRUE(pool.Push(fileTask("next")).value());
  ASSERT_TRUE(WaitFor([&] { return gate.Runs("next") == 1; }));
  // One worker for "fault" and one for "next": the faulted worker was replaced, not used again.
  EXPECT_EQ(gate.made.load(), 2);
}

TEST(WorkerTest, StartTwiceStartsOneThreadAndErrorsForTheUserArePublished) {
  auto bus = std::make_shared<platform::eventbus::EventBus>();
  std::vector<std::string> published;
  // The list has no lock and is compared right after each processErrr call, so the test counts on
  // the bus running the subscriber before that call returns.
  ASSERT_TRUE(bus->Subscribe(kErrorNotifyTopic, [&](std::span<const std::any> args) {
    published.push_back(std::any_cast<base::Error>(args[0]).Text());
  }));
  auto chan = std::make_shared<TaskChan>(0);
  std::atomic<int> threads{0};
  Worker w(
      base::Context(), nullptr, chan, [&](Worker&, const Task&) { ++threads; }, bus, "t");
  w.Start();
  w.Start();
  // Send gives back an error, so false means the task was handed over.
  ASSERT_FALSE(chan->Send(base::Context(), fileTask("x")));
  ASSERT_TRUE(WaitFor([&] { return threads.load() == 1; }));

  // An empty expected text means that nothing may be published. The EACCES case is wrapped once
  // more to show that the cause is found beneath added context.
  const std::vector<std::pair<base::Error, std::string>> cases = {
      {zel::ErrQuotaExhausted, "QuotaExhausted"},
      {zel::ErrNetworkFailed, "ErrNetworkFailed"},
      {base::Wrap(base::NewSystemError("open", "/x", EACCES), "upload"), "LocalFileNoPermission"},
      {base::NewSystemError("open", "/x", ENOENT), "LocalFileNoExisted"},
      {base::NewError("other"), ""},
      {base::Error(), ""},
  };
  for (const auto& [err, want] : cases) {
    published.clear();
    w.processErrr(err);
    if (want.empty()) {
      EXPECT_TRUE(published.empty()) << err.Text();
    } else {
      EXPECT_EQ(published, std::vector<std::string>{want});
    }
  }
  w.Stop();
  EXPECT_TRUE(w.IsStopped());
}

}  // namespace
}  // namespace datatransfer::taskmanager::worker
