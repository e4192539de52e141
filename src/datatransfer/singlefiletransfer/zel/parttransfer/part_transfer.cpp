/*
 * Moves one part of a file to or from storage over HTTP, as a PUT read straight from the file or a
 * ranged GET written into it. The file-level classes own the byte range, the checks and the part's
 * final fields; the HTTP-level classes build the request from the options, run it under a stall
 * guard and classify the reply through handleResponse and parseYmtErr. In both directions the
 * bytes pass through a SpeedTraceReader, which keeps the CRC-64, the progress and the stop check
 * together. The caller's part is updated along the way, and Completed is set only after the checks
 * have passed. A stop of the context may be noticed at several layers, so failures go through one
 * function that settles the part's error and tells the listener.
 */
#include "datatransfer/singlefiletransfer/zel/parttransfer/part_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <pugixml.hpp>
#include <utility>

#include "base/error/system_error.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "datatransfer/singlefiletransfer/zel/parttransfer/stall_guard.h"
#include "datatransfer/singlefiletransfer/zel/utils/url.h"
#include "datatransfer/utils/utils.h"

namespace datatransfer::singlefiletransfer::zel::parttransfer {

namespace {

namespace log = base::log;
namespace dtu = datatransfer::utils;
namespace urls = datatransfer::singlefiletransfer::zel::utils;
using base::http::Response;
using base::http::TransportError;

// A failure of the local file carries the system's error, so that a denied or missing file is
// told apart from the rest.
base::Error errnoError(const char* what, const std::string& path, int err) {
  return base::NewSystemError(what, path, err);
}

// "Content-Type" from "content-type": the canonical form of a header name.
std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  // True at the start and after each '-', so "x-ymt-request-id" becomes "X-Ymt-Request-Id". Only
  // ASCII letters change; digits and other characters are copied.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Options run in list order on one commonOption, so a later one overwrites what an earlier one set
// under the same key. FilePartDownloader relies on this when it appends its Range last. Empty
// functions are skipped.
commonOption applyOptions(const Options& opts) {
  commonOption o;
  for (const auto& f : opts) {
    if (f) f(o);
  }
  return o;
}

void addHeaders(base::http::Request& req, const commonOption& o) {
  for (const auto& [name, value] : o.Header) req.headers.push_back({canonicalHeader(name), value});
}

// The reply of a GET, carrying the stall guard of its exchange while its body is read.
class guardedResponse final : public Response {
 public:
  // Copies the reply's public fields out of the wrapped response, because callers such as
  // checkRangeReply read them from this object and not through a method.
  guardedResponse(std::unique_ptr<Response> inner, std::unique_ptr<stallGuard> guard)
      : inner_(std::move(inner)), guard_(std::move(guard)) {
    status_code = inner_->status_code;
    status_text = inner_->status_text;
    proto = inner_->proto;
    headers = inner_->headers;
    trace = inner_->trace;
  }
  // Closes the exchange while both members are still alive. Close can thus reach the inner
  // response a second time when the caller has already closed it.
  ~guardedResponse() override { Close(); }
  base::Result<size_t> Read(char* buf, size_t len) override { return seen(inner_->Read(buf, len)); }
  base::Result<size_t> ReadFull(char* buf, size_t len) override {
    return seen(inner_->ReadFull(buf, len));
  }
  base::Result<int64_t> ReadTo(const base::http::BodySink& sink) override {
    return seen(inner_->ReadTo(sink));
  }
  void Close() override { inner_->Close(); }

 private:
  // Shared by the three read calls: a read that failed after the guard fired is reported as the
  // stall, not as whatever error the broken exchange gave. A read that succeeded passes unchanged
  // even then.
  template <typename T>
  base::Result<T> seen(base::Result<T> n) {
    if (!n && guard_->Stalled()) return base::Fail(guard_->StallError());
    return n;
  }

