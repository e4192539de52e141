// The log group and its companions in the log service's protobuf wire format, with an encoder,
// size calculator and decoder of our own: their output order, required-field checks, handling of
// unknown fields and error texts are fixed by what the service and the library's callers expect
// (log.proto beside this file is the schema they follow).
//
// Singular fields are std::optional: presence, not emptiness, decides whether a field is
// written. Unknown fields met while decoding are kept as raw bytes and written back after the
// known ones. Messages are plain values; reading one from several threads is safe, changing one
// needs exclusive access.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace logservicesdk {

inline const base::Error ErrRequiredNotSet = base::NewError("proto: required field not set");
inline const base::Error ErrInvalidLengthLog =
    base::NewError("proto: negative length found during unmarshaling");
inline const base::Error ErrIntOverflowLog = base::NewError("proto: integer overflow");
inline const base::Error ErrUnexpectedEOF = base::NewError("unexpected EOF");
// Unknown fields may be groups within groups; skipping them stops at this depth, so that a
// hostile reply cannot make the decoder walk an unbounded nesting.
inline constexpr int kMaxGroupDepth = 100;
inline const base::Error ErrGroupTooDeep =
    base::NewError("proto: groups nested more than 100 deep");

struct LogContent {
  std::optional<std::string> Key;    // 1, required
  std::optional<std::string> Value;  // 2, required
  std::string unknownFields;

  const std::string& GetKey() const;
  const std::string& GetValue() const;
};

struct Log {
  std::optional<uint32_t> Time;      // 1, required: seconds since the Unix epoch
  std::vector<LogContent> Contents;  // 2

  std::string unknownFields;

  uint32_t GetTime() const { return Time.value_or(0); }
  const std::vector<LogContent>& GetContents() const { return Contents; }
};

struct LogTag {
  std::optional<std::string> Key;    // 1, required
  std::optional<std::string> Value;  // 2, required
  std::string unknownFields;

  const std::string& GetKey() const;
  const std::string& GetValue() const;
};

struct LogGroup {
  std::vector<Log> Logs;                   // 1
  std::optional<std::string> Category;     // 2
  std::optional<std::string> Topic;        // 3
  std::optional<std::string> Source;       // 4
  std::optional<std::string> MachineUUID;  // 5
  std::vector<LogTag> LogTags;             // 6
  std::string unknownFields;

  const std::vector<Log>& GetLogs() const { return Logs; }
  const std::string& GetCategory() const;
  const std::string& GetTopic() const;
  const std::string& GetSource() const;
  const std::string& GetMachineUUID() const;
  const std::vector<LogTag>& GetLogTags() const { return LogTags; }
};

struct KsvLogPackage {
  std::optional<std::string> Data;        // 1 "data", required bytes
  std::optional<int32_t> UncompressSize;  // 2 "uncompress_size"
  std::string unknownFields;

  const std::string& GetData() const;
  int32_t GetUncompressSize() const { return UncompressSize.value_or(0); }
};

struct KsvLogPackageList {
  std::vector<KsvLogPackage> Packages;  // 1 "packages"
  std::string unknownFields;

  const std::vector<KsvLogPackage>& GetPackages() const { return Packages; }
};

struct LogGroupList {
  std::vector<LogGroup> LogGroups;  // 1
  std::string unknownFields;

  const std::vector<LogGroup>& GetLogGroups() const { return LogGroups; }
};

// The operations every message offers, as free functions over the seven types:
//   Size(m)            the exact length of the encoding;
//   MarshalTo(m, buf)  writes the encoding at the start of `buf` (at least Size(m) bytes) and
//                      returns the count written;
//   Marshal(m)         allocates exactly Size(m) bytes and fills them;
//   Unmarshal(m, in)   decodes `in` into `m`, adding to what it holds (strings replace,
//                      lists append); a failure leaves what was taken in so far;
//   Reset(m)           makes it empty;
//   String(m)          the compact one-line debug text form.
#define LOGSERVICESDK_MESSAGE_OPS(T)                               \
  size_t Size(const T& m);                                         \
  base::Result<size_t> MarshalTo(const T& m, std::span<char> buf); \
  base::Result<std::string> Marshal(const T& m);                   \
  base::Error Unmarshal(T& m, std::string_view in);                \
  void Reset(T& m);                                                \
  std::string String(const T& m);

LOGSERVICESDK_MESSAGE_OPS(LogContent)
LOGSERVICESDK_MESSAGE_OPS(Log)
LOGSERVICESDK_MESSAGE_OPS(LogTag)
LOGSERVICESDK_MESSAGE_OPS(LogGroup)
LOGSERVICESDK_MESSAGE_OPS(KsvLogPackage)
LOGSERVICESDK_MESSAGE_OPS(KsvLogPackageList)
LOGSERVICESDK_MESSAGE_OPS(LogGroupList)

#undef LOGSERVICESDK_MESSAGE_OPS

// The encoded size of one length-delimited field of field number 1 to 15 with a payload of
// `payloadLen` bytes: tag, length and payload.
size_t EncodedFieldSize(size_t payloadLen);

}  // namespace logservicesdk
