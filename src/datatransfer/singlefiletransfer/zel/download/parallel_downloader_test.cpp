#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "base/text/text.h"
#include "datatransfer/singlefiletransfer/hash/crc64.h"
#include "datatransfer/singlefiletransfer/hash/sha1.h"
#include "datatransfer/singlefiletransfer/zel/download/downloader.h"
#include "datatransfer/singlefiletransfer/zel/download/local_file.h"
#include "datatransfer/singlefiletransfer/zel/parttransfer/errors.h"
#include "datatransfer/singlefiletransfer/zel/parttransfer/part_file.h"
#include "fakes/object_storage/fake_object_storage.h"
#include "support/scoped.h"
#include "transfer_support/transfer_support.h"

namespace datatransfer::singlefiletransfer::zel::download {
namespace {

using fakes::drive_service::RecordedRequest;
using fakes::drive_service::Reply;
using namespace ::datatransfer::singlefiletransfer::zel::testing;

uint64_t crcOf(const std::string& bytes) {
  hash::Crc64 c;
  c.Update(bytes.data(), bytes.size());
  return c.Sum64();
}

// The drive service's download URLs and the storage behind them, on the one fake: ranged GETs
// of one object, with bytes served wrong or errors where a test asks for them.
class Storage {
 public:
  explicit Storage(ServiceEnv& env) : env_(env) {
    env.fake.SetResponder([this](const RecordedRequest& r) { return handle(r); });
  }
  ~Storage() { env_.fake.SetResponder({}); }

  std::mutex mu;  // guards everything below
  std::string object;
  std::map<size_t, char> corrupt;  // bytes served wrong, by offset
  int64_t expiresIn = 3600;        // seconds from now of each URL given out
  int urlCalls = 0;
  int gets = 0;
  std::set<size_t> failingOffsets;  // GETs of ranges starting here get a storage error
  bool refuseUrl = false;
  std::function<void()> onUrl;  // runs in each URL call, before it is answered
  // When set, URLs expire by this clock, a GET with an expired URL is refused as storage
  // refuses it, and every GET takes `perGet` of its time.
  base::FakeClock* clock = nullptr;
  std::chrono::seconds perGet{0};
  int expiredGets = 0;

 private:
  std::optional<Reply> handle(const RecordedRequest& r) {
    std::lock_guard lock(mu);
    if (r.path == "/v2/file/get_download_url" || r.path == "/v2/hosting/file/get_download_url") {
      if (refuseUrl) return Reply{404, {}, R"({"code":"NotFound","message":"no such file"})"};
      ++urlCalls;
      if (onUrl) onUrl();
      const auto expires =
          std::chrono::duration_cast<std::chrono::seconds>(
              (clock ? clock->Now() : std::chrono::system_clock::now()).time_since_epoch())
              .count() +
          expiresIn;
      return Reply{200,
                   {},
                   fmt::format(R"({{"url":"http://{}/obj?x-ymt-expires={}&Signature=secret"}})",
                               env_.fake.host(), expires)};
    }
    if (r.method == "GET" && r.path == "/obj") {
      ++gets;
      if (clock) {
        const size_t at = r.target.find("x-ymt-expires=");
        const int64_t expires = std::stoll(r.target.substr(at + 14));
        const bool expired =
            clock->Now() >= std::chrono::system_clock::time_point(std::chrono::seconds(expires));
        clock->Advance(perGet);
        if (expired) {
          ++expiredGets;
          return Reply{403,
                       {},
                       "<Error><Code>AccessDenied</Code><Message>Request has expired</Message>"
                       "</Error>",
                       "application/xml"};
        }
      }
      const std::string range = r.Header("range").value_or("bytes=0-");
      if (failingOffsets.count(std::stoul(range.substr(6)))) {
        return Reply{500, {}, "<Error><Code>InternalError</Code></Error>", "application/xml"};
      }
      std::string served = object;
      for (auto [off, c] : corrupt) served[off] = c;
      // Given the whole object with 206, the fake's server cuts the asked range out of it and
      // writes its Content-Range.
      return Reply{206, {}, served, "application/octet-stream"};
    }
    return std::nullopt;
  }
  ServiceEnv& env_;
};

class DownloaderTest : public ::testing::Test {
 protected:
  DownloaderTest() {
    downloader = NewFileParallelDownloader(env.pool, env.zel, env.conn, hooks.Download());
  }

  model::TransferTask task(const std::string& bytes, int64_t partSize, const std::string& name) {
    storage.object = bytes;
    model::TransferTask t;
    t.TaskID = "t1";
    t.LocalPath = dir.File(name);
    t.Size = static_cast<int64_t>(bytes.size());
    t.CloudDriveID = "1";
    t.CloudFileID = std::string(40, 'f');
    t.ActionID = "a1";
    t.ToDoPartList = PlanParts(t.Size, partSize, t.ActionID);
    t.PartCount = static_cast<int64_t>(t.ToDoPartList.size());
    t.PartSize = partSize;
    t.RoutineCount = 4;
    t.CloudCrc64 = std::to_string(crcOf(bytes));
    return t;
  }

  base::Error run(model::TransferTask& t, const base::Context& ctx = base::Context()) {
    return downloader->Download(ctx, t);
  }

  // Marks the first `parts` parts to do as completed by an earlier run (with the CRC-64 of their
  // range of `bytes`), as the plan of a resumed task lists them.
  static void completedEarlier(model::TransferTask& t, const std::string& bytes, int parts) {
    for (int i = 0; i < parts; ++i) {
      model::PartPtr p = t.ToDoPartList.front();
      p->Crc64 = std::to_string(
          crcOf(bytes.substr(static_cast<size_t>(p->Offset), static_cast<size_t>(p->Size))));
      p->Completed = true;
      t.CompletedPartList.push_back(p);
      t.ToDoPartList.erase(t.ToDoPartList.begin());
    }
  }

  // What a later attempt is planned from: the parts `before` stored, and the ones still to do.
  model::TransferTask plannedAgain(const model::TransferTask& before) {
    const std::string bytes = storage.object;
    model::TransferTask again = task(bytes, before.PartSize, "");
    again.LocalPath = before.LocalPath;
    again.ToDoPartList.clear();
    std::set<int64_t> done;
    for (const auto& p : before.CompletedPartList) {
      again.CompletedPartList.push_back(std::make_shared<model::TransferPart>(*p));
      done.insert(p->PartNumber);
    }
    for (const auto& p : PlanParts(again.Size, before.PartSize, again.ActionID)) {
      if (!done.count(p->PartNumber)) again.ToDoPartList.push_back(p);
    }
    return again;
  }