  // The guard lives as long as the response, so the body is watched after HttpDownloader::Download
  // has returned.
  std::unique_ptr<Response> inner_;
  std::unique_ptr<stallGuard> guard_;
};

// A part whose transfer failed because its task's context ended is stopped, whichever layer
// noticed the end first: its Error says so and the listener hears of it once.
base::Error stopped(const base::Context& ctx, const model::PartPtr& part,
                    const ProgressListen& listen, const base::Error& err) {
  // With the context still running the error is the part's own. ErrNetworkFailed is kept even when
  // the context has ended by now.
  if (!ctx.Done() || base::Is(err, ErrNetworkFailed)) return err;
  // SpeedTraceReader::stopCheck may already have set this error and called the listener; the
  // comparison prevents a second call for the same stop.
  if (part->Error != ErrTransferStopped) {
    part->Error = ErrTransferStopped;
    if (listen) listen(part, 0);
  }
  return ErrTransferStopped;
}

bool isNetworkError(const base::Error& err) { return base::As<TransportError>(err) != nullptr; }

// Only this kind of transport error earns a download its second attempt in
// FilePartDownloader::Download.
bool isConnectionReset(const base::Error& err) {
  auto* t = base::As<TransportError>(err);
  return t && t->kind() == TransportError::Kind::Reset;
}

// The numbers of "bytes <first>-<last>/<total or *>".
bool parseContentRange(std::string_view v, int64_t& first, int64_t& last) {
  if (!v.starts_with("bytes ")) return false;
  v.remove_prefix(6);
  size_t dash = v.find('-');
  size_t slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return false;
  }
  auto num = [](std::string_view s, int64_t& out) {
    // The number must fill its whole field: from_chars alone would accept "99x" as 99. On a false
    // return the outputs may already be partly set, so the caller must test the result first.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
  };
  return num(v.substr(0, dash), first) && num(v.substr(dash + 1, slash - dash - 1), last);
}

// A reply to a ranged GET holds exactly the part: 206 with the part's Content-Range, or 200
// when the part is the whole object.
base::Error checkRangeReply(const Response& resp, const model::TransferPart& part) {
  // Both ends are inclusive, as in the Range header: Offset 100 and Size 50 give 100-149.
  const int64_t first = part.Offset;
  const int64_t last = part.Offset + part.Size - 1;
  if (resp.status_code == 206) {
    auto cr = base::http::FindHeader(resp.headers, "Content-Range");
    int64_t f = 0, l = 0;
    if (cr && parseContentRange(*cr, f, l) && f == first && l == last) return {};
    return base::WithText(ErrUnexpectedResponse,
                          fmt::format("ymt: range {}-{} answered with Content-Range \"{}\"", first,
                                      last, cr.value_or("")));
  }
  // A server may ignore Range and send the whole object with 200. That equals the part only when
  // the part starts at 0 and the length matches; for any later part the bytes would land at the
  // wrong offset.
  if (resp.status_code == 200 && part.Offset == 0) {
    auto cl = base::http::FindHeader(resp.headers, "Content-Length");
    int64_t n = -1;
    // Without a length the reply is let through, and downloadFile compares the bytes it received
    // with the part's size.
    if (!cl) return {};  // the byte count decides
    auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
    if (ec == std::errc() && n == part.Size) return {};
  }
  return base::WithText(ErrUnexpectedResponse, fmt::format("ymt: range {}-{} answered with {}",
                                                           first, last, resp.status_text));
}

}  // namespace

// ---- options ----

OptionFunc Range(int64_t start, int64_t end) {
  // The end is inclusive: Range(0, 99) asks for 100 bytes. A second Range replaces the first, as
  // both write the same key.
  return
      [start, end](commonOption& o) { o.Header["Range"] = fmt::format("bytes={}-{}", start, end); };
}
OptionFunc ContentLength(int64_t length) {
  // Upload uses this as the request's body size and returns it in the result; it is not a count of
  // the bytes sent.
  return [length](commonOption& o) { o.ContentLength = length; };
}
OptionFunc SetHeader(std::string name, std::string value) {
  return [name = std::move(name), value = std::move(value)](commonOption& o) {
    o.Header[name] = value;
  };
}
OptionFunc EnableTrace() {
  return [](commonOption& o) { o.Trace = true; };
}
OptionFunc LowSpeedLimit(int64_t bytes, std::chrono::nanoseconds window) {
  // Both values go unchanged to the stallGuard that each exchange creates.
  return [bytes, window](commonOption& o) {
    o.LowSpeedBytes = bytes;
    o.LowSpeedWindow = window;
  };
}

