#include "base/context/context.h"

#include <atomic>

namespace base {

namespace {
constexpr int kRunning = 0;
constexpr int kCancelled = 1;
constexpr int kExpired = 2;  // cancelled once its deadline had passed
}  // namespace

struct Context::Node {
  std::shared_ptr<Node> parent;
  std::stop_source source;
  // Set once, before the stop source fires: why this node ended (kRunning until then).
  std::atomic<int> reason{kRunning};
  std::optional<Clock::time_point> deadline;
  std::string key;
  std::any value;
  bool hasValue = false;
  // Forwards the parent's cancellation into `source`; destroyed with the node.
  std::optional<std::stop_callback<std::function<void()>>> link;
};

namespace {

std::shared_ptr<Context::Node> rootNode() {
  static const auto root = std::make_shared<Context::Node>();
  return root;
}

// A node cancelled after its deadline has passed ended by the deadline, and keeps saying so:
// once Err() has reported an error it reports the same one for good.
void cancelNode(Context::Node& n) {
  const int why = n.deadline && Context::Clock::now() >= *n.deadline ? kExpired : kCancelled;
  int running = kRunning;
  n.reason.compare_exchange_strong(running, why, std::memory_order_release,
                                   std::memory_order_relaxed);
  n.source.request_stop();
}

// The deadline is settled before the node is linked to its parent: from then on the parent's
// cancellation may read it from another thread.
std::shared_ptr<Context::Node> childOf(const std::shared_ptr<Context::Node>& parent,
                                       std::optional<Context::Clock::time_point> deadline = {}) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent;
  n->deadline = parent->deadline;
  if (deadline && (!n->deadline || *deadline < *n->deadline)) n->deadline = deadline;
  // A child of a context that has already ended ends the same way at once.
  const int parentReason = parent->reason.load(std::memory_order_acquire);
  if (parentReason != kRunning) n->reason.store(parentReason, std::memory_order_relaxed);
  std::weak_ptr<Context::Node> weak = n;
  n->link.emplace(parent->source.get_token(), std::function<void()>([weak] {
                    if (auto self = weak.lock()) cancelNode(*self);
                  }));
  return n;
}

Context::CancelFunc cancelFuncOf(const std::shared_ptr<Context::Node>& n) {
  std::weak_ptr<Context::Node> weak = n;
  return [weak] {
    if (auto self = weak.lock()) cancelNode(*self);
  };
}

}  // namespace

Context::Context() : node_(rootNode()) {}

Context Context::Background() { return Context(rootNode()); }

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto n = childOf(parent.node_);
  return {Context(n), cancelFuncOf(n)};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              Clock::time_point deadline) {
  auto n = childOf(parent.node_, deadline);
  return {Context(n), cancelFuncOf(n)};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithValue(const Context& parent, std::string key, std::any value) {
  auto n = childOf(parent.node_);
  n->key = std::move(key);
  n->value = std::move(value);
  n->hasValue = true;
  return Context(n);
}

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  switch (node_->reason.load(std::memory_order_acquire)) {
    case kCancelled:
      return ErrCanceled;
    case kExpired:
      return ErrDeadlineExceeded;
    default:
      break;
  }
  if (node_->deadline && Clock::now() >= *node_->deadline) return ErrDeadlineExceeded;
  return Error();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return node_->deadline; }

std::stop_token Context::StopToken() const { return node_->source.get_token(); }

const std::any* Context::Value(std::string_view key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->hasValue && n->key == key) return &n->value;
  }
  return nullptr;
}

Error Context::SleepFor(Clock::duration d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  WaitUntil(cv, lock, Clock::now() + d, [] { return false; });
  return Err();
}

}  // namespace base
