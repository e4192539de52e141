/*
 * Pins down the behaviour of the transfer records that other code and stored data depend on: task
 * ids, temporary download paths, texts of states and actions, history rows and copies of tasks.
 * Ids are compared with the output of the md5sum tool on hand-written keys, so a changed field,
 * order or separator in a key shows up. Most tests start from the one sample task and alter only
 * the fields they are about.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "datatransfer/model/history_entry.h"
#include "datatransfer/model/scan_task.h"
#include "datatransfer/model/task_id.h"
#include "datatransfer/model/transfer_task.h"
#include "support/files.h"
#include "support/process.h"

namespace datatransfer::model {
namespace {

// The digest of `text` as md5sum(1) computes it.
std::string Md5sum(const std::string& text) {
  // printf '%s' adds no newline, which would change the digest. md5sum prints 32 hex digits and
  // then the file name, so the rest is cut off.
  return testsupport::Shell("printf '%s' " + testsupport::ShellQuote(text) + " | md5sum")
      .substr(0, 32);
}

// Fills the fields of both key forms, parent and name for uploads, file and revision for
// downloads, so that a key built from the wrong set gives a different id. The path contains a
// space and a quote to cover names that need quoting in the shell.
TransferTask Task(TransferAction action) {
  TransferTask t;
  t.Action = action;
  t.LocalPath = "/Users/a/My File's.bin";
  t.CloudDriveID = "drive1";
  t.CloudShareID = "share1";
  t.CloudParentFileID = "parent1";
  t.CloudFileName = "named.bin";
  t.CloudFileID = "file1";
  t.CloudRevisionID = "rev1";
  return t;
}

TEST(ModelTaskIDTest, MatchesMd5sumOfTheJoinedKeyText) {
  UploadScanTask ust;
  ust.LocalPath = "/l";
  ust.CloudDriveID = "d";
  ust.CloudParentFileID = "p";
  ust.CloudFileName = "n";
  // Set although the key must not contain it; if it were used, the digest would differ. The
  // download scan does the same with the parent id.
  ust.CloudFileID = "ignored";
  DownloadScanTask dst;
  dst.LocalPath = "/l";
  dst.CloudDriveID = "d";
  dst.CloudShareID = "s";
  dst.CloudFileID = "f";
  dst.CloudParentFileID = "ignored";

  struct Case {
    std::string name;
    std::string id;
    std::string key;
  };
  // Each key joins its fields with "-". Tasks end with the number of the action, scans have no
  // such ending. The upload scan's share id is empty but still takes its place, which gives the
  // double dash in "/l-d--p-n".
  const Case cases[] = {
      {"upload", Task(ActionUpload).GetTaskID(),
       "/Users/a/My File's.bin-drive1-share1-parent1-named.bin-1"},
      {"download", Task(ActionDownload).GetTaskID(),
       "/Users/a/My File's.bin-drive1-share1-file1-rev1-2"},
      {"action 0 keyed like a download", Task(TransferAction{0}).GetTaskID(),
       "/Users/a/My File's.bin-drive1-share1-file1-rev1-0"},
      {"upload scan", ust.GetTaskID(), "/l-d--p-n"},
      {"download scan", dst.GetTaskID(), "/l-d-s-f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id, Md5sum(c.key)) << c.name;
    EXPECT_EQ(c.id.size(), 32u) << c.name;
  }
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(ModelTaskIDTest, UploadsComputeEachTimeDownloadsKeepTheirID) {
  TransferTask up = Task(ActionUpload);
  const std::string upID = up.GetTaskID();
  // The upload's id was returned but not stored, so the changed name below yields a new one.
  EXPECT_TRUE(up.TaskID.empty());
  up.CloudFileName = "other";
  EXPECT_NE(up.GetTaskID(), upID);  // the raw name is part of the key

  TransferTask down = Task(ActionDownload);
  const std::string downID = down.GetTaskID();
  // The download stored its id on the first call, so the changed file id below no longer matters.
  EXPECT_EQ(down.TaskID, downID);
  down.CloudFileID = "changed";
  EXPECT_EQ(down.GetTaskID(), downID);

  TransferTask stored = Task(ActionUpload);
  stored.TaskID = "kept";
  // An id already present is returned as it is, also for an upload.
  EXPECT_EQ(stored.GetTaskID(), "kept");

  // Scan rows always compute, whatever TaskID holds.
  DownloadScanTask dst;
  dst.TaskID = "stale";
  // Four empty fields joined by three dashes.
  EXPECT_EQ(dst.GetTaskID(), Md5Hex("---"));
}

TEST(ModelTaskIDTest, UnescapedJoinMakesLookalikeKeysCollide) {
  TransferTask a = Task(ActionUpload), b = Task(ActionUpload);
  // Both paths and drives join to "a-b-c", and the remaining fields are equal, so the two keys are
  // the same text.
  a.LocalPath = "a-b";
  a.CloudDriveID = "c";
  b.LocalPath = "a";
  b.CloudDriveID = "b-c";
  EXPECT_EQ(a.GetTaskID(), b.GetTaskID());
  // A dash moved into an empty neighbour is not enough: "a-b" + "" keys as "a-b--".
  b.LocalPath = "a";
  b.CloudDriveID = "b";
  a.CloudDriveID = "";
  EXPECT_NE(a.GetTaskID(), b.GetTaskID());
}

TEST(ModelRecordTest, NamesAndTexts) {
  EXPECT_EQ(String(TaskStateNew), "Waiting");
  EXPECT_EQ(String(TaskStaCompleted), "Completed");
  EXPECT_EQ(String(TaskStateCanceled), "Canceled");
  // The values just outside the range of known states have an empty text.
  for (int64_t v : {-1, 7}) EXPECT_EQ(String(TaskState{v}), "") << v;
  EXPECT_EQ(String(ActionUpload), "upload");
  EXPECT_EQ(String(ActionDownload), "download");
  for (int64_t v : {0, 3}) EXPECT_EQ(String(TransferAction{v}), "") << v;
  EXPECT_EQ(GetTransferAction("upload"), ActionUpload);
  EXPECT_EQ(GetTransferAction("download"), ActionDownload);
  // The match is case-sensitive, and an unknown text gives action 0.
  EXPECT_EQ(GetTransferAction("Upload"), TransferAction{0});

  // A trailing slash is ignored, an empty path gives "." and the root stays "/".
  const std::pair<std::string, std::string> bases[] = {
      {"", "."}, {"/x/y/z.txt", "z.txt"}, {"/x/y/", "y"}, {"/", "/"}, {"name", "name"}};
  for (const auto& [path, base] : bases) EXPECT_EQ(BaseName(path), base) << path;

  TransferTask t;
  t.LocalPath = "/x/y/z.txt";
  // The cloud name is still empty here, so the last element of the local path is used; once set,
  // the cloud name wins.
  EXPECT_EQ(t.GetFileName(), "z.txt");
  t.CloudFileName = "cloud.txt";
  EXPECT_EQ(t.GetFileName(), "cloud.txt");
  // Only values above zero count as paused.
  for (auto [paused, want] : {std::pair{2, true}, {1, true}, {0, false}, {-1, false}}) {
    t.Paused = paused;
    EXPECT_EQ(t.IsPaused(), want) << paused;
  }
}

TEST(ModelRecordTest, DownloadTempPathSitsBesideTheTarget) {
  TransferTask t = Task(ActionDownload);
  t.LocalPath = "/d/f.bin";
  const std::string id = t.GetTaskID();
  // The whole target path is kept and extended, so the temporary file lies in the same folder as
  // the target.
  EXPECT_EQ(t.GetDownloadTempPath(), "/d/f.bin." + id + ".download");
}

// A name that leaves no room for the suffix in the folder's 255 bytes is cut short, at a
// character's start, the same way each time; the file can then be made.
TEST(ModelRecordTest, DownloadTempPathOfALongNameFitsTheFolder) {
  testsupport::TempDir dir("model-long");
  const std::string two = "\xc3\xa9";  // a character of two bytes
  struct Case {
    std::string name;
    size_t keep;  // bytes of the name in the temporary name
  };
  // The suffix takes 42 bytes: a dot, 32 digits of the id and the 9 bytes of ".download". That
  // leaves 255 - 42 = 213 bytes for the name.
  const Case cases[] = {
      {std::string(213, 'a'), 213},  // 213 + 42 = 255: as it is
      {std::string(214, 'b'), 213},
      {std::string(255, 'c'), 213},
      {[&] {
         std::string s;
         // 127 characters of two bytes and a "z" make 255 bytes. Byte 213 is the first half of the
         // 107th character, so the cut falls back to 106 whole characters, 212 bytes.
         for (int i = 0; i < 127; ++i) s += two;
         return s + "z";
       }(),
       212},  // 213 would split a character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    TransferTask t = Task(ActionDownload);
    t.LocalPath = dir.Path(c.name);
    const std::string id = t.GetTaskID();
    const std::string temp = t.GetDownloadTempPath();
    EXPECT_EQ(temp, dir.Path(c.name.substr(0, c.keep) + "." + id + ".download"));
    EXPECT_EQ(t.GetDownloadTempPath(), temp);
    // Creating the file shows that the file system really accepts the name, beyond the comparison
    // of texts.
    testsupport::WriteFile(temp, "x");
    EXPECT_EQ(testsupport::ReadFile(temp), "x");
  }
}

TEST(ModelRecordTest, HistoryEntryOfAFinishedTask) {
  TransferTask t = Task(ActionUpload);
  // With no cloud name, the history row has to take its file name from the local path.
  t.CloudFileName = "";
  t.Size = 42;
  t.RapidUpload = true;
  t.StartTime = Time{{1000, 0}, 3600};
  t.EndTime = Time{{2000, 5}, 3600};
  HistoryEntry h = GetHistoryEntry(t);
  EXPECT_EQ(h.Action, "upload");
  // 4 is the completed state. The task's own state was never set, so the value comes from the
  // conversion.
  EXPECT_EQ(h.State, 4);
  EXPECT_EQ(h.FileType, "file");
  EXPECT_EQ(h.FileName, "My File's.bin");
  EXPECT_EQ(h.DriveID, "drive1");
  EXPECT_EQ(h.ShareID, "share1");
  EXPECT_EQ(h.ShareLinkID, "share1");
  EXPECT_EQ(h.CloudFileID, "file1");
  EXPECT_TRUE(h.IsRapidUpload);
  EXPECT_EQ(h.FileSize, 42);
  EXPECT_EQ(h.StartTime, t.StartTime);
  EXPECT_EQ(h.EndTime, t.EndTime);
  EXPECT_EQ(h.ID, 0u);
  EXPECT_EQ(h.DomainID, "");

  // An unknown action gives an empty text, but the row still counts as completed.
  t.Action = TransferAction{0};
  h = GetHistoryEntry(t);
  EXPECT_EQ(h.Action, "");
  EXPECT_EQ(h.State, 4);
}

TEST(ModelRecordTest, SortsPartsAndCopiesTasksWithTheirCounters) {
  PartList parts;
  for (int64_t n : {3, 1, 2}) {
    auto p = std::make_shared<TransferPart>();
    p->PartNumber = n;
    parts.push_back(p);
  }
  SortByPartNumber(parts);
  EXPECT_EQ(parts[0]->PartNumber, 1);
  EXPECT_EQ(parts[2]->PartNumber, 3);

  TransferTask t;
  t.TransferredSize.Add(10);
  t.ProcessingPartMap.Store(1, parts[0]);
  // The copy takes over the counter's value and the map's entries. The entries are shared
  // pointers, so both tasks refer to the same part object.
  TransferTask copy = t;
  EXPECT_EQ(copy.TransferredSize.Load(), 10);
  EXPECT_EQ(copy.ProcessingPartMap.Load(1), parts[0]);
  // A part number that was never stored loads as null.
  EXPECT_EQ(copy.ProcessingPartMap.Load(2), nullptr);
}

}  // namespace
}  // namespace datatransfer::model
