// A small metrics API in the shape of OpenTelemetry's: a process-wide meter provider, meters
// named by instrumentation, and 64-bit integer up-down counters with attributes.
//
// Until an exporting provider is installed with SetMeterProvider, the global provider hands
// out instruments that drop their measurements. Instruments obtained from the global provider
// follow whatever provider is installed later, so they may be made at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "platform/trace/trace.h"

namespace platform::metric {

// The same values as span attributes take.
using AttributeValue = trace::AttributeValue;

struct Attribute {
  std::string key;
  AttributeValue value;

  friend bool operator==(const Attribute&, const Attribute&) = default;
};

class Int64UpDownCounter {
 public:
  virtual ~Int64UpDownCounter() = default;
  // Adds `value` (which may be negative) to the series of `attributes`.
  virtual void Add(const base::Context& ctx, int64_t value,
                   const std::vector<Attribute>& attributes) = 0;
};
using Int64UpDownCounterPtr = std::shared_ptr<Int64UpDownCounter>;

class Meter {
 public:
  virtual ~Meter() = default;
  virtual base::Result<Int64UpDownCounterPtr> Int64UpDownCounter(std::string_view name) = 0;
};
using MeterPtr = std::shared_ptr<Meter>;

class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  virtual MeterPtr GetMeter(std::string_view instrumentationName,
                            std::string_view instrumentationVersion) = 0;
};
using MeterProviderPtr = std::shared_ptr<MeterProvider>;

// The global provider. Before SetMeterProvider it is the delegating stand-in described above.
MeterProviderPtr GetMeterProvider();
// Installs the provider that instruments of the global provider deliver to from now on.
// Handing back the global provider itself keeps the one installed.
void SetMeterProvider(MeterProviderPtr provider);

}  // namespace platform::metric
