#include "datatransfer/taskmanager/taskscheduler/task_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/log/log.h"
#include "base/time/time.h"
#include "datatransfer/dao/file_transfer_task_dao.h"
#include "datatransfer/taskmanager/test_support.h"

namespace datatransfer::taskmanager::taskscheduler {
namespace {

using testing::TempDir;
using testing::WaitFor;
using namespace std::chrono_literals;

struct ListCall {
  model::TaskState state;
  int64_t offset;
  friend bool operator==(const ListCall&, const ListCall&) = default;
};

// A scheduler over a real task store whose list calls are recorded and whose workers record
// each task they get; a task blocks its worker until released (or the worker is stopped).
class SchedulerFixture : public ::testing::Test {
 protected:
  SchedulerFixture() {
    auto d = dao::NewTransferTaskDao(dir.path().string(), base::log::GetDefaultLogger(""));
    EXPECT_TRUE(d);
    taskDao = std::move(*d);
    EXPECT_TRUE(taskDao->GetStatistics(base::Context(), std::nullopt));
  }
  ~SchedulerFixture() override {
    if (scheduler) scheduler->Stop();
  }

  void make(int64_t workers) {
    auto list = [this](const base::Context& ctx,
                       const dao::ListTaskOption& o) -> base::Result<std::vector<Task>> {
      {
        std::lock_guard lock(mu);
        calls.push_back({*o.state(), o.Offset});
      }
      dao::ListTaskOption opt = o;
      opt.SetOrderBy("create_id asc");
      auto rows = taskDao->ListTransferTask(ctx, opt);
      if (!rows) return base::Fail(rows.error());
      std::vector<Task> out;
      for (auto& r : *rows) out.emplace_back(std::make_shared<model::TransferTask>(r));
      {
        std::lock_guard lock(mu);
        ++listed;
      }
      cv.notify_all();
      return out;
    };
    auto newWorker = [this](const base::Context& ctx, worker::TaskChanPtr chan) {
      return std::make_shared<worker::Worker>(
          ctx, nullptr, std::move(chan),
          [this](worker::Worker& self, const Task& t) {
            const std::string id = worker::GetTaskID(t);
            std::unique_lock lock(mu);
            handed.push_back(id);
            running.insert(id);
            cv.notify_all();
            auto ends = [&] { return releaseAll || released.contains(id) || endAtOnce.erase(id); };
            if (stubborn) {
              cv.wait(lock, ends);
            } else {
              self.Context().Wait(cv, lock, ends);
            }
            running.erase(id);
            // A run that finishes its task takes its row out of the store.
            if (finishes.contains(id))
              (void)taskDao->DeleteTransferTask(base::Context(), *taskOf(t));
          },
          nullptr, "test");
    };
    SchedulerHooks hooks;
    hooks.pullPeriod = 1h;  // passes come from signals only
    scheduler = std::make_unique<BaseTaskScheduler>(
        base::Context(), newWorker, workers, list,
        std::vector<model::TaskState>{model::TaskStateProcessing, model::TaskStateNew,
                                      model::TaskStateRetry},
        hooks);
  }

  void addRows(int n, model::TaskState state) {
    for (int i = 0; i < n; ++i) {
      model::TransferTask t;
      t.LocalPath = dir.Path("f" + std::to_string(rows++));
      t.Action = model::ActionUpload;
      t.State = state;
      ASSERT_FALSE(taskDao->InsertTransferTask(base::Context(), t));
    }
  }
  static model::TransferTask* taskOf(const Task& t) {
    return std::get<std::shared_ptr<model::TransferTask>>(t).get();
  }
  std::vector<std::string> rowIDs() {
    dao::ListTaskOption all;
    all.SetOrderBy("create_id asc");
    auto rows = taskDao->ListTransferTask(base::Context(), all);
    std::vector<std::string> ids;
    if (rows) {
      for (const auto& r : *rows) ids.push_back(r.TaskID);
    }
    return ids;
  }
  size_t handedTimes(const std::string& id) {
    std::lock_guard lock(mu);
    return size_t(std::count(handed.begin(), handed.end(), id));
  }
  std::vector<ListCall> takeCalls() {
    std::lock_guard lock(mu);
    auto c = std::move(calls);
    calls.clear();
    return c;
  }
  size_t callCount() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  size_t handedCount() {
    std::lock_guard lock(mu);
    return handed.size();
  }

