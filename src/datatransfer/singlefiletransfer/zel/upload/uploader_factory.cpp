/*
 * Builds a user's four uploaders once, in the constructor, and afterwards only chooses among them.
 * Each uploader gets its own base made from the same service wrapper, hooks and clock; all four
 * send through one connection object, and all but the hosting one are given the memory pool.
 * Choosing reads the task and changes nothing in the factory.
 */
#include "datatransfer/singlefiletransfer/zel/upload/uploader.h"
#include "datatransfer/singlefiletransfer/zel/upload/uploaders.h"

namespace datatransfer::singlefiletransfer::zel::upload {

namespace {
// The senders of every hosting upload.
constexpr int kHostingSenders = 5;
}  // namespace

UploaderFactory::UploaderFactory(std::shared_ptr<memorypool::MemoryPool> memPool,
                                 std::shared_ptr<connpool::HttpConn> conn,
                                 std::shared_ptr<::zel::Zel> zel, UploadCallback callback,
                                 const base::Clock& clock)
    : memPool(std::move(memPool)), conn(std::move(conn)) {
  // zel and callback are passed as lvalues, never moved, because four bases are made from them; a
  // move would leave the later ones empty.
  auto base = [&] { return std::make_shared<baseFileUploader>(zel, callback, clock); };
  // The parameters memPool and conn were moved from above and are null here, so this-> is needed
  // to reach the members.
  smallFileUploader = std::make_shared<SmallFileUploader>(
      baseFileUploader(zel, callback, clock), parttransfer::NewFilePartUploader(this->conn),
      this->memPool);
  largeSeqFileUploader = std::make_shared<LargeFileSequenceUploader>(
      base(), parttransfer::NewFilePartUploader(this->conn), this->memPool);
  largeParallelFileUploader =
      std::make_shared<LargeFileParallelUploader>(base(), this->memPool, this->conn);
  std::vector<parttransfer::FilePartUploader> hostingSenders;
  for (int i = 0; i < kHostingSenders; ++i) {
    hostingSenders.push_back(parttransfer::NewFilePartUploader(this->conn));
  }
  // Inside the class the plain name means the data member, so upload:: is needed to name the type.
  HostingModeUploader =
      std::make_shared<upload::HostingModeUploader>(base(), std::move(hostingSenders));
}

UploaderFactory::~UploaderFactory() = default;

std::shared_ptr<FileUploader> UploaderFactory::GetUploader(const base::Context&,
                                                           const model::TransferTask& task) const {
  // Tested before the type, so a hosting task of type 1 does not get the single-part uploader.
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
                                                    UploadCallback callback,
                                                    const base::Clock& clock) {
  return std::make_shared<UploaderFactory>(std::move(memPool), std::move(conn), std::move(zel),
                                           std::move(callback), clock);
}

}  // namespace datatransfer::singlefiletransfer::zel::upload
