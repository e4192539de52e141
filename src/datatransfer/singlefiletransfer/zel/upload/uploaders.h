// The four uploaders. Internal to the upload package: task management reaches them through
// UploaderFactory::GetUploader.
#pragma once

#include <memory>
#include <vector>

#include "datatransfer/singlefiletransfer/zel/upload/base_file_uploader.h"

namespace datatransfer::singlefiletransfer::zel::upload {

// One part, the whole file, on the calling thread.
class SmallFileUploader final : public FileUploader {
 public:
  SmallFileUploader(baseFileUploader base, parttransfer::FilePartUploader partUploader,
                    std::shared_ptr<memorypool::MemoryPool> memPool);
  base::Error Upload(const base::Context& ctx, model::TransferTask& task) override;

 private:
  baseFileUploader base_;
  parttransfer::FilePartUploader partUploader_;
  std::shared_ptr<memorypool::MemoryPool> memPool_;  // not used by the upload
};

// The to-do parts one after another in list order, on the calling thread.
class LargeFileSequenceUploader final : public FileUploader {
 public:
  LargeFileSequenceUploader(std::shared_ptr<baseFileUploader> base,
                            parttransfer::FilePartUploader partUploader,
                            std::shared_ptr<memorypool::MemoryPool> memPool);
  base::Error Upload(const base::Context& ctx, model::TransferTask& task) override;

 private:
  std::shared_ptr<baseFileUploader> base_;
  parttransfer::FilePartUploader partUploader_;
  std::shared_ptr<memorypool::MemoryPool> memPool_;  // not used by the upload
};

// Both part lists must be runs of consecutive part numbers.
base::Error partSequentialCheck(const model::TransferTask& task);
base::Error validatePartList(const model::PartList& parts);

// RoutineCount senders, fed in file order while the calling thread hashes the file once and
// takes the SHA-1 state at each part's offset for the part's URL request.
class LargeFileParallelUploader final : public FileUploader {
 public:
  LargeFileParallelUploader(std::shared_ptr<baseFileUploader> base,
                            std::shared_ptr<memorypool::MemoryPool> memPool,
                            std::shared_ptr<connpool::HttpConn> conn);
  base::Error Upload(const base::Context& ctx, model::TransferTask& task) override;

 private:
  std::shared_ptr<baseFileUploader> base_;
  std::shared_ptr<memorypool::MemoryPool> memPool_;  // not used by the upload
  std::shared_ptr<connpool::HttpConn> conn_;
};

// Hosting domains: create, send over a fixed set of senders (one per part uploader), complete;
// no hash, no rapid upload, no name-conflict mode.
class HostingModeUploader final : public FileUploader {
 public:
  HostingModeUploader(std::shared_ptr<baseFileUploader> base,
                      std::vector<parttransfer::FilePartUploader> partUploaderList);
  base::Error Upload(const base::Context& ctx, model::TransferTask& task) override;

 private:
  std::shared_ptr<baseFileUploader> base_;
  std::vector<parttransfer::FilePartUploader> partUploaderList_;
};

}  // namespace datatransfer::singlefiletransfer::zel::upload
