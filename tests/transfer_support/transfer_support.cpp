/*
 * Sets up a transfer test's service access and pools, and supplies helpers that cancel a stalled
 * operation, make repeatable test data and cut a size into parts. Data from PatternBytes depends
 * only on length and seed, so a test can rebuild the expected bytes.
 */
#include "transfer_support/transfer_support.h"

#include <algorithm>
#include <future>
#include <thread>

namespace datatransfer::singlefiletransfer::zel::testing {

ServiceEnv::ServiceEnv(const std::string& endpoint, std::string protocol)
    : protocol(std::move(protocol)) {
  (void)registry.AddToken(kDomain, kUser, endpoint.empty() ? fake.host() : endpoint, "tok-1", "",
                          "", std::chrono::system_clock::now() + std::chrono::hours(2));
  ::zel::ZelHooks hooks;
  hooks.registry = &registry;
  // Waits made through this hook take no time.
  hooks.sleep = [](std::chrono::milliseconds) {};
  zel = ::zel::NewZel(kDomain, kUser, log.logger, hooks);
  auto made = connpool::NewHttpConn(connpool::DefaultConnConfig());
  if (made) conn = *made;
  pool = std::make_shared<memorypool::MemoryPool>(1 << 20, 2, 0);
}

std::optional<base::Error> CancelWhenStalled(
    const std::function<base::Error(const base::Context&)>& op,
    const std::function<bool()>& stalled) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  std::promise<base::Error> result;
  // runner is declared after result, so it is joined before the promise it writes to is destroyed.
  std::jthread runner([&, ctx = ctx] { result.set_value(op(ctx)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!stalled() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Sampled before cancel, since cancelling may itself change what stalled reports.
  const bool didStall = stalled();
  cancel();
  auto done = result.get_future();
  // A transfer that does not return hangs the join below; the test's time limit ends it.
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
  if (!didStall) return std::nullopt;
  return done.get();
}

std::string PatternBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    // The high byte is used because the low bits of such a generator repeat after short periods.
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

model::PartList PlanParts(int64_t total, int64_t size, const std::string& actionID) {
  model::PartList parts;
  // A total of 10 with size 4 gives offsets 0, 4, 8 and sizes 4, 4, 2. A total of 0 still gives
  // one part, number 1 with size 0. size must be positive, or off would not advance.
  for (int64_t off = 0, n = 1; off < total || (total == 0 && n == 1); off += size, ++n) {
    auto p = std::make_shared<model::TransferPart>();
    p->PartNumber = n;
    p->Offset = off;
    p->Size = std::min(size, total - off);
    p->ActionID = actionID;
    parts.push_back(p);
    if (total == 0) break;
  }
  return parts;
}

}  // namespace datatransfer::singlefiletransfer::zel::testing
