// The column tables of the five stored records: column names, in the order of the record's
// fields, and keys. These names are the stored files' layout; a column is only ever added.
#include "datatransfer/dao/record_table.h"

namespace datatransfer::dao {

using model::DownloadScanTask;
using model::HistoryEntry;
using model::TransferPart;
using model::TransferTask;
using model::UploadScanTask;

// The key is task_id alone. Parts refer to a task through action_id, which is an ordinary column
// here, so this table does not itself refuse two tasks with the same action_id. The column "group"
// is an SQL keyword and has to be quoted in any statement written by hand, as TableSchema::Quote
// does for orderings.
const Table<TransferTask>& TaskTable() {
  using T = TransferTask;
  // Built on the first call and kept for the life of the program; C++ makes that first
  // initialization safe when several threads arrive together. The condition on unrecorded_create
  // needs its parentheses, because AND binds tighter than OR: without them any row with
  // retried_count above 0 would match, downloads included. IFNULL lets a NULL cloud_file_id count
  // as empty. For example, action 1, no cloud file, state 0 and retried_count 2 matches; the same
  // row with a cloud_file_id does not.
  static const Table<T> table(
      "task",
      {
          Col("task_id", &T::TaskID, true),
          Col("parent_task_id", &T::ParentTaskID),
          Col("local_path", &T::LocalPath),
          Col("action", &T::Action),
          Col("action_id", &T::ActionID),
          Col("create_time", &T::CreateTime),
          Col("create_id", &T::CreateID),
          Col("mount_point", &T::MountPoint),
          Col("ino", &T::Ino),
          Col("size", &T::Size),
          Col("local_modify_at", &T::LocalModifyAt),
          Col("is_dir", &T::IsDir),
          Col("is_hidden", &T::IsHidden),
          Col("is_readable", &T::IsReadable),
          Col("is_symlink", &T::IsSymlink),
          Col("owner", &T::Owner),
          Col("group", &T::Group),
          Col("local_sha1", &T::LocalSha1),
          Col("pre_hash", &T::PreHash),
          Col("cloud_drive_id", &T::CloudDriveID),
          Col("cloud_share_id", &T::CloudShareID),
          Col("cloud_parent_file_id", &T::CloudParentFileID),
          Col("cloud_file_id", &T::CloudFileID),
          Col("cloud_revision_id", &T::CloudRevisionID),
          Col("cloud_file_name", &T::CloudFileName),
          Col("cloud_sha1", &T::CloudSha1),
          Col("cloud_content_type", &T::CloudContentType),
          Col("cloud_file_size", &T::CloudFileSize),
          Col("cloud_modify_at", &T::CloudModifyAt),
          Col("domain_mode", &T::DomainMode),
          Col("part_size", &T::PartSize),
          Col("part_count", &T::PartCount),
          Col("max_currency", &T::MaxCurrency),
          Col("max_speed", &T::MaxSpeed),
          Col("max_retry_count", &T::MaxRetryCount),
          Col("retried_count", &T::RetriedCount),
          Col("next_retry_time", &T::NextRetryTime),
          Col("priority", &T::Priority),
          Col("retry_reason", &T::RetryReason),
          Col("total_children_num", &T::TotalChildrenNum),
          Col("total_children_size", &T::TotalChildrenSize),
          Col("completed_children_size", &T::CompletedChildrenSize),
          Col("completed_children_num", &T::CompletedChildrenNum),
          Col("task_type", &T::TaskType),
          Col("paused", &T::Paused),
          Col("state", &T::State),
          Col("start_time", &T::StartTime),
          Col("end_time", &T::EndTime),
          Col("ignore_rapid_upload", &T::IgnoreRapidUpload),
          Col("fail_reason", &T::FailReason),
          Col("check_name_mode", &T::CheckNameMode),
          Col("location", &T::Location),
          Col("user_meta", &T::UserMeta),
          Col("cloud_crc64", &T::CloudCrc64),
          Col("cloud_file_created", &T::CloudFileCreated),
          Col("local_root_path", &T::LocalRootPath),
          Col("renamed_path", &T::RenamedPath),
          Col("rapid_upload", &T::RapidUpload),
          // An earlier build kept no such mark: an upload row it left with an attempt begun
          // (stored Processing, or retried) and no cloud file may have had its create carried out.
          AddedCol("unrecorded_create", &T::UnrecordedCreate,
                   "\"action\"=1 AND IFNULL(\"cloud_file_id\",'')='' AND "
                   "(\"state\"=2 OR \"retried_count\">0)"),
          Col("local_change_at", &T::LocalChangeAt),
          Col("local_device", &T::LocalDevice),
          Col("local_inode", &T::LocalInode),
      },
      {
          // The schedulers' pull: equal action, state and paused, next retry time before now,
          // in creation order.
          R"(CREATE INDEX IF NOT EXISTS "idx_task_pull" ON "task" )"
          R"(("action","state","paused","create_id","next_retry_time"))",
          // The next creation number is the largest stored one plus one.
          R"(CREATE INDEX IF NOT EXISTS "idx_task_create_id" ON "task" ("create_id"))",
      });
  // In idx_task_pull the three columns compared for equality come first, so the matching rows
  // already lie in create_id order and need no sort. next_retry_time comes last because a range
  // column ahead of create_id would break that order; there it can still be checked from the
  // index. IF NOT EXISTS looks at the name only, so a file that already has an index keeps its old
  // columns if the list is edited under the same name.
  return table;
}

// The key is the pair of action_id and part_number: part 151 may exist under both act6 and act7,
// but a second part 151 under act6 is a key clash. No column declares a reference to the task
// table, so SQLite neither checks that a part's task exists nor removes parts along with it.
const Table<TransferPart>& PartTable() {
  using T = TransferPart;
  static const Table<T> table("part", {
                                          Col("action_id", &T::ActionID, true),
                                          Col("part_number", &T::PartNumber, true),
                                          Col("etag", &T::Etag),
                                          Col("offset", &T::Offset),
                                          Col("size", &T::Size),
                                          Col("md5", &T::MD5),
                                          Col("action", &T::Action),
                                          Col("completed", &T::Completed),
                                          Col("crc64", &T::Crc64),
                                      });
  return table;
}

// The columns the two scan tables have in common, in their order.
template <class T>
std::vector<ColumnOf<T>> scanColumns(std::initializer_list<ColumnOf<T>> tail) {
  // Eighteen columns shared by both scan tables; an edit here changes the layout of both stored
  // tables. T must have a member of each name used, or the instantiation does not compile.
  std::vector<ColumnOf<T>> cols = {
      Col("task_id", &T::TaskID, true),
      Col("parent_task_id", &T::ParentTaskID),
      Col("create_time", &T::CreateTime),
      Col("local_path", &T::LocalPath),
      Col("ino", &T::Ino),
      Col("local_modify_at", &T::LocalModifyAt),
      Col("cloud_drive_id", &T::CloudDriveID),
      Col("cloud_share_id", &T::CloudShareID),
      Col("cloud_parent_file_id", &T::CloudParentFileID),
      Col("cloud_file_id", &T::CloudFileID),
      Col("cloud_revision_id", &T::CloudRevisionID),
      Col("cloud_file_name", &T::CloudFileName),
      Col("max_currency", &T::MaxCurrency),
      Col("max_speed", &T::MaxSpeed),
      Col("max_retry_count", &T::MaxRetryCount),
      Col("retried_count", &T::RetriedCount),
      Col("next_retry_time", &T::NextRetryTime),
      Col("priority", &T::Priority),
  };
  // The table's own columns follow the shared ones, so the first of them is the nineteenth. They
  // are copied because the array behind an initializer list lasts only as long as the caller's
  // expression.
  cols.insert(cols.end(), tail);
  return cols;
}

// Pausing is stored as is_paused here and in the download scan table, but as paused in the task
// table, so a condition or ordering written for one does not fit the other.
const Table<UploadScanTask>& UploadScanTable() {
  using T = UploadScanTask;
  static const Table<T> table("ust", scanColumns<T>({
                                         Col("check_name_mode", &T::CheckNameMode),
                                         Col("is_paused", &T::IsPaused),
                                         Col("state", &T::State),
                                         Col("error", &T::Error),
                                         Col("domain_mode", &T::DomainMode),
                                         Col("ignore_rapid_upload", &T::IgnoreRapidUpload),
                                         Col("local_root_path", &T::LocalRootPath),
                                     }));
  return table;
}

// Apart from ignore_rapid_upload, which only the upload table has, the names in this tail match
// the upload tail, but in another order: check_name_mode is the nineteenth column there and the
// twenty-second here. Moving the common ones into scanColumns would therefore change the column
// order of at least one table.
const Table<DownloadScanTask>& DownloadScanTable() {
  using T = DownloadScanTask;
  static const Table<T> table("dst", scanColumns<T>({
                                         Col("is_paused", &T::IsPaused),
                                         Col("state", &T::State),
                                         Col("error", &T::Error),
                                         Col("check_name_mode", &T::CheckNameMode),
                                         Col("domain_mode", &T::DomainMode),
                                         Col("local_root_path", &T::LocalRootPath),
                                     }));
  return table;
}

// The id column is the only one in these tables given a second true. The stress test inserts
// entries without setting an ID and expects 120 of them to end with 120 as the largest id, so
// callers rely on ids being assigned at insert. That test also reads this table from a file named
// history, apart from the file that holds tasks and parts.
const Table<HistoryEntry>& HistoryTable() {
  using T = HistoryEntry;
  static const Table<T> table("history", {
                                             Col("id", &T::ID, true, true),
                                             Col("local_path", &T::LocalPath),
                                             Col("file_name", &T::FileName),
                                             Col("action", &T::Action),
                                             Col("file_type", &T::FileType),
                                             Col("domain_id", &T::DomainID),
                                             Col("drive_id", &T::DriveID),
                                             Col("cloud_file_id", &T::CloudFileID),
                                             Col("share_id", &T::ShareID),
                                             Col("share_link_id", &T::ShareLinkID),
                                             Col("is_rapid_upload", &T::IsRapidUpload),
                                             Col("start_time", &T::StartTime),
                                             Col("end_time", &T::EndTime),
                                             Col("file_size", &T::FileSize),
                                             Col("trans_speed", &T::TransSpeed),
                                             Col("state", &T::State),
                                             Col("error", &T::Error),
                                         });
  return table;
}

}  // namespace datatransfer::dao