  ServiceEnv env;
  Storage storage{env};
  HookLog hooks;
  ScratchDir dir;
  std::shared_ptr<FileParallelDownloader> downloader;
};

TEST_F(DownloaderTest, PartsInParallelIntoTheTemporaryFileThenIntoPlace) {
  const std::string bytes = PatternBytes(10 * 1000 + 7, 3);
  model::TransferTask t = task(bytes, 1000, "a.bin");
  const std::string temp = t.GetDownloadTempPath();
  EXPECT_EQ(temp, t.LocalPath + ".t1.download");
  ASSERT_EQ(run(t).Text(), "");
  EXPECT_EQ(ReadFile(dir.File("a.bin")), bytes);
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_EQ(t.LocalCrc64, t.CloudCrc64);
  EXPECT_EQ(storage.gets, 11);
  EXPECT_EQ(storage.urlCalls, 1);
  std::vector<std::string> ev = hooks.Events();
  ASSERT_EQ(ev.size(), 14u);
  EXPECT_EQ(ev[0], "Begin");
  EXPECT_EQ(ev[1], "Created");
  EXPECT_EQ(ev.back(), "Complete");
  EXPECT_EQ(hooks.Count("Part:"), 11u);
  ASSERT_EQ(t.CompletedPartList.size(), 11u);
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(t.CompletedPartList[i]->PartNumber, int64_t(i) + 1);
  EXPECT_EQ(t.TransferredSize.Load(), t.Size);
}

// A part whose bytes are wrong fails the check before the rename: the user's file keeps its
// content and the next run starts from nothing.
TEST_F(DownloaderTest, CorruptPartNeverReachesTheTarget) {
  const std::string bytes = PatternBytes(4 * 1000, 4);
  model::TransferTask t = task(bytes, 1000, "keep.bin");
  WriteFile(t.LocalPath, "the user's own file");
  storage.corrupt[1500] = static_cast<char>(bytes[1500] ^ 0x40);
  EXPECT_EQ(run(t), ErrCRCNotMatch);
  EXPECT_EQ(ReadFile(t.LocalPath), "the user's own file");
  EXPECT_FALSE(std::filesystem::exists(t.GetDownloadTempPath()));
  EXPECT_TRUE(t.CompletedPartList.empty());
  EXPECT_EQ(t.Error, ErrCRCNotMatch);
  EXPECT_EQ(hooks.Events().back(), "Canceled:ErrCRCNotMatch");
}

// An empty download is held to what the cloud says of the content like any other: a cloud that
// reports 0 bytes for a file with content leaves no empty file marked done. The content hash
// comes as the task's CloudSha1 (a file task) or LocalSha1 (a child of a folder listing); the
// hosting service's content hash is not said to be a SHA-1 and only its CRC-64 is held to.
TEST_F(DownloaderTest, AnEmptyDownloadIsCheckedAgainstTheCloudsHashes) {
  const std::string emptySha1 = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
  hash::Sha1 content;
  content.Update("content");
  struct Case {
    std::string name, crc64, cloudSha1, listedSha1;
    base::Error want;
    int64_t domainMode = model::DomainModeStandard;
  };
  const Case cases[] = {
      {"crc of nothing", "0", "", "", {}},
      {"no hashes", "", "", "", {}},
      {"sha1 of nothing in lower case", "", base::text::ToLower(emptySha1), "", {}},
      {"listed sha1 of nothing", "0", "", emptySha1, {}},
      {"crc of content", std::to_string(crcOf("content")), "", "", ErrCRCNotMatch},
      {"sha1 of content", "0", content.HexSum(), "", ErrContentHashNotMatch},
      {"listed sha1 of content", "", "", content.HexSum(), ErrContentHashNotMatch},
      {"hosting hash", "0", "d41d8cd98f00b204e9800998ecf8427e", "", {}, model::DomainModeHosting},
      {"hosting crc of content", std::to_string(crcOf("content")), "", "", ErrCRCNotMatch,
       model::DomainModeHosting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks.Reset();
    model::TransferTask t = task("", 4, "empty.bin");
    t.CloudCrc64 = c.crc64;
    t.CloudSha1 = c.cloudSha1;
    t.LocalSha1 = c.listedSha1;
    t.DomainMode = c.domainMode;
    EXPECT_EQ(run(t), c.want);
    EXPECT_FALSE(std::filesystem::exists(t.GetDownloadTempPath()));
    if (c.want) {
      EXPECT_FALSE(std::filesystem::exists(t.LocalPath));
      EXPECT_EQ(hooks.Events().back(), "Canceled:" + c.want.Text());
    } else {
      EXPECT_EQ(ReadFile(t.LocalPath), "");
      EXPECT_EQ(hooks.Events().back(), "Complete");
      std::filesystem::remove(t.LocalPath);
    }
  }
}

TEST_F(DownloaderTest, AutomaticRenaming) {
  struct {
    std::string name;
    std::vector<std::string> present;
    std::string mode;
    std::string landsAt;
    int64_t size;
  } cases[] = {
      {"a.txt", {"a.txt", "a(1).txt"}, "auto_rename", "a(2).txt", 10},
      {"notes", {"notes"}, "auto_rename", "notes(1)", 10},
      {"b.txt", {}, "auto_rename", "b.txt", 10},
      {"c.txt", {"c.txt"}, "overwrite", "c.txt", 10},
      {"d.tar.gz", {"d.tar.gz"}, "auto_rename", "d.tar(1).gz", 10},
      {"empty.txt", {"empty.txt"}, "auto_rename", "empty(1).txt", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& p : c.present) WriteFile(dir.File(p), "old");
    const std::string bytes = PatternBytes(static_cast<size_t>(c.size), 5);
    model::TransferTask t = task(bytes, 4, c.name);
    t.CheckNameMode = c.mode;
    ASSERT_EQ(run(t).Text(), "");
    EXPECT_EQ(t.LocalPath, dir.File(c.landsAt));
    EXPECT_EQ(ReadFile(dir.File(c.landsAt)), bytes);
    for (const auto& p : c.present) {
      if (p != c.landsAt) {
        EXPECT_EQ(ReadFile(dir.File(p)), "old");
      }
    }
  }
}

TEST_F(DownloaderTest, ResumeFetchesOnlyWhatTheTemporaryFileDoesNotHold) {
  const std::string bytes = PatternBytes(5 * 1000, 6);
  struct {
    std::string name;
    std::string tempContent;  // what an earlier run left
    bool tempExists;
    int wantGets;
  } cases[] = {
      {"first two parts on disk", bytes.substr(0, 2000), true, 3},
      {"temporary file gone", "", false, 5},
      {"temporary file cut short", bytes.substr(0, 1500), true, 4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage.gets = 0;
    model::TransferTask t = task(bytes, 1000, "r.bin");
    if (c.tempExists) WriteFile(t.GetDownloadTempPath(), c.tempContent);
    completedEarlier(t, bytes, 2);
    ASSERT_EQ(run(t).Text(), "");
    EXPECT_EQ(storage.gets, c.wantGets);
    EXPECT_EQ(ReadFile(t.LocalPath), bytes);
  }
}

TEST_F(DownloaderTest, NothingLeftToFetchGoesStraightToCheckAndRename) {
  const std::string bytes = PatternBytes(3000, 7);
  model::TransferTask t = task(bytes, 1000, "done.bin");
  WriteFile(t.GetDownloadTempPath(), bytes);
  for (const model::PartPtr& p : t.ToDoPartList) {
    p->Crc64 = std::to_string(crcOf(bytes.substr(static_cast<size_t>(p->Offset), 1000)));
    t.CompletedPartList.push_back(p);
  }
  t.ToDoPartList.clear();
  ASSERT_EQ(run(t).Text(), "");
  EXPECT_EQ(storage.gets, 0);
  EXPECT_EQ(ReadFile(t.LocalPath), bytes);
}

TEST_F(DownloaderTest, PausedOrCompletedAtTheStart) {
  model::TransferTask paused = task("abc", 1, "p.bin");
  paused.Paused = 1;
  EXPECT_EQ(run(paused), ErrDownloadStop);
  model::TransferTask done = task("abc", 1, "p.bin");
  done.State = model::TaskStaCompleted;
  EXPECT_EQ(run(done).Text(), "");
  EXPECT_EQ(hooks.Events(), (std::vector<std::string>{"Canceled", "Complete"}));
  EXPECT_EQ(env.fake.RequestCount(), 0u);
}

// Stopping while parts are in flight keeps the temporary file for the next run; every part
// thread has ended when Download returns, so no hook runs afterwards.
TEST_F(DownloaderTest, PauseMidFlight) {
  const std::string bytes = PatternBytes(20 * 1000, 8);
  model::TransferTask t = task(bytes, 1000, "m.bin");
  t.RoutineCount = 2;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  hooks.onPart = [&](const model::PartPtr& p) {
    if (p->PartNumber == 2) cancel();
  };
  const base::Error err = run(t, ctx);
  hooks.onPart = nullptr;
  ASSERT_TRUE(err);
  const size_t partsAtReturn = hooks.Count("Part:");
  EXPECT_TRUE(std::filesystem::exists(t.GetDownloadTempPath()));
  EXPECT_FALSE(std::filesystem::exists(t.LocalPath));
  EXPECT_LT(t.CompletedPartList.size(), 20u);
  EXPECT_EQ(partsAtReturn, t.CompletedPartList.size());
  EXPECT_GE(hooks.Count("Canceled"), 1u);
  EXPECT_EQ(hooks.Count("Complete"), 0u);
  // A later run picks up where this one stopped.
  t.ToDoPartList.clear();
  std::set<int64_t> done;
  for (const auto& p : t.CompletedPartList) done.insert(p->PartNumber);
  for (const auto& p : PlanParts(t.Size, 1000, t.ActionID)) {
    if (!done.count(p->PartNumber)) t.ToDoPartList.push_back(p);
  }
  t.Error = {};
  ASSERT_EQ(run(t).Text(), "");
  EXPECT_EQ(ReadFile(t.LocalPath), bytes);
}

// A failure ends the download with that error in the task; the temporary file stays for a
// retry unless the task was cancelled.
TEST_F(DownloaderTest, FailuresAreReportedAndACanceledTaskLosesItsTemporaryFile) {
  struct {
    std::string name;
    bool canceled;
    bool urlRefused;
    bool tempAfter;
  } cases[] = {
      {"part fails", false, false, true},
      {"part fails, task canceled", true, false, false},
      {"no URL", false, true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks.Reset();
    model::TransferTask t = task(PatternBytes(4000, 9), 1000, "f.bin");
    if (c.canceled) t.State = model::TaskStateCanceled;
    storage.failingOffsets = {2000};
    storage.refuseUrl = c.urlRefused;
    const base::Error err = run(t);
    ASSERT_TRUE(err);
    EXPECT_EQ(t.Error, err);
    EXPECT_EQ(std::filesystem::exists(t.GetDownloadTempPath()), c.tempAfter);
    EXPECT_FALSE(std::filesystem::exists(t.LocalPath));
    EXPECT_EQ(hooks.Count("Canceled:"), 1u);
    EXPECT_EQ(hooks.Count("Complete"), 0u);
    if (!c.urlRefused) {
      EXPECT_EQ(err.Text().find("Signature"), std::string::npos) << err.Text();
    }
  }
}

TEST_F(DownloaderTest, UrlAboutToExpireIsFetchedAgainBeforeEachPart) {
  storage.expiresIn = 5;
  model::TransferTask t = task(PatternBytes(3000), 1000, "e.bin");
  ASSERT_EQ(run(t).Text(), "");
  EXPECT_EQ(storage.urlCalls, 4);
}

// Every part goes out with a URL that is live when its request is made, however long the
// parts before it took: here URLs last 12 s and each part takes 4 s. (One part thread: the
// fake's time moves on with every GET, so a second thread could make a stalled thread's URL
// age without any time passing for it.)
TEST_F(DownloaderTest, EveryPartIsFetchedWithALiveUrl) {
  base::FakeClock clock;
  storage.clock = &clock;
  storage.perGet = std::chrono::seconds(4);
  storage.expiresIn = 12;
  downloader = NewFileParallelDownloader(env.pool, env.zel, env.conn, hooks.Download(), clock);
  const std::string bytes = PatternBytes(6000, 12);
  model::TransferTask t = task(bytes, 1000, "live.bin");
  t.RoutineCount = 1;
  ASSERT_EQ(run(t).Text(), "");
  EXPECT_TRUE(ReadFile(t.LocalPath) == bytes);
  EXPECT_EQ(storage.expiredGets, 0);
  EXPECT_GE(storage.urlCalls, 3);
}

// A part's row says its bytes were written, not that they reached the disk: a part whose bytes
// a crash took between two runs of the engine is fetched again, and the file comes out right.
TEST_F(DownloaderTest, StoredPartsOfAnEarlierProcessAreReadBackBeforeTheyAreTrusted) {
  const std::string bytes = PatternBytes(5000, 13);
  model::TransferTask first = task(bytes, 1000, "crash.bin");
  first.RoutineCount = 1;
  storage.failingOffsets = {2000};
  ASSERT_TRUE(run(first));
  // Parts 1 and 2, and perhaps 4 (taken by the one part thread before the failure ended the
  // run).
  ASSERT_GE(first.CompletedPartList.size(), 2u);
  storage.failingOffsets.clear();
  // Part 1's range as a system crash leaves a range whose pages never reached the disk.
  {
    const int fd = ::open(first.GetDownloadTempPath().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string zeros(1000, '\0');
    ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 0), 1000);
    ::close(fd);
  }
  // The engine starts again and plans the task from its stored rows.
  downloader = NewFileParallelDownloader(env.pool, env.zel, env.conn, hooks.Download());
  model::TransferTask again = plannedAgain(first);
  storage.gets = 0;
  ASSERT_EQ(run(again).Text(), "");
  EXPECT_TRUE(ReadFile(again.LocalPath) == bytes);
  // Part 1 again, and the parts the first run did not complete.
  EXPECT_EQ(storage.gets, static_cast<int>(5 - first.CompletedPartList.size() + 1));
}

// A failed write or flush may lose more than its own bytes: the kernel drops the pages it could
// not write together with their error, and a later flush succeeds over bytes that are not there
// (read back, a lost range is zeros). The next attempt of the same engine trusts nothing it
// remembers of the file: every stored part is read back, what differs is fetched again, and the
// file comes out right.
TEST_F(DownloaderTest, AfterAFailedWriteOrFlushEveryStoredPartIsReadBack) {
  const std::string bytes = PatternBytes(5000, 21);
  enum class Fails { Flush, Write, WriteBack };
  struct Case {
    const char* name;
    Fails fails;    // the flush at the end, the write of part 4, or the start of the
                    // write-back of parts 1 and 2 (right after part 2's write)
    int lostParts;  // the completed parts from the start of the file that the failure lost
  };
  const Case cases[] = {
      {"flush", Fails::Flush, 5}, {"write", Fails::Write, 3}, {"write-back", Fails::WriteBack, 1}};
  testsupport::ScopedHook span(parttransfer::writeBackSpan, int64_t{2000});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool failed = false;  // the disk fails once
    auto fail = [&](int fd) {
      failed = true;
      const std::string zeros(static_cast<size_t>(c.lostParts) * 1000, '\0');
      EXPECT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 0), ssize_t(zeros.size()));
      errno = EIO;
      return -1;
    };
    testsupport::ScopedHook flush(hookFsync, [&](int fd) {
      return c.fails == Fails::Flush && !failed ? fail(fd) : ::fsync(fd);
    });
    testsupport::ScopedHook write(parttransfer::hookPwrite, [&](int fd, const void* buf, size_t len,
                                                                off_t offset) {
      return c.fails == Fails::Write && !failed && offset == 3000 ? fail(fd)
                                                                  : ::pwrite(fd, buf, len, offset);
    });
    testsupport::ScopedHook writeBack(
        parttransfer::hookSyncFileRange, [&](int fd, off_t, off_t, unsigned) {
          return c.fails == Fails::WriteBack && !failed ? fail(fd) : 0;
        });
    model::TransferTask first = task(bytes, 1000, std::string(c.name) + ".bin");
    first.RoutineCount = 1;
    const base::Error err = run(first);
    ASSERT_TRUE(failed);
    EXPECT_NE(err.Text().find(std::strerror(EIO)), std::string::npos) << err.Text();

    model::TransferTask again = plannedAgain(first);
    storage.gets = 0;
    ASSERT_EQ(run(again).Text(), "");
    EXPECT_TRUE(ReadFile(again.LocalPath) == bytes);
    // The lost parts again, and the parts the first run did not complete.
    EXPECT_EQ(storage.gets, static_cast<int>(5 - first.CompletedPartList.size()) + c.lostParts);
  }
}

// While the parts come, the disk is started on the file one span after another in file order,
// each as soon as it and everything before it is in the file (parts of an earlier run count as
// there), so that the disk writes while the rest is received; the partly written span at the
// end is left to the flush. The events are each write (its offset), each write-back start (its
// span's offset) and the flush.
TEST_F(DownloaderTest, FinishedSpansAreWrittenBackInFileOrderWhileTheDownloadRuns) {
  constexpr int64_t kSpan = 2000;
  const std::string bytes = PatternBytes(7000, 22);
  struct Case {
    const char* name;
    int64_t routines;
    int earlierParts;  // parts completed by an earlier run, in the temporary file
    // The events in order, where one part thread makes them in a known order.
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"one part at a time",
       1,
       0,
       {"w0", "w1000", "s0", "w2000", "w3000", "s2000", "w4000", "w5000", "s4000", "w6000", "flush",
        "folder flush"}},
      {"after two parts of an earlier run",
       1,
       2,
       {"w2000", "s0", "w3000", "s2000", "w4000", "w5000", "s4000", "w6000", "flush",
        "folder flush"}},
      {"parts in parallel", 4, 0, {}},
  };
  testsupport::ScopedHook span(parttransfer::writeBackSpan, kSpan);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;  // guards events
    std::vector<std::string> events;
    auto note = [&](std::string event) {
      std::lock_guard lock(mu);
      events.push_back(std::move(event));
    };
    testsupport::ScopedHook write(parttransfer::hookPwrite,
                                  [&](int fd, const void* buf, size_t len, off_t offset) {
                                    note(fmt::format("w{}", offset));
                                    return ::pwrite(fd, buf, len, offset);
                                  });
    testsupport::ScopedHook start(parttransfer::hookSyncFileRange,
                                  [&](int, off_t offset, off_t len, unsigned) {
                                    EXPECT_EQ(len, kSpan);
                                    note(fmt::format("s{}", offset));
                                    return 0;
                                  });
    testsupport::ScopedHook flush(hookFsync, [&](int fd) {
      struct stat st {};
      note(::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? "folder flush" : "flush");
      return ::fsync(fd);
    });
    model::TransferTask t = task(bytes, 1000, std::string(c.name) + ".bin");
    t.RoutineCount = c.routines;
    if (c.earlierParts > 0) {
      WriteFile(t.GetDownloadTempPath(),
                bytes.substr(0, static_cast<size_t>(c.earlierParts) * 1000));
      completedEarlier(t, bytes, c.earlierParts);
    }
    ASSERT_EQ(run(t).Text(), "");
    EXPECT_TRUE(ReadFile(t.LocalPath) == bytes);
    if (!c.events.empty()) {
      EXPECT_EQ(events, c.events);
      continue;
    }
    // Whatever order the parts come in: the spans in file order, each once everything before
    // its end was written, all before the flush, and the folder's flush after the rename last.
    std::set<int64_t> written;
    std::vector<int64_t> started;
    for (const std::string& e : events) {
      if (e[0] == 'w') written.insert(std::stoll(e.substr(1)));
      if (e[0] != 's') continue;
      const int64_t at = std::stoll(e.substr(1));
      for (int64_t part = 0; part < at + kSpan; part += 1000) {
        EXPECT_TRUE(written.count(part)) << e << " before the write of " << part;
      }
      started.push_back(at);
    }
    EXPECT_EQ(started, (std::vector<int64_t>{0, 2000, 4000}));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "flush");
    EXPECT_EQ(events.back(), "folder flush");
  }
}