  TempDir dir;
  std::shared_ptr<dao::FileTransferTaskDao> taskDao;
  std::unique_ptr<BaseTaskScheduler> scheduler;
  std::mutex mu;  // guards calls, listed, handed, running, the run rules below
  std::condition_variable_any cv;
  std::vector<ListCall> calls;
  std::vector<std::string> handed;
  std::set<std::string> running;
  bool releaseAll = false;
  bool stubborn = false;            // a stopped worker's task runs on until released
  std::set<std::string> released;   // tasks whose runs end now
  std::set<std::string> endAtOnce;  // tasks whose next run ends as soon as it starts
  std::set<std::string> finishes;   // tasks whose runs delete their rows at the end
  int listed = 0;                   // list calls that have read the store
  int rows = 0;
};

TEST_F(SchedulerFixture, AnEmptyStoreCostsThreeListCallsPerPass) {
  make(2);
  scheduler->Start();
  ASSERT_TRUE(WaitFor([&] { return callCount() == 3; }));
  EXPECT_EQ(takeCalls(), (std::vector<ListCall>{{model::TaskStateProcessing, 0},
                                                {model::TaskStateNew, 0},
                                                {model::TaskStateRetry, 0}}));
  scheduler->PushTask(Task{});
  ASSERT_TRUE(WaitFor([&] { return callCount() == 3; }));
}

TEST_F(SchedulerFixture, RunningRowsAreSkippedAndPagedByFifty) {
  addRows(120, model::TaskStateProcessing);
  make(200);
  scheduler->Start();
  // The first pass hands every row over; the workers keep them running.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return running.size() == 120 && calls.size() >= 3;
  }));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return !calls.empty() && calls.back().state == model::TaskStateRetry;
  }));
  takeCalls();
  scheduler->PushTask(Task{});
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return !calls.empty() && calls.back().state == model::TaskStateRetry;
  }));
  EXPECT_EQ(takeCalls(), (std::vector<ListCall>{{model::TaskStateProcessing, 0},
                                                {model::TaskStateProcessing, 50},
                                                {model::TaskStateProcessing, 100},
                                                {model::TaskStateProcessing, 120},
                                                {model::TaskStateNew, 0},
                                                {model::TaskStateRetry, 0}}));
  EXPECT_EQ(handedCount(), 120u);  // none a second time
}

TEST_F(SchedulerFixture, PausedMidPageHandsNoMoreAndListsAgainFromZeroAfterResume) {
  addRows(60, model::TaskStateNew);
  make(1);
  scheduler->Start();
  ASSERT_TRUE(WaitFor([&] { return handedCount() == 1; }));
  // The only worker is busy with row 1; the pull thread waits to hand over row 2.
  scheduler->pausable().Pause();
  {
    std::lock_guard lock(mu);
    releaseAll = true;
    cv.notify_all();
  }
  // Row 2 may have been on its way already; nothing after it is handed over while paused.
  EXPECT_FALSE(WaitFor([&] { return handedCount() > 2; }, 100ms));
  const size_t before = handedCount();
  EXPECT_LE(before, 2u);
  takeCalls();
  ASSERT_TRUE(scheduler->pausable().Resume());
  // The state is listed again from the start: every row is handed over once more.
  ASSERT_TRUE(WaitFor([&] { return handedCount() == before + 60; }));
  const auto after = takeCalls();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), (ListCall{model::TaskStateNew, 0}));
}