// ---- storage errors ----

std::string YmtServiceError::Text() const {
  if (!Endpoint.empty()) {
    return fmt::format(
        "ymt: service returned zelerror: StatusCode={}, ErrorCode={}, ErrorMessage=\"{}\", "
        "RequestId={}, Endpoint={}",
        StatusCode, Code, Message, RequestID, Endpoint);
  }
  return fmt::format(
      "ymt: service returned zelerror: StatusCode={}, ErrorCode={}, ErrorMessage=\"{}\", "
      "RequestId={}",
      StatusCode, Code, Message, RequestID);
}

// Status 408 counts whatever its code; status 400 counts only with one of the two time-related
// codes. Every other status gives false, 5xx included.
bool YmtServiceError::NeedRetry() const {
  if (StatusCode == 408) return true;
  return StatusCode == 400 && (Code == "RequestTimeout" || Code == "RequestTimeTooSkewed");
}

base::Result<YmtServiceError> serviceErrFromXML(const std::string& body, int statusCode,
                                                const std::string& requestID) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  // Fails on a body that is not XML or whose root is not Error. A missing child element is no
  // failure: pugixml gives empty text for it, so the field stays empty.
  if (!parsed) return base::Fail(base::Errorf("xml: {}", parsed.description()));
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "Error") {
    return base::Fail(base::Errorf("xml: expected element Error, found {}", root.name()));
  }
  YmtServiceError e;
  e.Code = root.child("Code").text().get();
  e.Message = root.child("Message").text().get();
  e.RequestID = requestID;  // the header's value replaces the body's
  e.HostID = root.child("HostId").text().get();
  e.Endpoint = root.child("Endpoint").text().get();
  e.RawMessage = body;
  e.StatusCode = statusCode;
  return e;
}

// Sorts a reply by status alone. The body is read only for 400 to 505; on success it is left
// unread, since for a GET it is the part's data, still to be streamed by the caller.
base::Result<YmtResponse> handleResponse(Response& response) {
  const int status = response.status_code;
  YmtResponse out;
  out.StatusCode = status;
  out.Headers = response.headers;
  if (status >= 400 && status <= 505) {
    auto body = response.ReadAll();
    if (!body) {
      // The type of the transport error is dropped here, so a reset while an error body is being
      // read does not count as a connection reset later.
      if (isNetworkError(body.error())) return base::Fail(ErrNetworkFailed);
      return base::Fail(body.error());
    }
    out.Body = *body;
    std::string requestID =
        base::http::FindHeader(response.headers, "X-Ymt-Request-Id").value_or("");
    // With no body there is no storage code to read, so Code stays empty and the status and
    // request ID are all that is known. The error keeps its type, which lets parseYmtErr still
    // recognise a 403.
    if (body->empty()) {
      YmtServiceError e;
      e.StatusCode = status;
      e.RequestID = requestID;
      return base::Fail(base::MakeError<YmtServiceError>(std::move(e)));
    }
    auto parsed = serviceErrFromXML(*body, status, requestID);
    // This error is not a YmtServiceError, so parseYmtErr hands it on as it is.
    if (!parsed) {
      return base::Fail(
          base::Errorf("ymt: service returned invalid response body, status = {}, RequestId = {}",
                       response.status_text, requestID));
    }
    return base::Fail(base::MakeError<YmtServiceError>(std::move(*parsed)));
  }
  // Only 2xx is success: anything else (1xx, 3xx, beyond 505) did not store or deliver the
  // part, whatever headers it carries.
  if (status < 200 || status > 299) {
    return base::Fail(
        base::WithText(ErrUnexpectedResponse,
                       fmt::format("ymt: service returned {},{}", status, response.status_text)));
  }
  out.ServerCRC = hash::ParseCRC64(
      base::http::FindHeader(response.headers, "X-Ymt-Hash-Crc64ecma").value_or(""));
  // A missing ETag header gives an empty string, not an error.
  out.Etag = base::http::FindHeader(response.headers, "ETag").value_or("");
  return out;
}