// Names that are legal but leave no room for the temporary name's 42 bytes download, and a
// resumed run finds the temporary file of the run before.
TEST_F(DownloaderTest, LongNamesDownloadAndResume) {
  const std::string bytes = PatternBytes(3000, 14);
  for (size_t length : {size_t{214}, size_t{255}}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 4, 'n') + ".bin";
    const std::string id = "0123456789abcdef0123456789abcdef";  // as long as a real task ID
    model::TransferTask t = task(bytes, 1000, name);
    t.TaskID = id;
    ASSERT_EQ(run(t).Text(), "");
    EXPECT_TRUE(ReadFile(t.LocalPath) == bytes);

    model::TransferTask resumed = task(bytes, 1000, name);
    resumed.TaskID = id;
    std::filesystem::remove(resumed.LocalPath);
    WriteFile(resumed.GetDownloadTempPath(), bytes.substr(0, 1000));
    completedEarlier(resumed, bytes, 1);
    storage.gets = 0;
    ASSERT_EQ(run(resumed).Text(), "");
    EXPECT_EQ(storage.gets, 2);
    EXPECT_TRUE(ReadFile(resumed.LocalPath) == bytes);
  }
}

// A folder where the file is to land: refused before anything is fetched, unless the task
// picks another name for the file.
TEST_F(DownloaderTest, FolderAtTheTargetIsRefusedBeforeAnythingIsFetched) {
  struct Case {
    std::string mode;
    bool refused;
  };
  const Case cases[] = {{"", true}, {"overwrite", true}, {"auto_rename", false}};
  const std::string bytes = PatternBytes(3000, 15);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    storage.gets = storage.urlCalls = 0;
    hooks.Reset();
    model::TransferTask t = task(bytes, 1000, "folder");
    std::filesystem::create_directories(t.LocalPath);
    t.CheckNameMode = c.mode;
    const base::Error err = run(t);
    if (c.refused) {
      EXPECT_TRUE(base::Is(err, ErrLocalPathIsFolder)) << err.Text();
      EXPECT_TRUE(CannotGoOn(err));
      EXPECT_NE(err.Text().find(t.LocalPath), std::string::npos) << err.Text();
      EXPECT_EQ(storage.urlCalls + storage.gets, 0);
      EXPECT_FALSE(std::filesystem::exists(t.GetDownloadTempPath()));
      EXPECT_TRUE(std::filesystem::is_directory(t.LocalPath));
      EXPECT_EQ(hooks.Events().back(), "Canceled:" + err.Text());
    } else {
      ASSERT_EQ(err.Text(), "");
      EXPECT_TRUE(ReadFile(dir.File("folder(1)")) == bytes);
    }
  }
}

