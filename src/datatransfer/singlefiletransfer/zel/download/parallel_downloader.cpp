#include "datatransfer/singlefiletransfer/zel/download/downloader.h"

namespace datatransfer::singlefiletransfer::zel::download {

FileParallelDownloader::FileParallelDownloader(std::shared_ptr<memorypool::MemoryPool> memPool,
                                               std::shared_ptr<::zel::Zel> zel,
                                               std::shared_ptr<connpool::HttpConn> conn,
                                               DownloadCallback callback)
    : zel(std::move(zel)),
      conn(std::move(conn)),
      memPool(std::move(memPool)),
      callback(std::move(callback)) {}

FileParallelDownloader::~FileParallelDownloader() = default;

base::Error FileParallelDownloader::Download(const base::Context&, model::TransferTask&) {
  return base::NewError("DownloaderNotBuilt");
}

std::shared_ptr<FileParallelDownloader> NewFileParallelDownloader(
    std::shared_ptr<memorypool::MemoryPool> memPool, std::shared_ptr<::zel::Zel> zel,
    std::shared_ptr<connpool::HttpConn> conn, DownloadCallback callback) {
  return std::make_shared<FileParallelDownloader>(std::move(memPool), std::move(zel),
                                                  std::move(conn), std::move(callback));
}

}  // namespace datatransfer::singlefiletransfer::zel::download
