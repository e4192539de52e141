// A shipper: a rule of a log store that writes its data to a target outside the service. Its
// JSON form is not the field-by-field one: a reply's target configuration is kept as its text
// and decoded by the target type (only the object-storage target "ymt" is known), and what is
// sent is the typed configuration, never the text.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/error/error.h"
#include "base/json/value.h"
#include "logservice-sdk/models/shippers.h"

namespace logservicesdk {

struct Shipper {
  std::string ShipperName;  // "shipperName"; also the last path segment of its resource
  std::string TargetType;   // "targetType"; "ymt" is the object-storage service
  // The target configuration as a reply held it (compact JSON text); never sent.
  std::string RawTargetConfiguration;
  // What is sent as "targetConfiguration": nothing (null), the object-storage configuration,
  // or any other JSON value for another kind of target.
  std::variant<std::monostate, YMTShipperConfig, base::json::Value> TargetConfiguration;
};

// {"shipperName", "targetType", "targetConfiguration"}, compact.
base::Result<std::string> Marshal(const Shipper& s);
// Reads a reply: the target configuration must be present and decode for the target type
// (exactly "ymt"), else "unknown target type <type>" or the decoder's failure, and `s` is left
// as it was.
base::Error Unmarshal(std::string_view text, Shipper& s);

}  // namespace logservicesdk