base::Error parseYmtErr(const base::Error& err) {
  auto* e = base::As<YmtServiceError>(err);
  if (!e) return err;
  // The storage code is the more precise source and is tried first; the plain 403 rule catches
  // denied requests whose code has no mapping. Errors of other types, and unmapped ones, come back
  // unchanged.
  if (base::Error mapped = ymtErrorFor(e->Code)) return mapped;
  if (e->StatusCode == 403) return ErrAccessDenied;
  return err;
}

// ---- the reader ----

SpeedTraceReader::SpeedTraceReader(base::Context ctx, ProgressListen progressListen,
                                   base::http::BodyReader source, model::PartPtr part,
                                   base::http::BodyRewind rewind)
    : ctx_(std::move(ctx)),
      startTime_(std::chrono::steady_clock::now()),
      partInfo_(std::move(part)),
      progressListen_(std::move(progressListen)),
      reader_(std::move(source)),
      rewind_(std::move(rewind)),
      speedSampling_(20, 0.05) {}

base::Result<size_t> SpeedTraceReader::Read(char* buf, size_t len) {
  // The check comes before the source is touched, so no more bytes are read once the context has
  // ended. In an upload the error travels through the transport and ends the PUT.
  if (base::Error err = stopCheck()) return base::Fail(err);
  auto n = reader_(buf, len);
  if (!n) return n;
  count(buf, *n);
  return n;
}

// The counterpart of Read for bytes that were pushed by the HTTP layer: downloadFile builds the
// reader without a source and reports each piece here.
base::Error SpeedTraceReader::Took(const char* data, size_t len) {
  if (base::Error err = stopCheck()) return err;
  count(data, len);
  return {};
}

base::Error SpeedTraceReader::stopCheck() {
  // The part's error is set before the listener is called, so the listener sees it.
  if (!ctx_.Done()) return {};
  partInfo_->Error = ErrTransferStopped;
  if (progressListen_) progressListen_(partInfo_, 0);
  return ErrTransferStopped;
}

void SpeedTraceReader::count(const char* data, size_t len) {
  crc64_.Update(data, len);
  position_ += static_cast<int64_t>(len);
  // Progress counts only bytes beyond the furthest point reached. After 100 bytes and a rewind,
  // reading 60 gives position 60 and fresh 0; 60 more give position 120 and fresh 20.
  // TransferredSize therefore ends at 120, not 220, while the CRC covers the current pass only.
  const int64_t fresh = std::max<int64_t>(0, position_ - furthest_);
  furthest_ += fresh;
  partInfo_->TransferredSize += fresh;
  if (progressListen_) progressListen_(partInfo_, fresh);
}

bool SpeedTraceReader::Rewind() {
  // When the source cannot go back, nothing is changed and the caller is told so.
  if (!rewind_ || !rewind_()) return false;
  // The checksum must restart with the bytes, or it would cover the first pass too. furthest_ is
  // deliberately left alone so that repeated bytes are not reported as new progress.
  crc64_.Reset();
  position_ = 0;
  return true;
}

// ---- PUT ----

