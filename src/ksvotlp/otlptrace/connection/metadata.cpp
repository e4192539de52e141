/*
 * Sorts call metadata into entries that pass the key and value rules and a list of refused keys,
 * which becomes a single error.
 */
#include "ksvotlp/otlptrace/connection/metadata.h"

#include <algorithm>

namespace ksvotlp::otlptrace::connection {

bool ValidMetadataKey(std::string_view key) {
  if (key.empty() || key.starts_with("grpc-")) return false;
  // Upper-case letters are refused, not converted, so callers must pass keys already in lower
  // case.
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

bool ValidMetadataValue(std::string_view key, std::string_view value) {
  // gRPC base64-encodes "-bin" values for the wire, so any bytes may stand here.
  if (key.ends_with("-bin")) return true;
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::pair<std::map<std::string, std::string>, base::Error> ValidMetadata(
    const std::map<std::string, std::string>& md) {
  std::map<std::string, std::string> ok;
  std::string dropped;
  // The map iterates in byte order of its keys, which makes the error text deterministic.
  for (const auto& [k, v] : md) {
    if (ValidMetadataKey(k) && ValidMetadataValue(k, v)) {
      ok.emplace(k, v);
      continue;
    }
    // The key is shown only when it is printable; a value is never shown.
    const bool printable =
        std::all_of(k.begin(), k.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
    dropped += dropped.empty() ? "" : ", ";
    dropped += printable ? "\"" + k + "\"" : std::string("(unprintable key)");
  }
  base::Error err;
  // An error here means a partial result: the accepted entries are still returned beside it.
  if (!dropped.empty()) err = base::NewError("invalid grpc metadata dropped: " + dropped);
  return {std::move(ok), err};
}

}  // namespace ksvotlp::otlptrace::connection
