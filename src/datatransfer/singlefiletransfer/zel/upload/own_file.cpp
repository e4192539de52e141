/*
 * Settles whether a cloud file or a local file is the one an upload is about, trying cheap
 * metadata first and content hashes only when metadata cannot decide. The functions keep no state
 * and work on the facts, task or open descriptor passed in. LocalFileStateOf takes a snapshot of
 * the open file, VersionFrom turns such a snapshot into a record, and IsVersion later holds a new
 * snapshot against that record.
 */
#include "datatransfer/singlefiletransfer/zel/upload/own_file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "base/error/system_error.h"
#include "base/text/text.h"
#include "datatransfer/singlefiletransfer/hash/sha1.h"
#include "datatransfer/singlefiletransfer/zel/upload/uploader.h"

namespace datatransfer::singlefiletransfer::zel::upload {

namespace {

// Whether `name` is `stem` + "(n)" + `ext` for a number n from 1.
bool numbered(std::string_view name, std::string_view stem, std::string_view ext) {
  // The 3 is the shortest "(n)". Checking the length first means stem and ext cannot overlap
  // inside the name, so the subtraction below cannot wrap. For "a(1).bin" with stem "a" and ext
  // ".bin", 8 is not below 1 + 4 + 3, and the middle is "(1)".
  if (name.size() < stem.size() + ext.size() + 3 || !name.starts_with(stem) ||
      !name.ends_with(ext)) {
    return false;
  }
  std::string_view n = name.substr(stem.size(), name.size() - stem.size() - ext.size());
  if (n.front() != '(' || n.back() != ')') return false;
  n = n.substr(1, n.size() - 2);
  // A leading zero is refused, so "(0)" and "(01)" do not count as numbers from 1.
  if (n.empty() || n.front() == '0') return false;
  for (const char c : n) {
    // The cast matters for names with non-ASCII bytes: isdigit is undefined for a negative char.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

bool IsFinishedUpload(const CloudFileFacts& file, int64_t size, const std::string& uploadID,
                      const std::function<std::string()>& localSha1) {
  if (file.type != "file" || file.status != "available" || file.trashed) return false;
  if (!file.size || *file.size != size) return false;
  if (file.contentHash.empty()) {
    // Nothing tells the content but the upload that finished the file.
    return !file.uploadID.empty() && file.uploadID == uploadID;
  }
  // Asked for last, after every check that needs no hash, because getting it can mean reading the
  // whole local file.
  const std::string local = localSha1 ? localSha1() : std::string();
  return !local.empty() && base::text::EqualFold(file.contentHash, local);
}

bool MayWriteInto(const model::TransferTask& task) {
  return task.DomainMode == model::DomainModeHosting || task.CloudFileCreated ||
         task.CheckNameMode == "overwrite";
}

bool NameModeGives(const std::string& mode, const std::string& asked, const std::string& name) {
  if (name == asked) return true;
  if (mode != "auto_rename" || asked.empty()) return false;
  const size_t dot = asked.rfind('.');
  // Only the last dot starts the extension, so "a.tar.gz" gives "a.tar(1).gz" and not
  // "a(1).tar.gz".
  if (dot != std::string::npos &&
      numbered(name, std::string_view(asked).substr(0, dot), std::string_view(asked).substr(dot))) {
    return true;
  }
  // A name without an extension, or one that is all extension (".profile"), is numbered at its
  // end.
  return (dot == std::string::npos || dot == 0) && numbered(name, asked, "");
}

base::Result<LocalFileState> LocalFileStateOf(int fd, const std::string& path) {
  struct stat st {};
  // Asks the descriptor and not the path, so a file renamed over the path meanwhile does not
  // change what is described.
  if (::fstat(fd, &st) != 0) return base::Fail(base::NewSystemError("stat", path, errno));
  return LocalFileState{int64_t(st.st_size),
                        base::UnixTime{int64_t(st.st_mtim.tv_sec), int32_t(st.st_mtim.tv_nsec)},
                        base::UnixTime{int64_t(st.st_ctim.tv_sec), int32_t(st.st_ctim.tv_nsec)},
                        uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

model::LocalFileVersion VersionFrom(const LocalFileState& now, std::string sha1) {
  return {now.size,
          model::Time::Local(now.modifyAt),
          model::Time::Local(now.changeAt),
          now.device,
          now.inode,
          std::move(sha1)};
}

bool MadeOfVersion(const model::TransferTask& task) {
  return !task.ActionID.empty() || task.UnrecordedCreate;
}

base::Result<bool> IsVersion(const base::Context& ctx, int fd, const std::string& path,
                             const model::LocalFileVersion& v, std::string* sha1Now) {
  auto now = LocalFileStateOf(fd, path);
  if (!now) return base::Fail(now.error());
  if (now->size != v.Size) return false;
  // The change time is compared too, since a program can set the modification time back after
  // writing.
  if (v.IdentityKnown() && now->device == v.Device && now->inode == v.Inode &&
      now->modifyAt == v.ModifyAt.instant && now->changeAt == v.ChangeAt.instant) {
    return true;
  }
  // Something of the file changed, or its record cannot tell: its content can.
  if (v.Sha1.empty()) return false;
  std::string read;
  std::string& sha1 = sha1Now ? *sha1Now : read;
  // A hash the caller already has is used without a read; one computed here goes into the caller's
  // string, so a later check can reuse it.
  if (sha1.empty()) {
    auto hashed = hash::FileSha1(ctx, fd, path);
    if (!hashed) return base::Fail(hashed.error());
    sha1 = std::move(*hashed);
  }
  return base::text::EqualFold(sha1, v.Sha1);
}

base::Error LocalFileChanged(const model::TransferTask& task) {
  return base::WithText(
      ErrLocalFileChanged,
      fmt::format("ErrLocalFileChanged: {} changed since its upload began: the upload made of "
                  "its earlier content is not completed",
                  task.LocalPath));
}

}  // namespace datatransfer::singlefiletransfer::zel::upload
