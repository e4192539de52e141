// The control API's threads are bounded: a client that opens streams without end gets the
// ones beyond the bound refused, while the engine's own work goes on, and the threads come
// back when the streams end. The real controllers over real task managers, on a real server.
#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>

#include "engine/gprccontroller/event_stream_controller.h"
#include "engine/gprccontroller/history_controller.h"
#include "engine/gprccontroller/test_env.h"
#include "engine/proto/configuration.grpc.pb.h"
#include "engine/proto/event_stream.grpc.pb.h"
#include "engine/proto/transfer_task.grpc.pb.h"
#include "engine/server/server.h"
#include "fakes/drive_model/drive_model.h"
#include "support/wait.h"

namespace engine::server {
namespace {

using namespace std::chrono_literals;

size_t threadCount() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

// The real progress streams, counted while they run.
class countedProgress : public gprccontroller::EventStreamController {
 public:
  base::Error TaskProgress(const ::proto::TaskProgressRequest& req,
                           proto::NotifyService_TaskProgressServer& stream) override {
    ++running;
    const base::Error err = EventStreamController::TaskProgress(req, stream);
    --running;
    return err;
  }
  std::atomic<int> running{0};
};

template <typename Req>
Req of(const std::string& user) {
  Req req;
  req.set_domainid("dom");
  req.set_userid(user);
  return req;
}

std::unique_ptr<grpc::ClientContext> within(std::chrono::seconds limit) {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + limit);
  return c;
}

TEST(ThreadBound, StreamsBeyondTheBoundAreRefusedWhileAnotherUsersUploadCompletes) {
  constexpr int kBound = 8;
  constexpr int kStreams = 3 * kBound;
  auto& env = gprccontroller::test::Env::Get();
  // The mover's drive service: its upload waits in its last call until the streams are in
  // (or until the test ends, which breaks the promise).
  fakes::drive_service::FakeDriveService drive;
  fakes::drive_model::DriveModel model{drive};
  std::atomic<bool> completing{false};
  std::promise<void> release;
  drive.SetResponder([&model, &completing, released = release.get_future().share()](
                         const fakes::drive_service::RecordedRequest& r) {
    if (r.path == "/v2/file/complete") {
      completing = true;
      released.wait_for(60s);
    }
    return model.Handle(r);
  });
  const std::string watcher = env.User("watcher");
  const std::string mover = env.User("mover", drive.host());

  Controllers controllers = registerGrpcController();
  auto progress = std::make_shared<countedProgress>();
  controllers.notify = progress;
  ServerOptions options;
  options.maxThreads = kBound;
  auto server = GrpcServer::Start("127.0.0.1:0", controllers, DefaultUnaryChain(),
                                  DefaultStreamChain(), options);
  ASSERT_TRUE(server) << server.error().Text();
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string((*server)->Port()),
                                     grpc::InsecureChannelCredentials());
  auto tasks = ::proto::TransferTaskService::NewStub(channel);
  auto config = ::proto::ConfigurationService::NewStub(channel);
  auto notify = ::proto::NotifyService::NewStub(channel);

  const std::string path = (env.root / "mover.bin").string();
  std::ofstream(path) << std::string(1000, 'm');
  auto upload = of<::proto::CreateUploadTransferTaskRequest>(mover);
  auto* item = upload.add_tasklist();
  item->set_localabspath(path);
  item->set_clouddriveid("1");
  item->set_cloudparentfileid("root");
  ::proto::CreateUploadTransferTaskResponse created;
  ASSERT_TRUE(tasks->CreateUploadTransferTask(within(20s).get(), upload, &created).ok());
  ASSERT_EQ(created.tasklist(0).error(), "");
  ASSERT_TRUE(testsupport::Eventually([&] { return completing.load(); }));

  // The watcher's task manager, made by its first stream, is there before the threads are
  // counted.
  {
    auto ctx = within(20s);
    auto first = notify->TaskProgress(ctx.get(), of<::proto::TaskProgressRequest>(watcher));
    ASSERT_TRUE(testsupport::Eventually([&] { return progress->running == 1; }));
    ctx->TryCancel();
    (void)first->Finish();
    ASSERT_TRUE(testsupport::Eventually([&] { return progress->running == 0; }));
  }
  const size_t before = threadCount();

  // The watcher opens streams at once, past the bound: those that get a thread hold it for as
  // long as they stay open, the rest are refused at once.
  struct Stream {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientAsyncReader<::proto::TaskProgressResponse>> reader;
    grpc::Status status;
    bool finished = false;
  };
  grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    auto s = std::make_unique<Stream>();
    s->reader =
        notify->PrepareAsyncTaskProgress(&s->ctx, of<::proto::TaskProgressRequest>(watcher), &cq);
    s->reader->StartCall(nullptr);  // a start tag: nullptr
    s->reader->Finish(&s->status, s.get());
    streams.push_back(std::move(s));
  }
  int finished = 0;
  // Waits until `done` holds, taking the finished streams off the queue; false at the deadline.
  auto drainUntil = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::system_clock::now() + 30s;
    while (!done()) {
      void* tag = nullptr;
      bool ok = false;
      const auto next = cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + 20ms);
      if (next == grpc::CompletionQueue::GOT_EVENT && tag != nullptr) {
        static_cast<Stream*>(tag)->finished = true;
        ++finished;
      }
      if (std::chrono::system_clock::now() > deadline) return false;
    }
    return true;
  };
  ASSERT_TRUE(drainUntil([&] { return progress->running + finished == kStreams; }))
      << progress->running << " running, " << finished << " refused";
  const int running = progress->running;
  EXPECT_LE(running, kBound);
  EXPECT_GE(finished, kStreams - kBound);
  for (const auto& s : streams) {
    if (s->finished) {
      EXPECT_EQ(s->status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    }
  }
  // A progress stream holds its call's thread and, for its subscription, one thread on each
  // direction's event bus: however many are opened, the threads are those of the bound.
  EXPECT_LE(threadCount(), before + 3 * kBound);
  // A unary call finds no thread either.
  ::proto::GetConfigResponse got;
  EXPECT_EQ(
      config->GetConfig(within(20s).get(), of<::proto::GetConfigRequest>(mover), &got).error_code(),
      grpc::StatusCode::RESOURCE_EXHAUSTED);

  // Meanwhile the engine's own work goes on: the mover's upload completes, in the cloud and in
  // the history, while the streams keep their threads.
  release.set_value();
  ASSERT_TRUE(testsupport::Eventually([&] { return model.Completed().count("mover.bin") == 1; }));
  gprccontroller::HistoryController history;
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto listed = history.ListHistory(base::Context(), of<::proto::ListHistoryRequest>(mover));
    return listed && listed->historylist_size() == 1;
  }));
  EXPECT_EQ(progress->running, running);

  // The streams end: the threads they took are given back, and calls are served again.
  for (auto& s : streams) s->ctx.TryCancel();
  ASSERT_TRUE(drainUntil([&] { return finished == kStreams; }));
  ASSERT_TRUE(testsupport::Eventually([&] { return progress->running == 0; }));
  EXPECT_TRUE(testsupport::Eventually([&] { return threadCount() <= before; }))
      << threadCount() << " threads, " << before << " before the streams";
  EXPECT_TRUE(
      config->GetConfig(within(20s).get(), of<::proto::GetConfigRequest>(mover), &got).ok());
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
}

}  // namespace
}  // namespace engine::server