// The temporary file is the download's alone. Replaced by a symbolic link or a hard link to
// another of the user's files (or by a FIFO) while the task is paused, while it runs or while
// the engine is down, it never has the download written through it: found at the start of a
// run, the name is removed and the file fetched afresh; found at the rename, the attempt fails
// and nothing is renamed, and the next attempt starts afresh. The other file keeps its bytes.
TEST_F(DownloaderTest, TheTemporaryFileIsNeverWrittenThroughALink) {
  enum class Kind { Symlink, Hardlink, Fifo };
  enum class When { Paused, Running, Stopped };
  struct Case {
    const char* name;
    Kind kind;
    When when;
  };
  const Case cases[] = {
      {"symbolic link while paused", Kind::Symlink, When::Paused},
      {"symbolic link while running", Kind::Symlink, When::Running},
      {"symbolic link while stopped", Kind::Symlink, When::Stopped},
      {"hard link while paused", Kind::Hardlink, When::Paused},
      {"hard link while running", Kind::Hardlink, When::Running},
      {"hard link while stopped", Kind::Hardlink, When::Stopped},
      {"FIFO while stopped", Kind::Fifo, When::Stopped},
  };
  const std::string bytes = PatternBytes(4000, 16);
  const std::string theirs = PatternBytes(4000, 17);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks.Reset();
    const std::string other = dir.File("other" + std::to_string(n));
    WriteFile(other, theirs);
    model::TransferTask t = task(bytes, 1000, "linked" + std::to_string(n++) + ".bin");
    t.RoutineCount = 1;  // parts one after another: the link lands between two of them
    const std::string temp = t.GetDownloadTempPath();
    auto place = [&] {
      ASSERT_EQ(::unlink(temp.c_str()), 0);
      switch (c.kind) {
        case Kind::Symlink:
          ASSERT_EQ(::symlink(other.c_str(), temp.c_str()), 0);
          break;
        case Kind::Hardlink:
          ASSERT_EQ(::link(other.c_str(), temp.c_str()), 0);
          break;
        case Kind::Fifo:
          ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
          break;
      }
    };
    if (c.when == When::Running) {
      hooks.onPart = [&](const model::PartPtr& p) {
        if (p->PartNumber == 1) place();
      };
      const base::Error err = run(t);
      hooks.onPart = nullptr;
      EXPECT_TRUE(base::Is(err, ErrTempFileReplaced)) << err.Text();
      EXPECT_NE(err.Text().find(temp), std::string::npos) << err.Text();
      struct stat st {};
      EXPECT_NE(::lstat(t.LocalPath.c_str(), &st), 0) << "something was renamed into place";
    } else {
      // The first run stops after two parts.
      auto [ctx, cancel] = base::Context::WithCancel(base::Context());
      hooks.onPart = [&, cancel = cancel](const model::PartPtr& p) {
        if (p->PartNumber == 2) cancel();
      };
      ASSERT_TRUE(run(t, ctx));
      hooks.onPart = nullptr;
      ASSERT_GE(t.CompletedPartList.size(), 2u);
      place();
      if (c.when == When::Stopped) {
        downloader = NewFileParallelDownloader(env.pool, env.zel, env.conn, hooks.Download());
      }
    }
    EXPECT_TRUE(ReadFile(other) == theirs) << "the other file was written";

    model::TransferTask again = plannedAgain(t);
    again.RoutineCount = 1;
    storage.gets = 0;
    EXPECT_EQ(run(again).Text(), "");
    EXPECT_EQ(storage.gets, 4) << "every part is fetched afresh";
    struct stat st {};
    ASSERT_EQ(::lstat(again.LocalPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_TRUE(ReadFile(again.LocalPath) == bytes);
    EXPECT_TRUE(ReadFile(other) == theirs) << "the other file was written";
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_NE(::lstat(temp.c_str(), &st), 0);
  }
}

// The temporary file is the download's own only when the engine's OS user owns it, and it ends
// where the cloud file ends. A longer one kept from an earlier run (parts that hold, or none) is
// cut to the cloud file's size; one that another user put at the temporary name is removed and
// the file made afresh, so the downloaded file is the engine's user's, not theirs to read or
// change. Either way the file holds exactly the cloud's bytes.
TEST_F(DownloaderTest, TheTemporaryFileIsTheEnginesOwnAndEndsWhereTheCloudFileEnds) {
  struct Case {
    const char* name;
    bool otherUser;  // the file belongs to another OS user (the last cases: they need root)
    int keptParts;   // parts an earlier run stored, whose bytes the file holds
  };
  const Case cases[] = {
      {"longer, kept from an earlier run", false, 0},
      {"longer, with two parts an earlier run stored", false, 2},
      {"another user's", true, 0},
      {"another user's, with the bytes of two stored parts", true, 2},
  };
  const std::string bytes = PatternBytes(4000, 31);
  // The cloud's first two parts, then twice the rest of the file of something else.
  const std::string planted = bytes.substr(0, 2000) + PatternBytes(6000, 32);
  constexpr uid_t kOtherUser = 65534;
  ASSERT_NE(::geteuid(), kOtherUser);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage.gets = 0;
    model::TransferTask t = task(bytes, 1000, "own" + std::to_string(n++) + ".bin");
    const std::string temp = t.GetDownloadTempPath();
    WriteFile(temp, planted);
    if (c.otherUser && ::chown(temp.c_str(), kOtherUser, kOtherUser) != 0) {
      GTEST_SKIP() << "a file of another user needs root: " << std::strerror(errno);
    }
    const base::fs::Fd plantedFd(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(plantedFd.Valid());
    completedEarlier(t, bytes, c.keptParts);

    ASSERT_EQ(run(t).Text(), "");
    EXPECT_TRUE(ReadFile(t.LocalPath) == bytes);
    struct stat st {};
    ASSERT_EQ(::stat(t.LocalPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4000);
    EXPECT_EQ(st.st_uid, ::geteuid());
    struct stat was {};
    ASSERT_EQ(::fstat(plantedFd.Get(), &was), 0);
    if (c.otherUser) {
      EXPECT_EQ(was.st_nlink, 0u) << "the planted file keeps a name";
      EXPECT_NE(was.st_ino, st.st_ino);
      EXPECT_EQ(was.st_size, int64_t(planted.size())) << "the planted file was written";
      EXPECT_EQ(storage.gets, 4) << "every part is fetched afresh";
    } else {
      EXPECT_EQ(was.st_ino, st.st_ino) << "the kept file was not the one moved into place";
      EXPECT_EQ(storage.gets, 4 - c.keptParts);
    }
  }
}

// The new name is kept only once the folder is flushed after the rename: a flush of the folder
// that fails fails the attempt, which does not end Completed.
// The attempt whose flush of the folder failed is not done; the next one finds the file in
// place and is done once the folder is flushed, fetching nothing again and, under
// "auto_rename", putting no copy beside it.
TEST_F(DownloaderTest, AFailedFlushOfTheFolderAfterTheRenameFailsTheAttempt) {
  bool failing = true;
  int folderFlushes = 0;
  testsupport::ScopedHook flush(hookFsync, [&](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ++folderFlushes;
      if (failing) {
        errno = EIO;
        return -1;
      }
    }
    return ::fsync(fd);
  });
  const std::string bytes = PatternBytes(3000, 33);
  for (const std::string mode : {"", "auto_rename"}) {
    SCOPED_TRACE(mode);
    hooks.Reset();
    failing = true;
    model::TransferTask t = task(bytes, 1000, "flushed" + mode + ".bin");
    t.CheckNameMode = mode;
    const base::Error err = run(t);
    ASSERT_TRUE(err);
    EXPECT_EQ(t.Error, err);
    EXPECT_NE(err.Text().find(std::strerror(EIO)), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find("fsync " + dir.path().string()), std::string::npos) << err.Text();
    EXPECT_EQ(hooks.Count("Complete"), 0u);
    EXPECT_EQ(hooks.Events().back(), "Canceled:" + err.Text());

    hooks.Reset();
    failing = false;
    folderFlushes = 0;
    const int gets = storage.gets;
    model::TransferTask next = task(bytes, 1000, "flushed" + mode + ".bin");
    next.CheckNameMode = mode;
    next.Begun = true;  // the row was stored Processing by the attempt before
    EXPECT_EQ(run(next).Text(), "");
    EXPECT_EQ(hooks.Count("Complete"), 1u);
    EXPECT_EQ(folderFlushes, 1);
    EXPECT_EQ(storage.gets, gets);
    EXPECT_EQ(next.LocalPath, t.LocalPath);
    EXPECT_FALSE(std::filesystem::exists(autoRenamePath(t.LocalPath, 1)));
  }
}

// A rename that fails is logged as a warning with the error: "RnameFileFailed" with the field
// "Error" for a downloaded file, "RenameLocalFileFailed" with the field "error" for an empty one.
TEST_F(DownloaderTest, AFailedRenameIsLoggedUnderItsRecordsErrorField) {
  testsupport::ScopedHook flush(hookFsync, [](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  });
  struct Case {
    const char* message;
    std::string bytes;
    const char* field;
    const char* otherField;
  };
  const Case cases[] = {
      {"RnameFileFailed", PatternBytes(3000, 59), "Error", "error"},
      {"RenameLocalFileFailed", "", "error", "Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testsupport::MemoryLog log;
    testsupport::ScopedSetting capture(base::log::detail::defaultLogger,
                                       base::log::SetDefaultLogger, log.logger);
    model::TransferTask t = task(c.bytes, 1000, std::string(c.message) + ".bin");
    const base::Error err = run(t);
    ASSERT_TRUE(err);
    const auto records = log.WithMessage(c.message);
    ASSERT_EQ(records.size(), 1u) << log.Text();
    EXPECT_EQ(records[0].Find("Level")->text(), "WARN");
    ASSERT_TRUE(records[0].Find(c.field)) << log.Text();
    EXPECT_EQ(records[0].Find(c.field)->text(), err.Text());
    EXPECT_FALSE(records[0].Find(c.otherField)) << log.Text();
  }
}

// A file system that does not flush folders answers their flush with EINVAL (or ENOTSUP): there
// is nothing of the folder to flush, and the download completes. Any other failure of the
// folder's flush fails the attempt, and the flush of the file's data fails it on every error.
TEST_F(DownloaderTest, AFolderFlushTheFileSystemDoesNotSupportIsNoFailure) {
  struct Case {
    const char* name;
    bool folder;  // the flush of the folder fails, else the flush of the file's data
    int error;
    bool completes;
  };
  const Case cases[] = {
      {"folder, EINVAL", true, EINVAL, true}, {"folder, ENOTSUP", true, ENOTSUP, true},
      {"folder, EIO", true, EIO, false},      {"folder, ENOSPC", true, ENOSPC, false},
      {"file, EINVAL", false, EINVAL, false}, {"file, ENOTSUP", false, ENOTSUP, false},
  };
  const std::string bytes = PatternBytes(3000, 47);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks.Reset();
    testsupport::ScopedHook flush(hookFsync, [&](int fd) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) == c.folder) {
        errno = c.error;
        return -1;
      }
      return ::fsync(fd);
    });
    model::TransferTask t = task(bytes, 1000, fmt::format("unflushed{}.bin", n++));
    const base::Error err = run(t);
    if (c.completes) {
      EXPECT_EQ(err.Text(), "");
      EXPECT_EQ(hooks.Count("Complete"), 1u);
      EXPECT_TRUE(ReadFile(t.LocalPath) == bytes);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(t.Error, err);
    EXPECT_NE(err.Text().find(std::strerror(c.error)), std::string::npos) << err.Text();
    EXPECT_EQ(hooks.Count("Complete"), 0u);
    EXPECT_EQ(hooks.Events().back(), "Canceled:" + err.Text());
  }
}

