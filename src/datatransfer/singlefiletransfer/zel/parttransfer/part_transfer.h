// One part of one file between the local disk and object storage: a PUT of a byte range of
// the local file to the part's presigned URL, or a ranged GET written into the local
// (temporary) file at the part's offset. Bytes stream through a reader that computes their
// CRC-64, reports progress after every read and stops once the task's context has ended.
// Every part is transferred on its caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "base/http/limits.h"
#include "datatransfer/model/transfer_part.h"
#include "datatransfer/singlefiletransfer/connpool/conn_pool.h"
#include "datatransfer/singlefiletransfer/hash/crc64.h"
#include "datatransfer/singlefiletransfer/util/speed_sampling.h"
#include "datatransfer/singlefiletransfer/zel/parttransfer/errors.h"
#include "datatransfer/singlefiletransfer/zel/parttransfer/part_file.h"

namespace datatransfer::singlefiletransfer::ratelimiter {
class RateLimiter;
}

namespace datatransfer::singlefiletransfer::zel::parttransfer {

// The caller's progress function: the part and the bytes just transferred (0 for a
// notification without new bytes). Called on the transferring thread, after every read.
using ProgressListen = std::function<void(const model::PartPtr& part, int64_t n)>;

// Options of one request. A request that moves fewer than `LowSpeedBytes` in any
// `LowSpeedWindow` is stalled: it is given up as a network failure, so a dead peer cannot hold
// a part (or a pause) for ever. Bytes count as they move (reply bytes as they arrive, request
// bytes as the peer takes them), the wait for the reply's headers included; the defaults are
// in base/http/limits.h.
struct commonOption {
  std::optional<int64_t> ContentLength;  // the request body's length
  bool Trace = false;                    // trace the request's connection phases
  std::map<std::string, std::string> Header;
  int64_t LowSpeedBytes = base::http::kPartLowSpeedBytes;
  std::chrono::nanoseconds LowSpeedWindow = base::http::kPartLowSpeedWindow;
};
using OptionFunc = std::function<void(commonOption&)>;
using Options = std::vector<OptionFunc>;

// Sets "Range" to "bytes=<start>-<end>", both inclusive.
OptionFunc Range(int64_t start, int64_t end);
OptionFunc ContentLength(int64_t length);
OptionFunc SetHeader(std::string name, std::string value);
OptionFunc EnableTrace();
// Replaces the low-speed limit; a window of 0 switches it off.
OptionFunc LowSpeedLimit(int64_t bytes, std::chrono::nanoseconds window);

// The result of a part PUT.
struct UploadResult {
  std::string Etag;
  uint64_t ServerCrc64 = 0;   // storage's CRC-64 of the part ("X-Ymt-Hash-Crc64ecma")
  uint64_t ClientCrc64 = 0;   // CRC-64 of the bytes sent, when the caller computed it
  int64_t ContentLength = 0;  // bytes sent
};

// A classified storage reply.
struct YmtResponse {
  int StatusCode = 0;
  base::http::Headers Headers;
  std::string Body;  // the body when it was read (error replies)
  uint64_t ClientCRC = 0;
  uint64_t ServerCRC = 0;
  std::string Etag;
};

// The storage's error, from its XML body.
class YmtServiceError final : public base::ErrorImpl {
 public:
  std::string Code;
  std::string Message;
  std::string RequestID;
  std::string HostID;
  std::string Endpoint;
  std::string RawMessage;  // the whole body text
  int StatusCode = 0;

  std::string Text() const override;
  // Transient storage errors: 408, and 400 with "RequestTimeout" or "RequestTimeTooSkewed".
  bool NeedRetry() const;
};

// The reader through which a part's bytes pass: a stop check before every read, a CRC-64 of
// what is read, the part's TransferredSize and the caller's progress function after every read.
class SpeedTraceReader {
 public:
  // `source` follows the base::http::BodyReader shape: a count, 0 at the end. `rewind`, when
  // given, starts the source over at its first byte.
  SpeedTraceReader(base::Context ctx, ProgressListen progressListen, base::http::BodyReader source,
                   model::PartPtr part, base::http::BodyRewind rewind = {});
  // Up to `len` bytes; 0 at the end of the source; ErrTransferStopped once the context ended.
  base::Result<size_t> Read(char* buf, size_t len);
  // The same for `len` bytes that a source pushed instead (a base::http::BodySink's piece):
  // counted as a read counts them, or ErrTransferStopped once the context ended.
  base::Error Took(const char* data, size_t len);
  // Starts the bytes over from the source's first byte, the CRC-64 with them; false when the
  // source cannot. Bytes read again are not reported again: the part's TransferredSize and the
  // progress function hear only of bytes beyond the furthest read so far.
  bool Rewind();
  uint64_t Crc64() const { return crc64_.Sum64(); }

