// Which cloud file is an upload's own, and whether the local file is still the one its upload
// declared: the rules that the uploaders and the planning of an attempt after a restart both go
// by, so that neither takes, writes or completes a file the other would not.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "base/time/time.h"
#include "datatransfer/model/transfer_task.h"

namespace datatransfer::singlefiletransfer::zel::upload {

// What the service's record of a cloud file (a file's record, an item of a folder's listing, a
// hosting file's record) says of it.
struct CloudFileFacts {
  std::string type;    // "file" or "folder"
  std::string status;  // "available" once its content is complete
  std::optional<int64_t> size;
  std::string contentHash;  // SHA-1, hex digits in either case; empty: not given
  std::string uploadID;     // the upload it was last completed, or is being uploaded, with
};

template <class Record>
CloudFileFacts FactsOf(const Record& r) {
  return {r.Type.value_or(""), r.Status.value_or(""), r.Size, r.ContentHash.value_or(""),
          r.UploadId.value_or("")};
}

// Whether `file` is what an upload of a local file of `size` bytes makes, finished: a complete
// file ("available") of that size that holds the local file's content. The content is told by
// the record's content hash against the local file's SHA-1, which `localSha1` gives when asked
// (empty: not known, so not the same); a record without a content hash tells it only for a file
// that the task's own upload finished (the record names `uploadID`, the task's upload ID; empty
// when the task knows none). Whoever made the file, one that holds the local content is what
// the upload would make.
bool IsFinishedUpload(const CloudFileFacts& file, int64_t size, const std::string& uploadID,
                      const std::function<std::string()>& localSha1);

// Whether the upload of `task` may write into the cloud file the task names: name it in a create
// (a new revision of it) or send it parts. It may into a file the task made, into the file of
// the name under "overwrite" (the user's choice), and in a hosting domain into its path (every
// create of the task takes that path). Any other file (the user's own, taken because it held
// the local content, or one whose maker is not known) is never written.
bool MayWriteInto(const model::TransferTask& task);

// Whether `name` is a name that a create of `asked` can give its file under the name mode
// `mode`: `asked` itself, and under "auto_rename" also the names the service gives when that one
// is taken, `asked` with "(n)" (n from 1) before its extension: "a(1).bin" for "a.bin".
bool NameModeGives(const std::string& mode, const std::string& asked, const std::string& name);

// The local file of an upload as an attempt finds it.
struct LocalFileState {
  int64_t size = 0;
  base::UnixTime modifyAt;
};
// The state of the file open as `fd` (`path` names it in the error).
base::Result<LocalFileState> LocalFileStateOf(int fd, const std::string& path);

// Whether the local file, found in `now`, is still the file the task records (Size and
// LocalModifyAt: what its create declares): the same size and, where the task records a time,
// the same modification time.
bool SameAsRecorded(const LocalFileState& now, const model::TransferTask& task);

// The error of an upload whose local file is no longer the file its upload began with: the
// upload made of the earlier content is not gone on with.
base::Error LocalFileChanged(const model::TransferTask& task);

}  // namespace datatransfer::singlefiletransfer::zel::upload