base::Result<UploadResult> HttpUploader::Upload(const base::Context& ctx,
                                                base::http::BodyReader body, const std::string& url,
                                                const Options& opts,
                                                base::http::BodyRewind rewind) {
  auto [spanCtx, span] = dtu::Start(ctx, "HttpUploader");
  const dtu::SpanScope endSpan(span);

  commonOption o = applyOptions(opts);
  // The exchange runs under the task's context: a pause stops a PUT that is waiting for its
  // reply as well as one that is sending.
  stallGuard guard(spanCtx, o.LowSpeedBytes, o.LowSpeedWindow);

  base::http::Request req;
  req.method = "PUT";
  req.url = url;
  // A failure of the body's own source (the local file) is that failure, not the network's.
  base::Error bodyErr;
  // Notes the source's error in a local of this function, captured by reference, so it can be told
  // apart from a transport error after Do returns.
  req.body_reader = [&bodyErr, body = std::move(body)](char* buf,
                                                       size_t len) -> base::Result<size_t> {
    auto n = body(buf, len);
    if (!n) bodyErr = n.error();
    return n;
  };
  req.body_size = o.ContentLength;
  req.body_rewind = std::move(rewind);
  req.progress = guard.Counter();
  addHeaders(req, o);

  std::shared_ptr<connpool::RequestTraceInfo> traceInfo;
  if (o.Trace) {
    traceInfo = std::make_shared<connpool::RequestTraceInfo>();
    traceInfo->ctx = spanCtx;
  }
  auto resp = conn_->Do(guard.ctx(), std::move(req), traceInfo);
  if (!resp) {
    const base::Error& err = resp.error();
    // The order of the checks decides the result: a stop comes first, then the body source's own
    // error, then the network. The text search finds a stop that was wrapped in a way Is does not
    // recognise. The last condition excludes a stall, which is a network failure even if the
    // context has ended meanwhile.
    if (base::Is(err, ErrTransferStopped) ||
        err.Text().find("ErrTransferStopped") != std::string::npos ||
        (ctx.Done() && !guard.Stalled())) {
      return base::Fail(ErrTransferStopped);
    }
    if (bodyErr) return base::Fail(bodyErr);
    // The detailed cause goes to the log only, without URL queries; the caller gets
    // ErrNetworkFailed.
    base::Error cause = guard.Stalled() ? guard.StallError() : err;
    log::Warnf("NetWorkFailed", {log::String("error", urls::StripURLQueries(cause.Text()))});
    return base::Fail(ErrNetworkFailed);
  }
  std::unique_ptr<Response> r = std::move(*resp);
  // Must run before Close, because an error reply's body is read here.
  auto classified = handleResponse(*r);
  r->Close();
  if (!classified) return base::Fail(parseYmtErr(classified.error()));
  UploadResult result;
  result.Etag = classified->Etag;
  result.ServerCrc64 = classified->ServerCRC;
  result.ContentLength = o.ContentLength.value_or(0);
  return result;
}

base::Error FilePartUploader::Upload(const base::Context& ctx, const std::string& filePath,
                                     const model::PartPtr& part, const ProgressListen& listen,
                                     const Options& opts) {
  // Only a regular file: a file that has become a pipe or a device might never end.
  auto opened = base::fs::OpenRegularFile(filePath);
  if (!opened) return opened.error();
  // The overload below borrows this descriptor and does not close it.
  const base::fs::Fd file(*opened);
  return Upload(ctx, file.Get(), filePath, part, listen, opts);
}

base::Error FilePartUploader::Upload(const base::Context& ctx, int fd, const std::string& filePath,
                                     const model::PartPtr& part, const ProgressListen& listen,
                                     const Options& opts) {
  platform::trace::StartOptions so;
  so.attributes.push_back({"PartNumber", part->PartNumber});
  auto [spanCtx, span] = dtu::Start(ctx, "FilePartUploader", so);
  const dtu::SpanScope endSpan(span);

  // The part's byte range, read straight into the transport's buffer with positioned reads.
  const int64_t end = part->Offset + part->Size;
  // The next file offset to read. The source and the rewind function both hold it by reference, so
  // the request must not touch its body after this function has returned. pread leaves the
  // descriptor's own position alone, so parts can share one descriptor.
  int64_t pos = part->Offset;
  base::http::BodyReader source = [&](char* buf, size_t len) -> base::Result<size_t> {
    // Never reads past the part: with Offset 1000 and Size 500, end is 1500; at pos 1480 a 64-byte
    // buffer gets 20 bytes. At pos 1500 nothing is wanted and the 0 returned marks the end of the
    // body.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), end - pos));
    if (want == 0) return size_t{0};
    for (;;) {
      ssize_t n = ::pread(fd, buf, want, pos);
      // A signal interrupted the call before any byte was read, so the same range is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(errnoError("read", filePath, errno));
      if (n == 0) {
        // The file shrank under the upload: sending less would store a short part.
        return base::Fail(base::Errorf("read {}: the file ends at {}, before the part's end {}",
                                       filePath, pos, end));
      }
      pos += n;
      return static_cast<size_t>(n);
    }
  };
  // The range can be read again from its start, so a PUT that met a connection the storage
  // had closed goes again on a new one instead of failing the part.
  auto reader = std::make_shared<SpeedTraceReader>(spanCtx, listen, std::move(source), part, [&] {
    pos = part->Offset;
    return true;
  });
  auto result = uploader_.Upload(
      spanCtx, [reader](char* buf, size_t len) { return reader->Read(buf, len); }, part->Url, opts,
      [reader] { return reader->Rewind(); });
  base::Error err;
  // The comparison further on is skipped when storage gave no nonzero CRC. The reader's CRC
  // belongs to the last pass alone, since Rewind resets it.
  if (!result) {
    err = result.error();
  } else if (result->ServerCrc64 != 0 && result->ServerCrc64 != reader->Crc64()) {
    // Storage holds other bytes than were read from the file.
    err = base::WithText(ErrPartCrc64Mismatch,
                         fmt::format("ErrPartCrc64Mismatch: part {} sent with CRC-64 {}, stored "
                                     "with {}",
                                     part->PartNumber, reader->Crc64(), result->ServerCrc64));
  }
  if (err) {
    // Must come before the log and the return, so that both show a stop as a stop.
    err = stopped(ctx, part, listen, err);
    log::Warnf("PartUploadFailed",
               {log::String("ActionID", part->ActionID), log::Int64("PartNumber", part->PartNumber),
                log::String("Url", urls::URLWithoutQuery(part->Url)),
                log::String("error", urls::StripURLQueries(err.Text()))});
    return err;
  }
  part->Etag = result->Etag;
  // Stores the value storage reported, which equals the reader's unless it is 0.
  part->Crc64 = hash::CRC64Text(result->ServerCrc64);
  part->MD5 = result->Etag;
  part->Completed = true;
  // Reports 0 new bytes: the call tells the listener that the part is complete, so the fields are
  // filled in first.
  if (listen) listen(part, 0);
  return {};
}

