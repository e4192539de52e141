// Resources: merging two descriptions of a process, and the one the standard environment
// variables give ("OTEL_RESOURCE_ATTRIBUTES", "OTEL_SERVICE_NAME").
#pragma once

#include <functional>
#include <string>

#include "base/error/error.h"
#include "platform/trace/sdk.h"

namespace platform::trace {

// `b`'s attributes win on equal keys. Two set schema URLs that differ cannot be merged: the
// result is then the empty resource together with the error.
std::pair<Resource, base::Error> MergeResources(const Resource& a, const Resource& b);

// The attributes of "OTEL_RESOURCE_ATTRIBUTES" (comma-separated key=value pairs, trimmed,
// values percent-decoded), with "service.name" from "OTEL_SERVICE_NAME" winning over them; no
// schema URL. A malformed pair is skipped and reported in the error; the rest still count.
std::pair<Resource, base::Error> ResourceFromEnv(
    const std::function<std::string(const std::string&)>& getEnv);

}  // namespace platform::trace
