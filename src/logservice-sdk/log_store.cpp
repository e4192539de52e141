/*
 * Writes log groups to a log store. PutLogs and PostLogStoreLogs encode the group and PutRawLog
 * takes bytes as they are; they all end in send, which compresses the body if so configured, sets
 * the headers and posts it. An empty group or empty raw data returns success without a request.
 */
#include <lz4.h>

#include "base/text/text.h"
#include "logservice-sdk/client.h"

namespace logservicesdk {

// Builds an LZ4 block made of literals only. The token's high four bits hold the length up to 14;
// 15 means more length bytes follow, each 255 adding on until a smaller byte ends the run. For 300
// bytes that is F0, FF, 1E (15 + 255 + 30), then the data. Output stops where dst is full, so the
// block is complete only if dst has room for it.
size_t copyIncompressible(std::string_view src, std::span<char> dst) {
  size_t n = 0;
  auto put = [&](char c) {
    if (n >= dst.size()) return false;
    dst[n++] = c;
    return true;
  };
  size_t len = src.size();
  if (len < 15) {
    if (!put(static_cast<char>(len << 4))) return n;
  } else {
    if (!put(static_cast<char>(0xF0))) return n;
    size_t rest = len - 15;
    // A rest of exactly 255 writes FF and then 00, since only a byte below 255 ends the length.
    for (; rest >= 255; rest -= 255) {
      if (!put(static_cast<char>(0xFF))) return n;
    }
    if (!put(static_cast<char>(rest))) return n;
  }
  size_t room = std::min(len, dst.size() - n);
  std::copy_n(src.data(), room, dst.data() + n);
  return n + room;
}

base::Error LogStore::SetPutLogCompressType(int compressType) {
  // A rejected value leaves the earlier setting in place.
  if (compressType < 0 || compressType >= Compress_Max) return InvalidCompressError;
  putLogCompressType = compressType;
  return {};
}

base::Error LogStore::PutLogs(const LogGroup& lg) {
  if (lg.Logs.empty()) return {};
  auto encoded = Marshal(lg);
  if (!encoded) return NewClientError(encoded.error());
  return send(*encoded, "/logstores/" + base::text::PathEscape(Name));
}

base::Error LogStore::PostLogStoreLogs(const LogGroup& lg,
                                       const std::optional<std::string>& hashKey) {
  if (lg.Logs.empty()) return {};
  // With no key there is no shard to route by, so the plain path is used.
  if (!hashKey || hashKey->empty()) return PutLogs(lg);
  auto encoded = Marshal(lg);
  if (!encoded) return NewClientError(encoded.error());
  return send(*encoded, "/logstores/" + base::text::PathEscape(Name) +
                            "/shards/route?key=" + base::text::QueryEscape(*hashKey));
}

// The bytes are not decoded or checked for required fields here.
base::Error LogStore::PutRawLog(std::string_view rawLogData) {
  if (rawLogData.empty()) return {};
  return send(rawLogData, "/logstores/" + base::text::PathEscape(Name));
}

base::Error LogStore::send(std::string_view encoded, const std::string& uri) {
  HeaderMap headers;
  std::string body;
  const size_t n = encoded.size();
  if (putLogCompressType == Compress_LZ4) {
    // Must come before the casts to int below, which larger sizes could overflow.
    if (n > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
      return NewClientError(base::NewError("lz4: log group too large to compress"));
    }
    // LZ4's worst-case output size: 1000 bytes of input get a buffer of 1019.
    body.assign(n + n / 255 + 16, '\0');
    int out = LZ4_compress_default(encoded.data(), body.data(), static_cast<int>(n),
                                   static_cast<int>(body.size()));
    if (out < 0) return NewClientError(base::NewError("lz4: compression failed"));
    if (out == 0) {
      out =
          static_cast<int>(copyIncompressible(encoded, std::span<char>(body.data(), body.size())));
    }
    body.resize(static_cast<size_t>(out));
    headers["x-log-compresstype"] = "lz4";
  } else {
    body.assign(encoded);
  }
  headers["Content-Type"] = "application/x-protobuf";
  // The size before compression; a raw LZ4 block does not record it.
  headers["x-log-bodyrawsize"] = std::to_string(n);
  auto resp = project.request("POST", uri, headers, &body);
  if (!resp) return NewClientError(resp.error());
  // The reply's content is not used; it is read to its end so the connection can be reused.
  auto drained = (*resp)->ReadAll();
  (*resp)->Close();
  (void)drained;  // a reply cut short after status 200 does not undo the write
  return {};
}

}  // namespace logservicesdk
