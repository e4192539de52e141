// Many writers on one user's files at once: every write must land, none may fail on a lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "datatransfer/dao/dao_test_support.h"
#include "datatransfer/dao/file_transfer_task_dao.h"
#include "datatransfer/dao/history_dao.h"

namespace datatransfer::dao {
namespace {

using testing::Sqlite;

class DaoStressTest : public testing::TempDirTest {};

// Fourteen threads work on the files together: thirteen writers and one reader. A writer that
// finds the file locked has to wait within the connection's busy timeout, so a lock error that
// reaches a caller counts as a failure. The expected totals are computed from the constants below.
TEST_F(DaoStressTest, ConcurrentPartInsertsAndTaskUpdatesAllLand) {
  const base::Context ctx;
  const std::string side = Path("dom/user/upload");

  // Two handles on the same file, as two stores of one user have: their connections compete
  // through SQLite's file locks, not through any lock of ours.
  auto dao = NewTransferTaskDao(side, log_.logger);
  auto other = NewTransferTaskDao(side, log_.logger);
  auto history = NewHistoryDao(Path("dom/user"), log_.logger);
  ASSERT_TRUE(dao && other && history);
  // Each part store is built on the database of its task store, so parts and tasks land in the
  // same file and compete for the same write lock.
  auto parts = NewPartDao((*dao)->Db(), log_.logger);
  auto otherParts = NewPartDao((*other)->Db(), log_.logger);

  constexpr int kTasks = 24;
  std::vector<model::TransferTask> tasks;
  for (int i = 0; i < kTasks; ++i) {
    model::TransferTask t;
    t.Action = model::ActionUpload;
    t.LocalPath = "/f" + std::to_string(i);
    t.ActionID = "act" + std::to_string(i);
    ASSERT_FALSE((*dao)->InsertTransferTask(ctx, t));
    // The copy is taken after the insert, so it carries what the insert wrote into t. The test
    // sets no TaskID itself, yet the updates and the final lookups use it.
    tasks.push_back(t);
  }

  constexpr int kPartThreads = 6, kPartsEach = 150;
  constexpr int kUpdateThreads = 3, kUpdatesEach = 150;
  constexpr int kInsertThreads = 2, kInsertsEach = 60;
  constexpr int kHistoryThreads = 2, kHistoryEach = 60;
  std::atomic<int> failures{0};
  std::vector<std::string> errors(16);
  // Called from all threads without a lock: fetch_add gives each failure its own number, so no two
  // threads write the same slot. Failures after the sixteenth are counted but their text is
  // dropped.
  auto fail = [&](const base::Error& err) {
    const int n = failures.fetch_add(1);
    if (n < 16) errors[n] = err.Text();
  };
  {
    // The jthreads join when this block ends, so the checks below see finished work, and the
    // locals captured by reference outlive the threads that use them.
    std::vector<std::jthread> threads;
    for (int w = 0; w < kPartThreads; ++w) {
      threads.emplace_back([&, w] {
        PartDao& store = (w % 2 == 0) ? *parts : *otherParts;
        for (int i = 0; i < kPartsEach; ++i) {
          auto p = std::make_shared<model::TransferPart>();
          // Parts are spread over all the tasks. Thread 1 at i = 0 writes part number 151 under
          // act6, since 150 % 24 is 6.
          p->ActionID = "act" + std::to_string((w * kPartsEach + i) % kTasks);
          p->PartNumber = w * kPartsEach + i + 1;  // distinct across threads
          p->Size = 1;
          if (auto r = store.InsertPart(ctx, p); !r) fail(r.error());
        }
      });
    }
    for (int w = 0; w < kUpdateThreads; ++w) {
      threads.emplace_back([&, w] {
        FileTransferTaskDao& store = (w % 2 == 0) ? **dao : **other;
        for (int i = 0; i < kUpdatesEach; ++i) {
          // Each thread owns the tasks t with t % kUpdateThreads == w; the last count wins.
          const int t = (i * kUpdateThreads + w) % kTasks;
          UpdateTaskOption u;
          u.SetRetriedCount(i);
          u.SetState(model::TaskStateProcessing);
          u.AddCondition("paused", 0);
          if (auto err = store.UpdateTask(kDirectRowWrite, ctx, tasks[t].TaskID, u)) fail(err);
        }
      });
    }
    for (int w = 0; w < kInsertThreads; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < kInsertsEach; ++i) {
          model::TransferTask t;
          t.Action = model::ActionUpload;
          t.LocalPath = "/new/" + std::to_string(w) + "/" + std::to_string(i);
          t.ActionID = "new" + std::to_string(w) + "-" + std::to_string(i);
          // The part has no ActionID of its own; the count of 'new%' parts below expects the
          // insert to store it under the task's.
          t.CompletedPartList = {std::make_shared<model::TransferPart>()};
          t.CompletedPartList[0]->PartNumber = 1;
          if (auto err = (w % 2 == 0 ? **dao : **other).InsertTransferTask(ctx, t)) fail(err);
        }
      });
    }
    for (int w = 0; w < kHistoryThreads; ++w) {
      // Both history threads share one store, unlike the part, update and insert threads, which
      // are split over two handles.
      threads.emplace_back([&] {
        for (int i = 0; i < kHistoryEach; ++i) {
          if (auto r = (*history)->InsertHistory(ctx, model::HistoryEntry{}); !r) fail(r.error());
        }
      });
    }
    // A reader pulling beside the writers.
    threads.emplace_back([&] {
      ListTaskOption o;
      o.SetState(model::TaskStateProcessing);
      o.SetOrderBy("create_id asc");
      o.Limit = 50;
      for (int i = 0; i < 100; ++i) {
        if (auto r = (*other)->ListTransferTask(ctx, o); !r) fail(r.error());
      }
    });
  }
  EXPECT_EQ(failures.load(), 0) << errors[0] << "\n" << errors[1];

  // The task file should hold 6 * 150 = 900 'act' parts, 24 + 2 * 60 = 144 tasks and 120 'new'
  // parts. The two prefixes keep parts written alone apart from parts written along with their
  // task.
  const std::string file = side + "/task";
  EXPECT_EQ(Sqlite(file, "SELECT count(*) FROM part WHERE action_id LIKE 'act%';"),
            std::to_string(kPartThreads * kPartsEach));
  EXPECT_EQ(Sqlite(file, "SELECT count(*) FROM task;"),
            std::to_string(kTasks + kInsertThreads * kInsertsEach));
  EXPECT_EQ(Sqlite(file, "SELECT count(*) FROM part WHERE action_id LIKE 'new%';"),
            std::to_string(kInsertThreads * kInsertsEach));
  // Creation numbers stayed unique although two handles inserted at once.
  EXPECT_EQ(Sqlite(file, "SELECT count(DISTINCT create_id) FROM task;"),
            std::to_string(kTasks + kInsertThreads * kInsertsEach));
  for (int t = 0; t < kTasks; ++t) {
    const int w = t % kUpdateThreads;
    int last = -1;
    // Replays the owning thread's rounds to find the last one that hit task t: task 0 is hit at i
    // = 0, 8, ... 144, so its count must be 144; task 15 ends at 149.
    for (int i = 0; i < kUpdatesEach; ++i) {
      if ((i * kUpdateThreads + w) % kTasks == t) last = i;
    }
    auto got = (*dao)->GetTransferTask(ctx, tasks[t].TaskID);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->RetriedCount, last) << t;
    EXPECT_EQ(got->State, model::TaskStateProcessing);
  }
  // Count and largest id must both be 120, so the ids run from 1 without gaps or repeats.
  EXPECT_EQ(Sqlite(Path("dom/user/history"), "SELECT count(*)||'/'||max(id) FROM history;"),
            std::to_string(kHistoryThreads * kHistoryEach) + "/" +
                std::to_string(kHistoryThreads * kHistoryEach));
}

}  // namespace
}  // namespace datatransfer::dao
