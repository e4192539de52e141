// The task store's hot paths: storing completed parts (one per part of every transfer) and
// the schedulers' pull over a large task table.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/log/log.h"
#include "datatransfer/dao/file_transfer_task_dao.h"
#include "datatransfer/dao/sqlite.h"
#include "datatransfer/dao/transfer_db.h"

namespace {

using namespace datatransfer;

// Times the task store's DAO calls with Google Benchmark. Each benchmark builds its own Store, a
// fresh directory with a task DAO and a part DAO over one database; the task insert, the pull and
// the lookup first fill it with 100,000 generated tasks. This setup runs ahead of the timing loop,
// so it stays out of the figures. A setup failure aborts the whole process, while a failed call
// inside a loop marks that benchmark as an error.
const base::Context ctx;

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "dt-dao-bench-XXXXXX").string();
  // mkdtemp overwrites the six X's in place and creates the directory, so it needs the string's
  // own writable buffer.
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

struct Store {
  std::string dir = tempDir();
  std::unique_ptr<dao::FileTransferTaskDao> tasks;
  std::unique_ptr<dao::PartDao> parts;

  Store() {
    auto t = dao::NewTransferTaskDao(dir + "/upload", base::log::GetDefaultLogger(""));
    if (!t) std::abort();
    tasks = std::move(*t);
    // Built on the task DAO's database, so tasks must be set first; fill can then write both
    // tables over a single connection.
    parts = dao::NewPartDao(tasks->Db(), base::log::GetDefaultLogger(""));
  }
  // Runs before the members are destroyed, so the directory is removed while both DAOs still
  // exist.
  ~Store() { std::filesystem::remove_all(dir); }

  void exec(const std::string& sql) {
    auto conn = tasks->Db()->Pool().Acquire();
    // A failed Acquire and a failed statement end up in the same err, so both abort below.
    base::Error err = conn ? (*conn)->Exec(sql) : conn.error();
    if (err) {
      std::fprintf(stderr, "setup failed: %s\n", err.Text().c_str());
      std::abort();
    }
  }

  // `rows` upload tasks: 60% waiting, 20% retry, 20% processing; one in ten paused; one in
  // four with a retry time, half of those still ahead; two stored parts each.
  void fill(int rows) {
    // Everything goes through one exec because each call acquires a connection anew, and BEGIN and
    // COMMIT must share one. The row number x drives all columns: x=8 is waiting with a retry time
    // in 2020, x=12 is waiting with one in 2099, and x=10 is waiting but paused. Each task's two
    // parts of 524288 bytes add up to its size of 1048576. ANALYZE comes last so that the
    // planner's statistics describe the filled tables.
    exec("BEGIN; WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<" +
         std::to_string(rows) +
         ") INSERT INTO task (task_id,local_path,action,action_id,create_id,size,paused,state,"
         "next_retry_time,create_time) SELECT printf('%032x',x),'/data/file'||x,1,'act'||x,x,"
         "1048576,(x%10=0),CASE WHEN x%5<3 THEN 0 WHEN x%5=3 THEN 5 ELSE 2 END,"
         "CASE WHEN x%4<>0 THEN '0001-01-01 00:00:00+00:00' WHEN x%8=0 THEN '2020-01-01 "
         "00:00:00+08:00' "
         "ELSE '2099-01-01 00:00:00+08:00' END,'2024-01-01 00:00:00+08:00' FROM c; INSERT INTO "
         "part (action_id,part_number,etag,\"offset\",size,md5,action,completed,crc64) "
         "SELECT action_id,n,'etag',(n-1)*524288,524288,'etag',1,1,'123' FROM task, "
         "(SELECT 1 AS n UNION ALL SELECT 2); COMMIT; ANALYZE;");
  }
};

void BM_InsertPart(benchmark::State& state) {
  Store s;
  int64_t n = 0;
  for (auto _ : state) {
    auto p = std::make_shared<model::TransferPart>();
    // The action is taken before n is incremented, so the first part is number 1 of act0. Part
    // numbers keep rising across the 1000 actions, so no action and number pair repeats within a
    // run.
    p->ActionID = "act" + std::to_string(n % 1000);
    p->PartNumber = ++n;
    p->Size = 524288;
    p->Etag = "\"0123456789abcdef0123456789abcdef\"";
    p->Crc64 = "1234567890123456789";
    p->Completed = true;
    if (!s.parts->InsertPart(ctx, p)) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertPart);

// The same part is stored in each iteration, so every insert after the first meets a key that is
// already there.
void BM_InsertPartReplacing(benchmark::State& state) {
  Store s;
  auto p = std::make_shared<model::TransferPart>();
  p->ActionID = "act";
  p->PartNumber = 1;
  for (auto _ : state) {
    if (!s.parts->InsertPart(ctx, p)) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertPartReplacing);

void BM_InsertTransferTask(benchmark::State& state) {
  Store s;
  s.fill(100'000);
  int64_t n = 0;
  for (auto _ : state) {
    model::TransferTask t;
    t.Action = model::ActionUpload;
    t.LocalPath = "/bench/file" + std::to_string(++n);
    t.ActionID = "bench" + std::to_string(n);
    // This call returns an error that is true on failure, the reverse of InsertPart's result,
    // hence no negation here.
    if (s.tasks->InsertTransferTask(ctx, t)) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertTransferTask);

// The pull of a file scheduler: 50 due, unpaused rows of one state in creation order, with
// their parts. Arg 0: offset; arg 1: 1 for the index with next_retry_time before create_id.
void BM_PullQuery(benchmark::State& state) {
  Store s;
  s.fill(100'000);
  if (state.range(1) == 1) {
    // The index keeps its name and changes only its column order; ANALYZE runs again because the
    // new index has no statistics yet.
    s.exec(R"(DROP INDEX "idx_task_pull"; CREATE INDEX "idx_task_pull" ON "task" )"
           R"(("action","state","paused","next_retry_time","create_id"); ANALYZE;)");
  }
  dao::ListTaskOption o;
  o.SetState(model::TaskStateNew);
  o.SetAction(model::ActionUpload);
  o.SetPaused(false);
  // Taken once, so every iteration asks for the same due rows: those with year 0001 or 2020
  // qualify, those with 2099 do not.
  o.SetNextRetryTime(model::Time::Now());
  o.SetOrderBy("create_id asc");
  o.Limit = 50;
  o.Offset = state.range(0);
  for (auto _ : state) {
    auto got = s.tasks->ListTransferTask(ctx, o);
    // A full page is expected even at offset 10,000: of every 40 filled rows, 18 are in state 0,
    // unpaused and due, which makes 45,000 of 100,000.
    if (!got || got->size() != 50) state.SkipWithError("pull failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_PullQuery)
    ->ArgNames({"offset", "altIndex"})
    ->Args({0, 0})
    ->Args({10'000, 0})
    ->Args({0, 1})
    ->Args({10'000, 1});

void BM_GetTransferTask(benchmark::State& state) {
  Store s;
  s.fill(100'000);
  int64_t n = 0;
  char id[33];
  for (auto _ : state) {
    // Formats the key as fill does, 32 hex digits plus the terminator. The ids cycle through 1 to
    // 100,000: n=1 gives 2, and n=100,000 wraps to 1.
    std::snprintf(id, sizeof id, "%032llx", static_cast<unsigned long long>(++n % 100'000 + 1));
    auto got = s.tasks->GetTransferTask(ctx, id);
    if (!got || got->CompletedPartList.size() != 2) state.SkipWithError("get failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetTransferTask);

}  // namespace

BENCHMARK_MAIN();