// A download whose earlier run had begun (its row stored Processing, or with parts) finds its
// file in place when that run renamed it there and ended before its row said so: no temporary
// file is left and the target holds the cloud file's size and CRC-64. It is done without a
// request. Anything less is downloaded as any other.
TEST_F(DownloaderTest, AFileAnEarlierRunPutInPlaceIsTakenAsDone) {
  const std::string bytes = PatternBytes(3000, 44);
  std::string other = bytes;
  other[1500] ^= 1;
  struct Case {
    std::string name;
    bool begun;
    std::string target;  // what the target holds
    bool tempLeft;       // a temporary file is there
    bool cloudCrc;       // the task knows the cloud's CRC-64
    bool done;           // taken as done without a request
  };
  const std::vector<Case> cases = {
      {"begun, in place", true, bytes, false, true, true},
      {"not begun", false, bytes, false, true, false},
      {"begun, other bytes of its size", true, other, false, true, false},
      {"begun, shorter", true, bytes.substr(0, 2999), false, true, false},
      {"begun, a temporary file left", true, bytes, true, true, false},
      {"begun, no CRC-64 of the cloud's", true, bytes, false, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks.Reset();
    model::TransferTask t = task(bytes, 1000, fmt::format("placed{}.bin", n++));
    t.Begun = c.begun;
    if (!c.cloudCrc) t.CloudCrc64.clear();
    WriteFile(t.LocalPath, c.target);
    if (c.tempLeft) WriteFile(t.GetDownloadTempPath(), "");
    const int gets = storage.gets;
    const int urls = storage.urlCalls;
    EXPECT_EQ(run(t).Text(), "");
    EXPECT_EQ(hooks.Count("Complete"), 1u);
    EXPECT_EQ(storage.gets == gets && storage.urlCalls == urls, c.done);
    EXPECT_TRUE(ReadFile(t.LocalPath) == bytes);
  }
}

// Only the user's own file in place is taken as done. Another user's file, or a second name of
// another file, may hold the cloud file's bytes and still be theirs to read and change: it is
// fetched afresh and renamed over, so the user's file ends the engine user's own with one name,
// and the other file keeps its bytes and its own name.
TEST_F(DownloaderTest, OnlyTheUsersOwnFileInPlaceIsTakenAsDone) {
  enum class Target { Own, HardLink, OtherUser };
  struct Case {
    const char* name;
    Target target;
    bool done;  // taken as done without a request
  };
  const Case cases[] = {
      {"the user's own file with one name", Target::Own, true},
      {"a second name of another file", Target::HardLink, false},
      {"another user's file", Target::OtherUser, false},  // last: it needs root
  };
  const std::string bytes = PatternBytes(3000, 45);
  constexpr uid_t kOtherUser = 65534;
  ASSERT_NE(::geteuid(), kOtherUser);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks.Reset();
    model::TransferTask t = task(bytes, 1000, fmt::format("whose{}.bin", n));
    t.Begun = true;
    const std::string other = dir.File(fmt::format("other{}.bin", n++));
    if (c.target == Target::HardLink) {
      WriteFile(other, bytes);
      ASSERT_EQ(::link(other.c_str(), t.LocalPath.c_str()), 0);
    } else {
      WriteFile(t.LocalPath, bytes);
    }
    if (c.target == Target::OtherUser) {
      if (::chown(t.LocalPath.c_str(), kOtherUser, kOtherUser) != 0) {
        GTEST_SKIP() << "a file of another user needs root: " << std::strerror(errno);
      }
      ASSERT_EQ(::chmod(t.LocalPath.c_str(), 0666), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(t.LocalPath.c_str(), &before), 0);
    const int gets = storage.gets;
    const int urls = storage.urlCalls;
    ASSERT_EQ(run(t).Text(), "");
    EXPECT_EQ(hooks.Count("Complete"), 1u);
    EXPECT_EQ(storage.gets == gets && storage.urlCalls == urls, c.done);
    struct stat st {};
    ASSERT_EQ(::stat(t.LocalPath.c_str(), &st), 0);
    EXPECT_TRUE(ReadFile(t.LocalPath) == bytes);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_ino == before.st_ino, c.done)
        << "the file in place is the one that stood there";
    if (c.target == Target::HardLink) {
      ASSERT_EQ(::stat(other.c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, before.st_ino);
      EXPECT_EQ(st.st_nlink, 1u) << "the other file keeps a second name";
      EXPECT_EQ(st.st_mtim.tv_sec, before.st_mtim.tv_sec);
      EXPECT_EQ(st.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "the other file was written";
      EXPECT_TRUE(ReadFile(other) == bytes);
    }
  }
}

// The folder the file lands in is held from the start of the attempt, and checked against its
// path below the chosen folder before the temporary file is made in it and again right before
// the rename. Moved out of the chosen folder (into a folder of someone else's, say) or moved and
// another folder made at its name, it gets nothing: the attempt fails, no file lands in it or at
// its path, the temporary file written in it is removed, and nothing is recorded finished.
TEST_F(DownloaderTest, AFolderMovedOutOfTheChosenFolderGetsNothing) {
  enum class When { UrlCall, FileCreated, Part };
  struct Case {
    const char* name;
    When when;
    size_t size;
    bool folderAtItsName;  // another folder is made where the moved one was
  };
  const Case cases[] = {
      {"during the URL call", When::UrlCall, 3000, false},
      {"during the URL call, another folder at its name", When::UrlCall, 3000, true},
      {"after a part", When::Part, 3000, false},
      {"after a part, another folder at its name", When::Part, 3000, true},
      {"an empty file, once its temporary file is made", When::FileCreated, 0, false},
  };
  std::function<void()> onCreated;
  DownloadCallback callback = hooks.Download();
  callback.OnFileCreated = [&, created = callback.OnFileCreated](model::TransferTask& t) {
    created(t);
    if (onCreated) onCreated();
  };
  downloader = NewFileParallelDownloader(env.pool, env.zel, env.conn, callback);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks.Reset();
    storage.gets = 0;
    const std::string root = dir.File(fmt::format("chosen{}", n));
    const std::string away = dir.File(fmt::format("elsewhere{}", n++));
    const std::string folder = root + "/mo/sub";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(away);
    model::TransferTask t = task(PatternBytes(c.size, 46), 1000, "");
    t.LocalRootPath = root;
    t.LocalPath = folder + "/big.bin";
    t.RoutineCount = 1;
    const std::string tempName = std::filesystem::path(t.GetDownloadTempPath()).filename();
    bool moved = false;
    auto move = [&] {
      if (std::exchange(moved, true)) return;
      ASSERT_EQ(::rename(folder.c_str(), (away + "/sub").c_str()), 0) << std::strerror(errno);
      if (c.folderAtItsName) {
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      }
    };
    switch (c.when) {
      case When::UrlCall:
        storage.onUrl = move;
        break;
      case When::FileCreated:
        onCreated = move;
        break;
      case When::Part:
        hooks.onPart = [&](const model::PartPtr& p) {
          if (p->PartNumber == 1) move();
        };
        break;
    }
    const base::Error err = run(t);
    storage.onUrl = nullptr;
    onCreated = nullptr;
    hooks.onPart = nullptr;
    ASSERT_TRUE(moved);
    EXPECT_TRUE(base::Is(err, ErrLocalFolderReplaced)) << err.Text();
    EXPECT_NE(err.Text().find(folder), std::string::npos) << err.Text();
    EXPECT_EQ(t.Error, err);
    EXPECT_EQ(hooks.Count("Complete"), 0u);
    EXPECT_EQ(hooks.Events().back(), "Canceled:" + err.Text());
    EXPECT_EQ(t.LocalPath, folder + "/big.bin");
    struct stat st {};
    EXPECT_NE(::lstat((away + "/sub/big.bin").c_str(), &st), 0) << "the file landed in the folder";
    EXPECT_NE(::lstat((away + "/sub/" + tempName).c_str(), &st), 0) << "the temporary file stays";
    EXPECT_NE(::lstat(t.LocalPath.c_str(), &st), 0);
    if (c.when == When::UrlCall) {
      EXPECT_EQ(storage.gets, 0) << "parts were fetched into the moved folder";
    }
  }
}

TEST(AutoRenamePathTest, Names) {
  EXPECT_EQ(autoRenamePath("/d/report.txt", 1), "/d/report(1).txt");
  EXPECT_EQ(autoRenamePath("/d/notes", 2), "/d/notes(2)");
  EXPECT_EQ(autoRenamePath("/d.x/notes", 1), "/d.x/notes(1)");
  EXPECT_EQ(autoRenamePath(".bashrc", 1), "(1).bashrc");
}

}  // namespace
}  // namespace datatransfer::singlefiletransfer::zel::download