 private:
  base::Error stopCheck();
  void count(const char* data, size_t len);

  base::Context ctx_;
  std::chrono::steady_clock::time_point startTime_;
  model::PartPtr partInfo_;
  hash::Crc64 crc64_;
  ProgressListen progressListen_;
  base::http::BodyReader reader_;
  base::http::BodyRewind rewind_;
  int64_t position_ = 0;  // bytes read since the source's start
  int64_t furthest_ = 0;  // the furthest position reported
  util::SpeedSampling speedSampling_;
};

class HttpUploader {
 public:
  explicit HttpUploader(connpool::HttpConnPtr conn) : conn_(std::move(conn)) {}
  // One PUT of `body` to `url`, bound to `ctx`. A stop of the body reader gives
  // ErrTransferStopped, other failures to send or receive ErrNetworkFailed, storage errors
  // their mapped error; success needs a 2xx status. `rewind`, when given, starts `body` over,
  // so that a PUT that met a connection the storage had just closed goes again on a new one.
  base::Result<UploadResult> Upload(const base::Context& ctx, base::http::BodyReader body,
                                    const std::string& url, const Options& opts = {},
                                    base::http::BodyRewind rewind = {});

 private:
  connpool::HttpConnPtr conn_;
};

class FilePartUploader {
 public:
  explicit FilePartUploader(connpool::HttpConnPtr conn) : uploader_(std::move(conn)) {}
  // Sends the part's byte range of the file open as `fd` (at `filePath`, for the texts) to the
  // part's Url, read with positioned reads: the parts of one upload attempt all read the one
  // file it opened. On success the part's Etag, MD5 (the ETag again), Crc64 (storage's value)
  // and Completed are set.
  base::Error Upload(const base::Context& ctx, int fd, const std::string& filePath,
                     const model::PartPtr& part, const ProgressListen& listen,
                     const Options& opts = {});
  // The same from the file at `filePath`, opened as base::fs::OpenRegularFile opens it.
  base::Error Upload(const base::Context& ctx, const std::string& filePath,
                     const model::PartPtr& part, const ProgressListen& listen,
                     const Options& opts = {});

 private:
  HttpUploader uploader_;
};

class HttpDownloader {
 public:
  explicit HttpDownloader(connpool::HttpConnPtr conn) : conn_(std::move(conn)) {}
  // One GET of `url`, bound to `ctx`; the reply is returned with its body unread. Failures to
  // send or receive are returned as they are; storage errors mapped.
  base::Result<std::unique_ptr<base::http::Response>> Download(const base::Context& ctx,
                                                               const std::string& url,
                                                               const Options& opts = {});

 private:
  connpool::HttpConnPtr conn_;
  bool trace_ = false;  // not consulted
};

class FilePartDownloader {
 public:
  explicit FilePartDownloader(connpool::HttpConnPtr conn) : downloader_(std::move(conn)) {}
  // Fetches the part's range from its Url into the existing file at `filePath`, at the part's
  // offset; one more try after a connection reset. On success the part's Crc64 (of the bytes
  // received), EndTime and Completed are set. The rate limiter is accepted and not consulted.
  base::Error Download(const base::Context& ctx, const std::string& filePath,
                       const model::PartPtr& part, const ProgressListen& listen,
                       const Options& opts = {}, ratelimiter::RateLimiter* limiter = nullptr);
  // The same into `file`, which the parts of one download share.
  base::Error Download(const base::Context& ctx, PartFile& file, const model::PartPtr& part,
                       const ProgressListen& listen, const Options& opts = {});

 private:
  base::Result<std::string> downloadFile(const base::Context& ctx, PartFile& file,
                                         const model::PartPtr& part, const ProgressListen& listen,
                                         const Options& opts);
  HttpDownloader downloader_;
};

inline HttpUploader NewHttpUploader(connpool::HttpConnPtr conn) {
  return HttpUploader(std::move(conn));
}
inline FilePartUploader NewFilePartUploader(connpool::HttpConnPtr conn) {
  return FilePartUploader(std::move(conn));
}
inline HttpDownloader NewHttpDownloader(connpool::HttpConnPtr conn) {
  return HttpDownloader(std::move(conn));
}
inline FilePartDownloader NewFilePartDownloader(connpool::HttpConnPtr conn) {
  return FilePartDownloader(std::move(conn));
}

// Classifies a storage reply (see the .cpp for the status rules); reads the body of an
// error reply.
base::Result<YmtResponse> handleResponse(base::http::Response& response);
// The storage error of an XML error body, or the parse failure.
base::Result<YmtServiceError> serviceErrFromXML(const std::string& body, int statusCode,
                                                const std::string& requestID);
// A storage error with a known code becomes its named error; 403 otherwise ErrAccessDenied.
base::Error parseYmtErr(const base::Error& err);

}  // namespace datatransfer::singlefiletransfer::zel::parttransfer
