#include "datatransfer/singlefiletransfer/zel/upload/uploader.h"

namespace datatransfer::singlefiletransfer::zel::upload {

namespace {

// Stands in until the uploaders land.
class pendingUploader : public FileUploader {
 public:
  base::Error Upload(const base::Context&, model::TransferTask&) override {
    return base::NewError("UploaderNotBuilt");
  }
};

}  // namespace

UploaderFactory::UploaderFactory(std::shared_ptr<memorypool::MemoryPool> memPool,
                                 std::shared_ptr<connpool::HttpConn> conn,
                                 std::shared_ptr<::zel::Zel>, UploadCallback)
    : memPool(std::move(memPool)),
      conn(std::move(conn)),
      smallFileUploader(std::make_shared<pendingUploader>()),
      largeSeqFileUploader(std::make_shared<pendingUploader>()),
      largeParallelFileUploader(std::make_shared<pendingUploader>()),
      HostingModeUploader(std::make_shared<pendingUploader>()) {}

UploaderFactory::~UploaderFactory() = default;

std::shared_ptr<FileUploader> UploaderFactory::GetUploader(const base::Context&,
                                                           const model::TransferTask& task) const {
  if (task.DomainMode == model::DomainModeHosting) return HostingModeUploader;
  switch (task.TaskType) {
    case model::TaskTypeMiddleFile:
      return largeSeqFileUploader;
    case model::TaskTypeSmallFile:
      return smallFileUploader;
    default:
      return largeParallelFileUploader;
  }
}

std::shared_ptr<UploaderFactory> NewUploaderFactory(std::shared_ptr<memorypool::MemoryPool> memPool,
                                                    std::shared_ptr<connpool::HttpConn> conn,
                                                    std::shared_ptr<::zel::Zel> zel,
                                                    UploadCallback callback) {
  return std::make_shared<UploaderFactory>(std::move(memPool), std::move(conn), std::move(zel),
                                           std::move(callback));
}

}  // namespace datatransfer::singlefiletransfer::zel::upload