// ---- GET ----

base::Result<std::unique_ptr<Response>> HttpDownloader::Download(const base::Context& ctx,
                                                                 const std::string& url,
                                                                 const Options& opts) {
  auto [spanCtx, span] = dtu::Start(ctx, "HttpDownloader");
  const dtu::SpanScope endSpan(span);

  commonOption o = applyOptions(opts);
  // On the heap, unlike in the PUT, because it is handed over to the returned response and must
  // stay in place until the body has been read.
  auto guard = std::make_unique<stallGuard>(spanCtx, o.LowSpeedBytes, o.LowSpeedWindow);

  base::http::Request req;
  req.method = "GET";
  req.url = url;
  // A GET carries no body, so a ContentLength option has nothing to describe.
  addHeaders(req, o);
  req.progress = guard->Counter();

  std::shared_ptr<connpool::RequestTraceInfo> traceInfo;
  if (o.Trace) {
    traceInfo = std::make_shared<connpool::RequestTraceInfo>();
    traceInfo->ctx = spanCtx;
  }
  auto resp = conn_->Do(guard->ctx(), std::move(req), traceInfo);
  if (!resp) {
    if (guard->Stalled()) return base::Fail(guard->StallError());
    // Passed on unchanged, so that FilePartDownloader can still recognise a connection reset.
    return base::Fail(resp.error());
  }
  std::unique_ptr<Response> r = std::move(*resp);
  auto classified = handleResponse(*r);
  if (!classified) {
    r->Close();
    return base::Fail(parseYmtErr(classified.error()));
  }
  return std::unique_ptr<Response>(
      std::make_unique<guardedResponse>(std::move(r), std::move(guard)));
}

base::Error FilePartDownloader::Download(const base::Context& ctx, const std::string& filePath,
                                         const model::PartPtr& part, const ProgressListen& listen,
                                         const Options& opts, ratelimiter::RateLimiter* limiter) {
  (void)limiter;  // speed limits are stored and reported only
  auto file = PartFile::Open(filePath);
  if (!file) return file.error();
  return Download(ctx, **file, part, listen, opts);
}

