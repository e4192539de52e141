#include "platform/metric/metric.h"

#include <map>
#include <mutex>
#include <utility>

#include "base/sync/shared_slot.h"

namespace platform::metric {

namespace {

base::SharedSlot<MeterProvider>& installed() {
  static auto* slot = new base::SharedSlot<MeterProvider>();  // lives until the process ends
  return *slot;
}

// A counter of the global provider: adds to the installed provider's counter of the same
// meter and name, made when that provider first appears; drops values while none is installed.
class globalCounter final : public Int64UpDownCounter {
 public:
  globalCounter(std::string meter, std::string version, std::string name)
      : meter_(std::move(meter)), version_(std::move(version)), name_(std::move(name)) {}

  void Add(const base::Context& ctx, int64_t value,
           const std::vector<Attribute>& attributes) override {
    if (Int64UpDownCounterPtr c = delegate()) c->Add(ctx, value, attributes);
  }

 private:
  Int64UpDownCounterPtr delegate() {
    MeterProviderPtr p = installed().Load();
    if (!p) return nullptr;
    std::lock_guard lock(mu_);
    if (p != provider_) {
      provider_ = p;
      counter_ = nullptr;
      if (MeterPtr m = p->GetMeter(meter_, version_)) {
        if (auto c = m->Int64UpDownCounter(name_)) counter_ = *c;
      }
    }
    return counter_;
  }

  const std::string meter_, version_, name_;
  std::mutex mu_;  // guards provider_ and counter_
  MeterProviderPtr provider_;
  Int64UpDownCounterPtr counter_;
};

class globalMeter final : public Meter {
 public:
  globalMeter(std::string name, std::string version)
      : name_(std::move(name)), version_(std::move(version)) {}

  base::Result<Int64UpDownCounterPtr> Int64UpDownCounter(std::string_view name) override {
    return std::make_shared<globalCounter>(name_, version_, std::string(name));
  }

 private:
  const std::string name_, version_;
};

class globalProvider final : public MeterProvider {
 public:
  MeterPtr GetMeter(std::string_view name, std::string_view version) override {
    std::lock_guard lock(mu_);
    auto key = std::make_pair(std::string(name), std::string(version));
    auto it = meters_.find(key);
    if (it == meters_.end()) {
      it = meters_.emplace(key, std::make_shared<globalMeter>(key.first, key.second)).first;
    }
    return it->second;
  }

 private:
  std::mutex mu_;  // guards meters_
  std::map<std::pair<std::string, std::string>, MeterPtr> meters_;
};

MeterProviderPtr& global() {
  static auto* p = new MeterProviderPtr(std::make_shared<globalProvider>());  // never freed
  return *p;
}

}  // namespace

MeterProviderPtr GetMeterProvider() { return global(); }

void SetMeterProvider(MeterProviderPtr provider) {
  if (provider == global()) return;  // the stand-in delegating to itself would recurse
  installed().Store(std::move(provider));
}

}  // namespace platform::metric
