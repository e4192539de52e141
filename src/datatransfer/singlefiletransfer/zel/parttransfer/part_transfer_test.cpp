#include "datatransfer/singlefiletransfer/zel/parttransfer/part_transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "datatransfer/singlefiletransfer/test_support.h"
#include "fakes/object_storage/fake_object_storage.h"
#include "support/files.h"
#include "support/hostile_server.h"

namespace datatransfer::singlefiletransfer::zel::parttransfer {
namespace {

namespace fs = std::filesystem;
using fakes::object_storage::FakeObjectStorage;
using fakes::object_storage::Fault;
using fakes::object_storage::FaultSpec;

constexpr auto randomBytes = testing_support::RandomBytes;
using testing_support::Eventually;

class PartTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = connpool::NewHttpConn(connpool::DefaultConnConfig());
    ASSERT_TRUE(c) << c.error().Text();
    conn_ = *c;
  }

  fs::path write(const std::string& name, const std::string& data) {
    return tmp_.Write(name, data);
  }
  int64_t expiresLater() const {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() +
           3600;
  }
  model::PartPtr part(int64_t number, int64_t offset, int64_t size, std::string url) {
    auto p = std::make_shared<model::TransferPart>();
    p->ActionID = "action-1";
    p->PartNumber = number;
    p->Offset = offset;
    p->Size = size;
    p->Url = std::move(url);
    return p;
  }
  // Records what the listener is told.
  ProgressListen listener() {
    return [this](const model::PartPtr&, int64_t n) {
      reported_ += n;
      ++calls_;
    };
  }

  FakeObjectStorage storage_;
  connpool::HttpConnPtr conn_;
  testsupport::TempDir tmp_;
  const fs::path& dir_ = tmp_.path();
  std::atomic<int64_t> reported_{0};
  std::atomic<int> calls_{0};
};

// ---- PUT ----

TEST_F(PartTransferTest, PutSendsTheByteRangeAndKeepsStoragesEtagAndCrc) {
  const std::string data = randomBytes(3'000'000, 1);
  fs::path file = write("src.bin", data);
  auto p = part(2, 1'048'576, 1'200'000, storage_.Presign("obj/part2", expiresLater()));
  FilePartUploader up(conn_);
  base::Error err = up.Upload(base::Context::Background(), file.string(), p, listener(),
                              {ContentLength(p->Size), EnableTrace()});
  ASSERT_FALSE(err) << err.Text();
  const std::string sent = data.substr(1'048'576, 1'200'000);
  EXPECT_EQ(storage_.Object("obj/part2"), sent);
  EXPECT_TRUE(p->Completed);
  EXPECT_EQ(p->Crc64, hash::CRC64Text(hash::CRC64(sent)));
  EXPECT_FALSE(p->Etag.empty());
  EXPECT_EQ(p->MD5, p->Etag);
  EXPECT_EQ(p->TransferredSize, 1'200'000);
  EXPECT_EQ(reported_, 1'200'000);
  auto reqs = storage_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].headers["content-length"], "1200000");
  EXPECT_EQ(reqs[0].headers.count("range"), 0u);
}