base::Error FilePartDownloader::Download(const base::Context& ctx, PartFile& file,
                                         const model::PartPtr& part, const ProgressListen& listen,
                                         const Options& opts) {
  // A copy, because the caller's options may serve other parts. Range goes last and so wins over a
  // Range already among them.
  Options all = opts;
  all.push_back(Range(part->Offset, part->Offset + part->Size - 1));
  base::Result<std::string> crc;
  // At most two attempts, the second only after a connection reset and while the context is
  // running. Each attempt requests the full range and writes it again from the part's offset.
  for (int attempt = 0; attempt < 2; attempt++) {
    // Each attempt counts with a new SpeedTraceReader, so the size of a failed first attempt has
    // to be dropped or its bytes would be counted twice.
    part->TransferredSize = 0;
    crc = downloadFile(ctx, file, part, listen, all);
    if (crc || !isConnectionReset(crc.error()) || ctx.Done()) break;
  }
  if (!crc) return stopped(ctx, part, listen, crc.error());
  part->Crc64 = *crc;
  part->EndTime = model::Time::Now();
  part->Completed = true;
  if (listen) listen(part, 0);
  return {};
}

base::Result<std::string> FilePartDownloader::downloadFile(const base::Context& ctx, PartFile& file,
                                                           const model::PartPtr& part,
                                                           const ProgressListen& listen,
                                                           const Options& opts) {
  auto resp = downloader_.Download(ctx, part->Url, opts);
  if (!resp) return base::Fail(resp.error());
  std::unique_ptr<Response> r = std::move(*resp);
  // Checked before any byte is written, so a reply with the wrong range leaves the file untouched.
  if (base::Error err = checkRangeReply(*r, *part)) return base::Fail(err);

  // The reply's bytes are taken where the HTTP layer receives them and copied once, into a
  // block that is written with one positioned write once it is full: the writes of one file
  // take turns (PartFile), and few large ones cost far fewer system calls than the pieces in
  // which the bytes arrive.
  SpeedTraceReader reader(ctx, listen, {}, part);
  part->StartTime = model::Time::Now();
  PartFile::Block block;
  // Bytes waiting in the block. The next byte received belongs at Offset + written + fill.
  size_t fill = 0;
  int64_t written = 0;  // the part's bytes written into the file
  auto writeBlock = [&]() -> base::Error {
    if (fill == 0) return {};
    if (base::Error err = file.WriteAt(block.Data(), fill, part->Offset + written)) return err;
    // fill is emptied and written advanced only after the write has succeeded, so written never
    // counts bytes that are not in the file.
    written += static_cast<int64_t>(std::exchange(fill, 0));
    return {};
  };
  auto got = r->ReadTo([&](const char* data, size_t len) -> base::Error {
    if (base::Error err = reader.Took(data, len)) return err;
    // Tested before copying, so that no surplus byte overwrites the next part's range. With Size
    // 100, 90 bytes waiting and 20 arriving, 110 exceeds 100 and the part fails.
    if (written + static_cast<int64_t>(fill + len) > part->Size) {
      return base::WithText(ErrPartSizeMismatch,
                            fmt::format("ErrPartSizeMismatch: part {} of {} bytes got more",
                                        part->PartNumber, part->Size));
    }
    while (len > 0) {
      // A piece may straddle blocks. If a block held 8 bytes, with 6 waiting and 5 arriving, 2
      // would fill it and be written out, and the other 3 would start it anew.
      const size_t n = std::min(len, PartFile::kBlockSize - fill);
      std::memcpy(block.Data() + fill, data, n);
      fill += n;
      data += n;
      len -= n;
      if (fill == PartFile::kBlockSize) {
        if (base::Error err = writeBlock()) return err;
      }
    }
    return {};
  });
  if (!got) return base::Fail(got.error());
  // Writes the last, partly filled block; without it the tail of most parts would be lost. After a
  // failed read the waiting bytes are not written.
  if (base::Error err = writeBlock()) return base::Fail(err);
  // A body can end early without a read error, for instance when the reply gave no length, so the
  // total is compared once more.
  if (written != part->Size) {
    return base::Fail(base::WithText(ErrPartSizeMismatch,
                                     fmt::format("ErrPartSizeMismatch: part {} of {} bytes got {}",
                                                 part->PartNumber, part->Size, written)));
  }
  return hash::CRC64Text(reader.Crc64());
}

}  // namespace datatransfer::singlefiletransfer::zel::parttransfer
