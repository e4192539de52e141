/*
 * Builds one parallel downloader up front and hands that same instance to each caller, so what it
 * remembers of written parts outlives a single download.
 */
#include "datatransfer/singlefiletransfer/zel/download/downloader.h"

namespace datatransfer::singlefiletransfer::zel::download {

std::shared_ptr<FileDownloader> DownloaderFactory::GetDownloader(const base::Context&) const {
  return parallelDownloader;
}

std::shared_ptr<DownloaderFactory> NewDownloaderFactory(
    std::shared_ptr<memorypool::MemoryPool> memPool, std::shared_ptr<connpool::HttpConn> conn,
    std::shared_ptr<::zel::Zel> zel, DownloadCallback callback) {
  auto f = std::make_shared<DownloaderFactory>();
  // Copied before the call below moves both pointers away; after it, these fields would be left
  // null.
  f->memPool = memPool;
  f->conn = conn;
  f->parallelDownloader = NewFileParallelDownloader(std::move(memPool), std::move(zel),
                                                    std::move(conn), std::move(callback));
  return f;
}

}  // namespace datatransfer::singlefiletransfer::zel::download