TEST_F(PartTransferTest, StorageErrorsBecomeTheirNamedErrors) {
  fs::path file = write("src.bin", "0123456789");
  struct Case {
    FaultSpec fault;
    base::Error want;      // the named error, when one is expected
    std::string wantText;  // else a text the error holds
  };
  const Case cases[] = {
      {{Fault::Status, 403, "AccessDenied", "no"}, ErrAccessDenied, ""},
      {{Fault::Status, 404, "NoSuchKey", "gone"}, ErrNoSuchKey, ""},
      {{Fault::Status, 403, "FilePartState", "state"}, ErrFilePartState, ""},
      {{Fault::Status, 404, "NoSuchUpload", "gone"}, ErrNoSuchUpload, ""},
      {{Fault::Status, 400, "RequestTimeout", "slow"}, ErrRequestTimeOut, ""},
      {{Fault::Status, 400, "InvalidArgument", "bad"}, ErrInvalidArgument, ""},
      {{Fault::Status, 403, "", ""}, ErrAccessDenied, ""},
      {{Fault::Status, 500, "Unknown", "boom"},
       {},
       "ymt: service returned zelerror: StatusCode=500, ErrorCode=Unknown, "
       "ErrorMessage=\"boom\", RequestId=req-"},
      {{Fault::Status, 503, "", ""}, {}, "StatusCode=503, ErrorCode=, ErrorMessage=\"\""},
      {{Fault::Status, 502, "BadXML", ""},
       {},
       "ymt: service returned invalid response body, status = 502 Bad Gateway, RequestId = req-"},
      {{Fault::Status, 304, "", ""},
       ErrUnexpectedResponse,
       "ymt: service returned 304,304 Not Modified"},
      {{Fault::Status, 506, "", ""}, ErrUnexpectedResponse, "ymt: service returned 506"},
      {{Fault::Status, 308, "", ""}, ErrUnexpectedResponse, ""},
  };
  FilePartUploader up(conn_);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << c.fault.status << " " << c.fault.code);
    storage_.ScriptFaults({c.fault});
    auto p = part(1, 0, 10, storage_.Presign("k", expiresLater()));
    base::Error err =
        up.Upload(base::Context::Background(), file.string(), p, nullptr, {ContentLength(10)});
    ASSERT_TRUE(err);
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << err.Text();
    }
    if (!c.wantText.empty()) {
      EXPECT_NE(err.Text().find(c.wantText), std::string::npos) << err.Text();
    }
    EXPECT_FALSE(p->Completed);
    EXPECT_EQ(err.Text().find("Signature"), std::string::npos);
  }
  // The header's request ID replaces the one in the body, and transient errors are told apart.
  storage_.ScriptFaults({{Fault::Status, 408, "Slow", "m"}});
  base::Error err = up.Upload(base::Context::Background(), file.string(),
                              part(1, 0, 10, storage_.Presign("k", expiresLater())), nullptr,
                              {ContentLength(10)});
  auto* ymt = base::As<YmtServiceError>(err);
  ASSERT_NE(ymt, nullptr) << err.Text();
  EXPECT_EQ(ymt->RequestID.rfind("req-", 0), 0u) << ymt->RequestID;
  EXPECT_EQ(ymt->HostID, "fake-host");
  EXPECT_NE(ymt->RawMessage.find("<Error>"), std::string::npos);
  EXPECT_TRUE(ymt->NeedRetry());
}

TEST_F(PartTransferTest, AnExpiredUrlIsRefused) {
  fs::path file = write("src.bin", "0123456789");
  const int64_t expires = 1'800'000'000;
  storage_.SetNow(expires + 1);
  FilePartUploader up(conn_);
  auto p = part(1, 0, 10, storage_.Presign("k", expires));
  base::Error err = up.Upload(base::Context::Background(), file.string(), p, nullptr, {});
  EXPECT_TRUE(base::Is(err, ErrAccessDenied)) << err.Text();
  EXPECT_FALSE(storage_.Object("k"));
}

TEST_F(PartTransferTest, PutFailuresOfTheWireAndOfTheStoredBytes) {
  const std::string data = randomBytes(2'000'000, 2);
  fs::path file = write("src.bin", data);
  FilePartUploader up(conn_);

  storage_.ScriptFaults({{Fault::ResetMidBody}});
  auto p = part(1, 0, 2'000'000, storage_.Presign("reset", expiresLater()));
  base::Error err =
      up.Upload(base::Context::Background(), file.string(), p, nullptr, {ContentLength(p->Size)});
  EXPECT_EQ(err, ErrNetworkFailed) << err.Text();
  EXPECT_FALSE(p->Completed);

  storage_.ScriptFaults({{Fault::WrongCrc}});
  p = part(1, 0, 2'000'000, storage_.Presign("crc", expiresLater()));
  err = up.Upload(base::Context::Background(), file.string(), p, nullptr, {ContentLength(p->Size)});
  EXPECT_TRUE(base::Is(err, ErrPartCrc64Mismatch)) << err.Text();
  EXPECT_FALSE(p->Completed);

  // A file shorter than its part is not sent short.
  p = part(1, 1'000'000, 1'500'000, storage_.Presign("short", expiresLater()));
  err = up.Upload(base::Context::Background(), file.string(), p, nullptr, {ContentLength(p->Size)});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("the file ends at 2000000"), std::string::npos) << err.Text();
  EXPECT_FALSE(p->Completed);

  // A file that cannot be opened.
  err = up.Upload(base::Context::Background(), (dir_ / "missing").string(), p, nullptr, {});
  EXPECT_TRUE(err);
}