namespace datatransfer::singlefiletransfer::zel::download {
namespace {

using fakes::drive_service::Reply;
using namespace ::datatransfer::singlefiletransfer::zel::testing;
namespace storage = ::fakes::object_storage;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The downloader against the fake object storage, whose faults are those of a real network.
class DownloaderStorageTest : public ::testing::Test {
 protected:
  DownloaderStorageTest() {
    store.PutObject("obj", bytes);
    env.fake.SetResponder(
        [this](const fakes::drive_service::RecordedRequest& r) -> std::optional<Reply> {
          if (r.path != "/v2/file/get_download_url") return std::nullopt;
          return Reply{
              200, {}, fmt::format(R"({{"url":"{}"}})", store.Presign("obj", unixNow() + 3600))};
        });
    downloader = NewFileParallelDownloader(env.pool, env.zel, env.conn, hooks.Download());
  }
  ~DownloaderStorageTest() override { env.fake.SetResponder({}); }

  base::Error run(model::TransferTask& t) { return downloader->Download(base::Context(), t); }

  model::TransferTask task() {
    model::TransferTask t;
    t.TaskID = "t1";
    t.LocalPath = dir.File("s.bin");
    t.Size = static_cast<int64_t>(bytes.size());
    t.CloudDriveID = "1";
    t.CloudFileID = std::string(40, 'f');
    t.ActionID = "a1";
    t.ToDoPartList = PlanParts(t.Size, 4096, t.ActionID);
    t.PartCount = static_cast<int64_t>(t.ToDoPartList.size());
    t.RoutineCount = 2;
    t.CloudCrc64 = std::to_string(crcOf(bytes));
    return t;
  }

