// Call metadata that grpc++ accepts. grpc++ aborts the process on a key or value it refuses, and
// the credential headers come from the log service, so they are checked before any call.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace ksvotlp::otlptrace::connection {

// A key: non-empty, only lower-case letters, digits, '-', '_' and '.', not starting with the
// reserved "grpc-". A value: printable ASCII (space to '~') unless the key ends in "-bin".
bool ValidMetadataKey(std::string_view key);
bool ValidMetadataValue(std::string_view key, std::string_view value);

// The entries of `md` that grpc++ accepts, and an error naming the keys dropped (never their
// values: they may be secrets).
std::pair<std::map<std::string, std::string>, base::Error> ValidMetadata(
    const std::map<std::string, std::string>& md);

}  // namespace ksvotlp::otlptrace::connection