// A storage peer that closes each connection after its reply without saying so: the next
// part PUT may meet the connection just as the close arrives. Here the peer closes it as the
// next request on it comes, which is the same meeting made certain. The part goes once more on
// a new connection: stored whole, its CRC-64 that of the range, its bytes counted once.
TEST_F(PartTransferTest, APutThatMeetsAConnectionTheStorageClosedGoesAgainOnANewOne) {
  const std::string data = randomBytes(1'500'000, 3);
  fs::path file = write("src.bin", data);
  std::mutex mu;
  std::vector<std::string> stored;  // guarded by mu: the body of each answered PUT
  testsupport::HostileServer storage;
  storage.OnAnyOtherPath([&](testsupport::HostileConn& c) {
    if (c.RequestNumber() > 1) return;  // closed at once, the request unread
    std::string body = c.ReadBody();
    const uint64_t crc = hash::CRC64(body);
    {
      std::lock_guard lock(mu);
      stored.push_back(std::move(body));
    }
    (void)c.Write(fmt::format(
        "HTTP/1.1 200 OK\r\nETag: \"e{}\"\r\nX-Ymt-Hash-Crc64ecma: {}\r\nContent-Length: 0\r\n\r\n",
        crc % 1000, crc));
    c.KeepOpen();
  });
  storage.Start();
  FilePartUploader up(conn_);
  auto first = part(1, 0, 500'000, storage.Url("/obj/1"));
  base::Error err = up.Upload(base::Context::Background(), file.string(), first, nullptr,
                              {ContentLength(first->Size)});
  ASSERT_FALSE(err) << err.Text();

  auto second = part(2, 500'000, 1'000'000, storage.Url("/obj/2"));
  err = up.Upload(base::Context::Background(), file.string(), second, listener(),
                  {ContentLength(second->Size)});
  ASSERT_FALSE(err) << err.Text();
  const std::string range = data.substr(500'000, 1'000'000);
  EXPECT_TRUE(second->Completed);
  EXPECT_EQ(second->Crc64, hash::CRC64Text(hash::CRC64(range)));
  EXPECT_EQ(second->TransferredSize, 1'000'000);
  EXPECT_EQ(reported_, 1'000'000) << "bytes sent twice are counted once";
  std::lock_guard lock(mu);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(stored[1] == range) << stored[1].size() << " bytes stored";
}

TEST_F(PartTransferTest, AStalledPutIsGivenUpOrStoppedWhileWaitingForItsReply) {
  fs::path file = write("src.bin", "0123456789");
  FilePartUploader up(conn_);

  // Low-speed limit: nothing moves while the reply is held.
  storage_.ScriptFaults({{Fault::Stall}});
  auto p = part(1, 0, 10, storage_.Presign("k", expiresLater()));
  base::Error err =
      up.Upload(base::Context::Background(), file.string(), p, nullptr,
                {ContentLength(10), LowSpeedLimit(1, std::chrono::milliseconds(200))});
  EXPECT_TRUE(base::Is(err, ErrNetworkFailed)) << err.Text();
  storage_.Release();

  // A pause while the reply is awaited stops the part.
  storage_.ScriptFaults({{Fault::Stall}});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::jthread pauser([&, cancel = cancel] {
    if (Eventually([&] { return storage_.Stalled() == 1; })) cancel();
  });
  err = up.Upload(ctx, file.string(), p, nullptr, {ContentLength(10)});
  EXPECT_EQ(err, ErrTransferStopped) << err.Text();
  storage_.Release();
}

TEST_F(PartTransferTest, AnEndedContextSendsNothing) {
  fs::path file = write("src.bin", "0123456789");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto p = part(1, 0, 10, storage_.Presign("k", expiresLater()));
  base::Error err =
      FilePartUploader(conn_).Upload(ctx, file.string(), p, listener(), {ContentLength(10)});
  EXPECT_EQ(err, ErrTransferStopped);
  EXPECT_EQ(p->Error, ErrTransferStopped);
  EXPECT_EQ(reported_, 0);
  EXPECT_GE(calls_, 1) << "the listener hears of the stop";
  EXPECT_FALSE(storage_.Object("k"));

  fs::path target = write("dst.bin", std::string(10, '\0'));
  storage_.PutObject("obj", "abcdefghij");
  auto g = part(1, 0, 10, storage_.Presign("obj", expiresLater()));
  err = FilePartDownloader(conn_).Download(ctx, target.string(), g, nullptr);
  EXPECT_EQ(err, ErrTransferStopped);
  EXPECT_EQ(testsupport::ReadFile(target), std::string(10, '\0'));
}

// ---- GET ----

TEST_F(PartTransferTest, RangedGetWritesThePartAtItsOffset) {
  const std::string data = randomBytes(1'000'000, 3);
  storage_.PutObject("obj", data);
  fs::path target = write("dst.bin", std::string(data.size(), '\0'));
  FilePartDownloader down(conn_);
  auto first = part(1, 0, 10, storage_.Presign("obj", expiresLater()));
  auto second = part(2, 10, data.size() - 10, first->Url);
  ASSERT_FALSE(down.Download(base::Context::Background(), target.string(), second, listener()));
  ASSERT_FALSE(down.Download(base::Context::Background(), target.string(), first, listener()));
  EXPECT_EQ(testsupport::ReadFile(target), data);
  EXPECT_EQ(first->Crc64, hash::CRC64Text(hash::CRC64(data.substr(0, 10))));
  EXPECT_TRUE(first->Completed && second->Completed);
  EXPECT_EQ(second->TransferredSize, static_cast<int64_t>(data.size()) - 10);
  EXPECT_EQ(reported_, static_cast<int64_t>(data.size()));
  EXPECT_FALSE(second->StartTime.IsZero());
  EXPECT_FALSE(second->EndTime.IsZero());
  auto reqs = storage_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers["range"], "bytes=10-999999");
  EXPECT_EQ(reqs[1].headers["range"], "bytes=0-9");
  EXPECT_EQ(reqs[1].headers.count("accept-encoding"), 0u) << "no compression of ranges";
}

TEST_F(PartTransferTest, AConnectionResetIsTriedOnceMoreFromThePartsOffset) {
  const std::string data = randomBytes(600'000, 4);
  storage_.PutObject("obj", data);
  fs::path target = write("dst.bin", std::string(data.size(), '\0'));
  FilePartDownloader down(conn_);

  storage_.ScriptFaults({{Fault::ResetMidBody}});
  auto p = part(1, 0, data.size(), storage_.Presign("obj", expiresLater()));
  base::Error err = down.Download(base::Context::Background(), target.string(), p, listener());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(testsupport::ReadFile(target), data);
  EXPECT_EQ(p->TransferredSize, static_cast<int64_t>(data.size()));
  EXPECT_EQ(storage_.Requests().size(), 2u);

  storage_.ScriptFaults({{Fault::ResetMidBody}, {Fault::ResetMidBody}});
  p = part(1, 0, data.size(), p->Url);
  err = down.Download(base::Context::Background(), target.string(), p, nullptr);
  EXPECT_TRUE(err);
  EXPECT_FALSE(p->Completed);
  EXPECT_EQ(storage_.Requests().size(), 4u) << "two tries, no more";
}

TEST_F(PartTransferTest, ARangeReplyThatIsNotExactlyThePartFails) {
  const std::string data = randomBytes(300'000, 5);
  storage_.PutObject("obj", data);
  fs::path target = write("dst.bin", std::string(data.size(), '\0'));
  FilePartDownloader down(conn_);
  const std::string url = storage_.Presign("obj", expiresLater());
  struct Case {
    const char* name;
    FaultSpec fault;
    int64_t offset, size;
    base::Error want;  // empty: success
  };
  const Case cases[] = {
      {"truncated body", {Fault::TruncatedBody}, 1000, 100'000, {}},
      {"content range off by one",
       {Fault::WrongContentRange},
       1000,
       100'000,
       ErrUnexpectedResponse},
      {"whole object for a range", {Fault::IgnoreRange}, 1000, 100'000, ErrUnexpectedResponse},
      {"whole object for a first range", {Fault::IgnoreRange}, 0, 100'000, ErrUnexpectedResponse},
      {"whole object that is the part", {Fault::IgnoreRange}, 0, 300'000, base::Error()},
      {"no such key", {Fault::Status, 404, "NoSuchKey", "x"}, 0, 10, ErrNoSuchKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage_.ScriptFaults({c.fault});
    auto p = part(1, c.offset, c.size, url);
    base::Error err = down.Download(base::Context::Background(), target.string(), p, nullptr);
    if (std::string_view(c.name) == "whole object that is the part") {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_TRUE(p->Completed);
      continue;
    }
    ASSERT_TRUE(err);
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << err.Text();
    }
    EXPECT_FALSE(p->Completed);
  }
}

// The bytes of a reply are taken as they come, block by block; whatever the reply does, a part
// never writes past its own end into the next part's bytes, and a stop ends it where it is.
TEST_F(PartTransferTest, APartWritesNothingBeyondItsEnd) {
  constexpr int64_t kPart = 600'000;  // more than one block
  const std::string body = randomBytes(kPart + 100'000, 6);
  testsupport::HostileServer server;
  server.OnAnyOtherPath([&](testsupport::HostileConn& c) {
    // A whole-file reply without a length: the byte count decides where the part ends.
    (void)(c.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n") && c.Write(body));
  });
  server.Start();
  struct Case {
    const char* name;
    int64_t size;  // of the part at offset 0
    bool stop;     // the context ends once the first bytes came
    base::Error want;
  };
  const Case cases[] = {
      {"a reply longer than the part", kPart, false, ErrPartSizeMismatch},
      {"a reply shorter than the part", static_cast<int64_t>(body.size()) + 1, false,
       ErrPartSizeMismatch},
      {"a stop while the reply comes", kPart, true, ErrTransferStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before(static_cast<size_t>(c.size) + 200'000, 'x');
    fs::path target = write("dst.bin", before);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    auto p = part(1, 0, c.size, server.Url("/obj"));
    base::Error err = FilePartDownloader(conn_).Download(
        ctx, target.string(), p, [&, cancel = cancel](const model::PartPtr&, int64_t) {
          if (c.stop) cancel();
        });
    EXPECT_TRUE(base::Is(err, c.want)) << err.Text();
    EXPECT_FALSE(p->Completed);
    const std::string after = testsupport::ReadFile(target);
    ASSERT_EQ(after.size(), before.size());
    size_t past = 0, foreign = 0;
    for (size_t i = 0; i < after.size(); ++i) {
      if (i >= static_cast<size_t>(c.size)) {
        past += after[i] != before[i];
      } else {
        foreign += after[i] != before[i] && after[i] != body[i];
      }
    }
    EXPECT_EQ(past, 0u) << "bytes past the part were written";
    EXPECT_EQ(foreign, 0u) << "bytes that are not the reply's were written";
  }
}

TEST_F(PartTransferTest, ADownloadNeverCreatesItsFile) {
  storage_.PutObject("obj", "abcdefghij");
  auto p = part(1, 0, 10, storage_.Presign("obj", expiresLater()));
  base::Error err = FilePartDownloader(conn_).Download(base::Context::Background(),
                                                       (dir_ / "missing").string(), p, nullptr);
  EXPECT_TRUE(err);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(PartTransferTest, AStalledGetIsGivenUp) {
  storage_.PutObject("obj", "abcdefghij");
  fs::path target = write("dst.bin", std::string(10, '\0'));
  storage_.ScriptFaults({{Fault::Stall}});
  auto p = part(1, 0, 10, storage_.Presign("obj", expiresLater()));
  base::Error err =
      FilePartDownloader(conn_).Download(base::Context::Background(), target.string(), p, nullptr,
                                         {LowSpeedLimit(1, std::chrono::milliseconds(200))});
  EXPECT_TRUE(base::Is(err, ErrNetworkFailed)) << err.Text();
  storage_.Release();
}

// ---- the low-speed rule ----

// A storage that moves the first `slow` bytes of a part at `rate` bytes a second and the rest
// at once; a peer that stops moving gives up at its next write or read.
class DripStorage {
 public:
  DripStorage(std::string data, int64_t slow, int64_t rate) : data_(std::move(data)) {
    server_.OnAnyOtherPath([this, slow, rate](testsupport::HostileConn& c) {
      const int64_t size = static_cast<int64_t>(data_.size());
      if (uploads_) {
        // What came with the head is in this side's buffer at once, as in any server's.
        const int64_t early = c.Early();
        if (c.ReadAt(early, 0) && c.ReadAt(slow, rate) && c.ReadAt(size - early - slow, 0)) {
          (void)c.Write("HTTP/1.1 200 OK\r\nETag: \"e1\"\r\nContent-Length: 0\r\n\r\n");
        }
        return;
      }
      (void)(c.Write(fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-{}/{}\r\n"
                                 "Content-Length: {}\r\n\r\n",
                                 size - 1, size, size)) &&
             c.WriteAt(std::string_view(data_).substr(0, slow), rate) &&
             c.Write(std::string_view(data_).substr(slow)));
    });
  }
  // Takes PUTs instead of answering GETs, off the network only as fast as it reads them.
  void TakeUploads() {
    uploads_ = true;
    server_.SmallReceiveBuffer();
  }
  void Start() { server_.Start(); }
  std::string Url() const { return server_.Url("/obj"); }

 private:
  std::string data_;
  bool uploads_ = false;
  testsupport::HostileServer server_;
};

// A link that moves a part's first bytes at a drip, and the low-speed rule that watches it.
struct DripCase {
  const char* name;
  int64_t rate;  // bytes a second while the first `slow` bytes move
  int64_t slow;
  std::chrono::milliseconds window;
  bool kept;
};
constexpr int64_t kDripLimit = 64;

// Moves a 64 KiB part over a drip; a kept part arrives whole, a given-up one fails as a
// network failure. Gives the error.
base::Error dripPart(const connpool::HttpConnPtr& conn, const DripCase& c, bool upload,
                     testsupport::TempDir& tmp) {
  const std::string data = randomBytes(64 * 1024, 7);
  DripStorage storage(data, c.slow, c.rate);
  if (upload) storage.TakeUploads();
  storage.Start();
  auto p = std::make_shared<model::TransferPart>();
  p->PartNumber = 1;
  p->Size = static_cast<int64_t>(data.size());
  p->Url = storage.Url();
  Options opts = {LowSpeedLimit(kDripLimit, c.window)};
  base::Error err;
  const std::string target = tmp.Write("dst.bin", std::string(data.size(), '\0'));
  if (upload) {
    opts.push_back(ContentLength(p->Size));
    err = FilePartUploader(conn).Upload(base::Context::Background(), tmp.Write("src.bin", data), p,
                                        nullptr, opts);
  } else {
    err = FilePartDownloader(conn).Download(base::Context::Background(), target, p, nullptr, opts);
  }
  if (c.kept) {
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(p->Completed);
    if (!upload) {
      EXPECT_TRUE(testsupport::ReadFile(target) == data) << "the part as sent";
    }
  } else {
    EXPECT_TRUE(base::Is(err, ErrNetworkFailed)) << err.Text();
  }
  return err;
}

// Bytes count as they arrive, not when a 512 KiB block has filled: a link that drips above the
// limit keeps its part through windows, one below it is given up, saying how little moved. The
// peer writes every thirty-second of a second; the window is long beside that, so that a
// thread of either side that runs late on a loaded machine is not taken for a slow link.
TEST_F(PartTransferTest, TheLowSpeedRuleCountsDownloadedBytesAsTheyArrive) {
  const DripCase cases[] = {
      {"1 KiB/s for 2.5 windows", 1024, 2560, std::chrono::milliseconds(1000), true},
      {"10 B/s", 10, 1024, std::chrono::milliseconds(1000), false},
  };
  for (const DripCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = dripPart(conn_, c, /*upload=*/false, tmp_);
    if (!c.kept) {
      EXPECT_NE(err.Text().find("bytes moved in the last 1000 ms, fewer than 64"),
                std::string::npos)
          << err.Text();
    }
  }
}

// Request bytes count once the peer has taken them, not when they enter this side's socket
// buffer (which takes the whole part at once): a peer that reads at 4 KiB/s keeps the part,
// one that reads at 10 B/s has it given up. The peer's system takes a slow reader's bytes in
// steps of about 576 bytes, every seventh of a second at 4 KiB/s: well inside the window, also
// when the peer's thread runs late on a loaded machine.
TEST_F(PartTransferTest, TheLowSpeedRuleCountsUploadedBytesAsThePeerTakesThem) {
  const DripCase cases[] = {
      {"4 KiB/s for 2.5 windows", 4096, 10240, std::chrono::milliseconds(1000), true},
      {"10 B/s", 10, 1024, std::chrono::milliseconds(1000), false},
  };
  for (const DripCase& c : cases) {
    SCOPED_TRACE(c.name);
    (void)dripPart(conn_, c, /*upload=*/true, tmp_);
  }
}

// A part that stalls after its first half is given up by the low-speed rule while its reply
// hangs, not only when the transfer would end: the many bytes that came first do not hold it up.
// When within the window the rule gives up is shown on a clock the test moves (stall_guard_test);
// here the real clock runs, and the deadline is only a guard against never giving up at all.
TEST_F(PartTransferTest, APartThatStallsAfterItsFirstHalfIsGivenUpByTheLowSpeedRule) {
  constexpr auto kWindow = std::chrono::milliseconds(400);
  const std::string data = randomBytes(1024 * 1024, 8);
  testsupport::HostileServer server;
  server.OnAnyOtherPath([&](testsupport::HostileConn& c) {
    if (!c.Write(fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-{}/{}\r\n"
                             "Content-Length: {}\r\n\r\n",
                             data.size() - 1, data.size(), data.size())) ||
        !c.Write(std::string_view(data).substr(0, 600 * 1024))) {
      return;
    }
    c.Stall();
  });
  server.Start();
  fs::path target = write("dst.bin", std::string(data.size(), '\0'));
  auto p = part(1, 0, static_cast<int64_t>(data.size()), server.Url("/obj"));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kWindow * 75);
  base::Error err = FilePartDownloader(conn_).Download(ctx, target.string(), p, nullptr,
                                                       {LowSpeedLimit(64, kWindow)});
  cancel();
  EXPECT_TRUE(base::Is(err, ErrNetworkFailed)) << err.Text();
  EXPECT_NE(err.Text().find("bytes moved in the last 400 ms, fewer than 64"), std::string::npos)
      << err.Text();
}

TEST_F(PartTransferTest, AtThePoolsConnectionLimitARequestWaitsForAFreeConnection) {
  connpool::ConnConfig config = connpool::DefaultConnConfig();
  config.MaxConnsPerHost = 1;
  auto limited = connpool::NewHttpConn(config);
  ASSERT_TRUE(limited);
  storage_.PutObject("obj", "abcdefghij");
  const std::string url = storage_.Presign("obj", expiresLater());
  HttpDownloader down(*limited);

  storage_.ScriptFaults({{Fault::Stall}});
  std::jthread holder([&] { (void)down.Download(base::Context::Background(), url); });
  ASSERT_TRUE(Eventually([&] { return storage_.Stalled() == 1; }));
  // The one connection is held: a second request cannot get one before its deadline, though
  // the storage would answer it at once.
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto waited = down.Download(ctx, url);
  EXPECT_FALSE(waited);
  EXPECT_EQ(storage_.Requests().size(), 1u);
  storage_.Release();
  holder.join();
  auto freed = down.Download(base::Context::Background(), url, {Range(0, 9)});
  ASSERT_TRUE(freed) << freed.error().Text();
  EXPECT_EQ(*(*freed)->ReadAll(), "abcdefghij");
}

TEST(YmtServiceError, TextNamesTheEndpointWhenThereIsOne) {
  YmtServiceError e;
  e.StatusCode = 500;
  e.Code = "C";
  e.Message = "M";
  e.RequestID = "R";
  EXPECT_EQ(e.Text(),
            "ymt: service returned zelerror: StatusCode=500, ErrorCode=C, ErrorMessage=\"M\", "
            "RequestId=R");
  e.Endpoint = "E";
  EXPECT_EQ(e.Text(),
            "ymt: service returned zelerror: StatusCode=500, ErrorCode=C, ErrorMessage=\"M\", "
            "RequestId=R, Endpoint=E");
  EXPECT_FALSE(e.NeedRetry());
  e.StatusCode = 400;
  e.Code = "RequestTimeTooSkewed";
  EXPECT_TRUE(e.NeedRetry());
  EXPECT_FALSE(serviceErrFromXML("<Other><Code>x</Code></Other>", 400, "r"));
  auto ok = serviceErrFromXML("<Error><Code>c</Code><Extra/></Error>", 400, "");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Code, "c");
  EXPECT_EQ(ok->RequestID, "");
}

}  // namespace
}  // namespace datatransfer::singlefiletransfer::zel::parttransfer