  const std::string bytes = PatternBytes(4 * 4096, 11);
  storage::FakeObjectStorage store;
  ServiceEnv env;
  HookLog hooks;
  ScratchDir dir;
  std::shared_ptr<FileParallelDownloader> downloader;
};

TEST_F(DownloaderStorageTest, NetworkFaultsNeverLeaveAWrongFile) {
  struct {
    std::string name;
    storage::Fault fault;
    bool succeeds;
  } cases[] = {
      {"reset mid-body, fetched again", storage::Fault::ResetMidBody, true},
      {"body cut short", storage::Fault::TruncatedBody, false},
      {"whole object for a range", storage::Fault::IgnoreRange, false},
      {"range one byte off", storage::Fault::WrongContentRange, false},
      {"storage error", storage::Fault::Status, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove(dir.File("s.bin"), ec);
    model::TransferTask t = task();
    std::filesystem::remove(t.GetDownloadTempPath(), ec);
    store.ScriptFaults({storage::FaultSpec{c.fault, 503, "ServiceUnavailable", "busy"}});
    const base::Error err = run(t);
    EXPECT_EQ(!err, c.succeeds) << err.Text();
    if (c.succeeds) {
      EXPECT_EQ(ReadFile(t.LocalPath), bytes);
    } else {
      EXPECT_FALSE(std::filesystem::exists(t.LocalPath));
      EXPECT_EQ(t.Error, err);
    }
  }
}

// A pause reaches a part whose storage has stopped answering: Download returns, with every
// part thread ended, and the temporary file stays.
TEST_F(DownloaderStorageTest, PauseReachesAStalledPart) {
  store.ScriptFaults({storage::FaultSpec{storage::Fault::Stall}});
  model::TransferTask t = task();
  std::optional<base::Error> result =
      CancelWhenStalled([&](const base::Context& ctx) { return downloader->Download(ctx, t); },
                        [&] { return store.Stalled() > 0; });
  ASSERT_TRUE(result);
  const base::Error err = *result;
  EXPECT_TRUE(base::Is(err, ErrDownloadStop) || base::Is(err, parttransfer::ErrTransferStopped))
      << err.Text();
  EXPECT_TRUE(std::filesystem::exists(t.GetDownloadTempPath()));
  EXPECT_FALSE(std::filesystem::exists(t.LocalPath));
  store.Release();
}

}  // namespace
}  // namespace datatransfer::singlefiletransfer::zel::download