TEST_F(SchedulerFixture, AStoppedTaskIsTakenUpAgainAsSoonAsItsStoppedRunHasEnded) {
  stubborn = true;
  addRows(1, model::TaskStateNew);
  make(2);
  scheduler->Start();
  ASSERT_TRUE(WaitFor([&] { return handedCount() == 1; }));
  std::string id;
  {
    std::lock_guard lock(mu);
    id = handed.front();
  }
  // A pause and an immediate resume: the stopped run is still unwinding when the pass runs.
  ASSERT_FALSE(scheduler->StopTask(base::Context(), id));
  takeCalls();
  ASSERT_FALSE(scheduler->ResumeTask(base::Context(), id));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return !calls.empty() && calls.back().state == model::TaskStateRetry;
  }));
  EXPECT_EQ(handedCount(), 1u);
  {
    std::lock_guard lock(mu);
    releaseAll = true;
    cv.notify_all();
  }
  // Its end makes a pass at once, not at the next tick.
  ASSERT_TRUE(WaitFor([&] { return handedCount() == 2; }));
}

// A pass hands over the rows of a page it read earlier. A row whose run ended after that read
// may be finished and gone, and is not handed over again from the old page: here X is running
// when the page is read, and ends (its row deleted) while the pass waits for the only worker to
// take P, the row listed before it.
TEST_F(SchedulerFixture, ARowWhoseRunEndedAfterItsPageWasReadIsNotHandedOverAgainFromThatPage) {
  addRows(2, model::TaskStateNew);
  const std::vector<std::string> ids = rowIDs();
  ASSERT_EQ(ids.size(), 2u);
  const std::string p = ids[0], x = ids[1];
  {
    std::lock_guard lock(mu);
    endAtOnce.insert(p);  // P's first run ends and leaves its row, to be run again
    finishes.insert(x);
  }
  make(1);
  scheduler->Start();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return handed == std::vector<std::string>{p, x} && !calls.empty() &&
           calls.back().state == model::TaskStateRetry;
  }));
  int listedBefore = 0;
  {
    std::lock_guard lock(mu);
    listedBefore = listed;
  }
  takeCalls();
  scheduler->PushTask(Task{});
  // The pass has read the page [P, X] and waits to hand P to the worker that runs X.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return listed >= listedBefore + 2;  // the Processing page (empty) and the New page
  }));
  {
    std::lock_guard lock(mu);
    released.insert(x);  // X is done: its row goes, and the worker takes P
    cv.notify_all();
  }
  ASSERT_TRUE(WaitFor([&] { return handedTimes(p) == 2; }));
  // The pass goes on to its end without handing X over again.
  EXPECT_TRUE(WaitFor(
      [&] {
        std::lock_guard lock(mu);
        return !calls.empty() && calls.back().state == model::TaskStateRetry;
      },
      5s));
  EXPECT_EQ(handedTimes(x), 1u);
  EXPECT_EQ(rowIDs(), std::vector<std::string>{p});
}

TEST_F(SchedulerFixture, PausedRowsAndRowsNotDueAreNotPulled) {
  addRows(1, model::TaskStateNew);
  model::TransferTask paused;
  paused.LocalPath = dir.Path("paused");
  paused.Action = model::ActionUpload;
  paused.Paused = 1;
  ASSERT_FALSE(taskDao->InsertTransferTask(base::Context(), paused));
  model::TransferTask later;
  later.LocalPath = dir.Path("later");
  later.Action = model::ActionUpload;
  later.State = model::TaskStateRetry;
  later.NextRetryTime =
      model::Time::Local(base::FromSysTime(std::chrono::system_clock::now() + 1h));
  ASSERT_FALSE(taskDao->InsertTransferTask(base::Context(), later));
  make(3);
  scheduler->Start();
  ASSERT_TRUE(WaitFor([&] { return callCount() >= 3; }));
  EXPECT_FALSE(WaitFor([&] { return handedCount() > 1; }, 50ms));
  EXPECT_EQ(handedCount(), 1u);
}

}  // namespace
}  // namespace datatransfer::taskmanager::taskscheduler
