/*
 * Checks which parts of a user's two transfer sides are separate and which are shared. The fixture
 * builds both sides over one option and compares their buffer pools and event queues, which must
 * differ, and their connection pool, which must be the same. Certificate handling is tested with
 * real HTTPS requests to a loopback server whose CA is unknown to the system, so a request
 * succeeds only when verification is off. Those tests are skipped when the certificates could not
 * be made.
 */
#include "datatransfer/taskmanager/base_task_manager.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/http/http.h"
#include "datatransfer/singlefiletransfer/connpool/conn_pool.h"
#include "datatransfer/singlefiletransfer/memorypool/memory_pool.h"
#include "datatransfer/taskmanager/download_task_manager.h"
#include "datatransfer/taskmanager/test_support.h"
#include "datatransfer/taskmanager/upload_task_manager.h"
#include "support/test_ca.h"
#include "support/test_server.h"

namespace datatransfer::taskmanager {
namespace {

using testing::FakeDrive;
using testing::TempDir;

// The two sides of a user's manager built over one option as the task manager builds them:
// the download side first, then the upload side.
class SidesFixture : public ::testing::Test {
 protected:
  SidesFixture() {
    option->conn = newTaskManagerConn(*option).value();
    auto d = newDownloadTaskManager(base::Context(), dir.path().string(), option, nullptr,
                                    policy::NewFileDownloadPolicy(4 * policy::MB), 2);
    EXPECT_TRUE(d);
    dtm = std::move(*d);
    // Has to be kept before the upload side is built, because that puts its own pool into the
    // option.
    downloadPool = option->memPool;
    auto u = newUploadTaskManager(
        base::Context(), dir.path().string(), option, nullptr,
        policy::NewFileUploadPolicy(option->zel, 4 * policy::MB, policy::GB), 2);
    EXPECT_TRUE(u);
    utm = std::move(*u);
  }

  // Declaration order matters: the option is built from `drive` and `clock`, and members are
  // destroyed in reverse, so the directory, drive and clock outlive the managers that use them.
  TempDir dir{"tm-sides"};
  FakeDrive drive;
  base::FakeClock clock;
  std::shared_ptr<TaskManagerOption> option = testing::SideOption(drive, clock);
  std::shared_ptr<downloadTaskManager> dtm;
  std::shared_ptr<singlefiletransfer::memorypool::MemoryPool> downloadPool;
  std::shared_ptr<uploadTaskManager> utm;
};

// Both pools must still report zero, since no transfer has yet given them a buffer size.
TEST_F(SidesFixture, EachSideHasItsOwnEmptyBufferPoolAndTheOptionHoldsTheLastOne) {
  ASSERT_TRUE(downloadPool);
  ASSERT_TRUE(option->memPool);
  EXPECT_NE(option->memPool, downloadPool) << "the upload side made a pool of its own";
  for (const auto& pool : {downloadPool, option->memPool}) {
    EXPECT_EQ(pool->BufferSize(), 0u);
    EXPECT_EQ(pool->AvailableCount(), 0u);
  }
}

// The upload queue is filled before the download queue is looked at, so finding the second one
// empty also shows that the two do not share storage. Each takes ten lists and refuses the next
// without blocking.
TEST_F(SidesFixture, EachSideHasItsOwnProgressEventQueueOfTenLists) {
  const auto& up = utm->GetProgressEventChan();
  const auto& down = dtm->GetProgressEventChan();
  ASSERT_TRUE(up && down);
  EXPECT_NE(up, down);
  for (const auto& chan : {up, down}) {
    EXPECT_EQ(chan->Size(), 0u) << "nothing sends to it";
    EXPECT_FALSE(chan->Closed());
    for (size_t i = 0; i < kEventListChanCapacity; ++i) {
      EXPECT_TRUE(chan->TrySend(FileTransferEventList(1))) << i;
    }
    EXPECT_FALSE(chan->TrySend(FileTransferEventList{})) << "an eleventh list waits";
  }
}

// An HTTPS server whose certificate comes from the throw-away test CA, which no system trust
// store holds.
class UntrustedServer {
 public:
  // Serving one request per connection makes each Get shake hands anew. A connection kept open
  // from an earlier request would not have its certificate checked again, and a changed setting
  // would go unnoticed.
  UntrustedServer()
      : server_(std::make_unique<httplib::SSLServer>(testsupport::TestPki().server_cert.c_str(),
                                                     testsupport::TestPki().server_key.c_str()),
                testsupport::TestServer::Connections::OneRequestEach) {
    server_.Serve("/x");
    server_.Start();
  }
  // The request's failure; none when it went through.
  base::Error Get(singlefiletransfer::connpool::HttpConn& conn) {
    base::http::Request req;
    req.url = server_.Url("/x", "127.0.0.1", "https");
    auto resp = conn.Do(base::Context::Background(), std::move(req));
    return resp ? base::Error() : resp.error();
  }

 private:
  testsupport::TestServer server_;
};

TEST(TaskManagerConn, BuiltWithTheOptionsCertificateSettingWhichVerifiesByDefault) {
  if (!testsupport::TestPki().ok) GTEST_SKIP() << "the openssl command could not make certificates";
  UntrustedServer server;
  TaskManagerOption option;
  ASSERT_FALSE(option.TLSInsecureSkipVerify);
  auto verifying = newTaskManagerConn(option);
  ASSERT_TRUE(verifying);
  // An error converts to true when it is set, so this expects the request to be refused.
  EXPECT_TRUE(server.Get(**verifying)) << "a certificate of an unknown CA was taken";

  option.TLSInsecureSkipVerify = true;
  // A second pool is built because this test is about the setting at construction, not a later
  // change.
  auto skipping = newTaskManagerConn(option);
  ASSERT_TRUE(skipping);
  EXPECT_FALSE(server.Get(**skipping));
}

// The first request shows that verification is on at the start. Each side then turns it off and on
// again, so the second side also begins with a verifying pool and its successful request can only
// come from its own call.
TEST_F(SidesFixture, EitherSidesCertificateSettingReachesTheSharedPool) {
  if (!testsupport::TestPki().ok) GTEST_SKIP() << "the openssl command could not make certificates";
  UntrustedServer server;
  EXPECT_TRUE(server.Get(*option->conn));
  baseTaskManager* sides[] = {utm.get(), dtm.get()};
  for (baseTaskManager* side : sides) {
    side->SetTLSInsecureSkipVerify(true);
    EXPECT_FALSE(server.Get(*option->conn));
    side->SetTLSInsecureSkipVerify(false);
    EXPECT_TRUE(server.Get(*option->conn));
  }
  EXPECT_FALSE(option->TLSInsecureSkipVerify) << "the setting goes to the pool, not the option";
}

}  // namespace
}  // namespace datatransfer::taskmanager
