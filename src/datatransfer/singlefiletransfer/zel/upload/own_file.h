// Which cloud file is an upload's own, and whether the local file is still the one its upload
// declared: the rules that the uploaders and the planning of an attempt after a restart both go
// by, so that neither takes, writes or completes a file the other would not.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context/context.h"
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
  bool trashed = false;     // in the recycle bin
};

template <class Record>
CloudFileFacts FactsOf(const Record& r) {
  bool trashed = !r.TrashedAt.value_or("").empty();
  if constexpr (requires { r.Trashed; }) trashed = trashed || r.Trashed.value_or(false);
  return {r.Type.value_or(""),        r.Status.value_or(""),   r.Size,
          r.ContentHash.value_or(""), r.UploadId.value_or(""), trashed};
}

// Whether `file` is what an upload of a local file of `size` bytes makes, finished: a complete
// file ("available", not in the recycle bin) of that size that holds the local file's content.
// The content is told by the record's content hash against the local file's SHA-1, which
// `localSha1` gives when asked (empty: not known, so not the same); a record without a content
// hash tells it only for a file that the task's own upload finished (the record names
// `uploadID`, the task's upload ID; empty when the task knows none). Whoever made the file, one
// that holds the local content is what the upload would make. A binned file is never the
// upload: it is neither taken, nor recorded done, nor written into.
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

// The local file as the kernel describes it: what tells one version of it from another.
struct LocalFileState {
  int64_t size = 0;
  base::UnixTime modifyAt;
  base::UnixTime changeAt;
  uint64_t device = 0;
  uint64_t inode = 0;
};
// The state of the file open as `fd` (`path` names it in the error).
base::Result<LocalFileState> LocalFileStateOf(int fd, const std::string& path);
// The version `now` describes, with the SHA-1 `sha1` of its content (empty: not known).
model::LocalFileVersion VersionFrom(const LocalFileState& now, std::string sha1 = {});

// Whether something of the upload is made of the version of the local file the task records
// (model::LocalFileVersion): an upload that goes on (its ID), or a create that may have made a
// file (UnrecordedCreate).
bool MadeOfVersion(const model::TransferTask& task);

// The one check of whether the local file, open as `fd`, is still the version `v` an upload is
// made of. It is when the kernel describes it as `v` does (size, modification and change times,
// device and inode). A change of the file's metadata alone (a chmod, a new link, the file
// renamed into place with the same bytes) is confirmed against the content: of the same size,
// the file is still `v` when its SHA-1 is `v`'s (read through `fd`; `sha1Now`, when given, is
// the SHA-1 of the file's content as the caller read it, or receives it once read). A change
// that cannot be ruled out (a `v` whose identity or SHA-1 is not known) is a change. An error
// only when the file cannot be examined or read.
base::Result<bool> IsVersion(const base::Context& ctx, int fd, const std::string& path,
                             const model::LocalFileVersion& v, std::string* sha1Now = nullptr);

// The error of an upload whose local file is no longer the file its upload began with: the
// upload made of the earlier content is not gone on with.
base::Error LocalFileChanged(const model::TransferTask& task);

}  // namespace datatransfer::singlefiletransfer::zel::upload
