#include "base/context/context.h"

#include <atomic>

namespace base {

struct Context::Node {
  std::shared_ptr<Node> parent;
  std::stop_source source;
  // Set once, before the stop source fires: why this node was cancelled.
  std::atomic<bool> cancelled{false};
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

void cancelNode(Context::Node& n) {
  n.cancelled.store(true, std::memory_order_release);
  n.source.request_stop();
}

std::shared_ptr<Context::Node> childOf(const std::shared_ptr<Context::Node>& parent) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent;
  n->deadline = parent->deadline;
  std::weak_ptr<Context::Node> weak = n;
  n->link.emplace(parent->source.get_token(), std::function<void()>([weak] {
                    if (auto self = weak.lock()) cancelNode(*self);
                  }));
  return n;
}

}  // namespace

Context::Context() : node_(rootNode()) {}

Context Context::Background() { return Context(rootNode()); }

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto n = childOf(parent.node_);
  std::weak_ptr<Node> weak = n;
  return {Context(n), [weak] {
            if (auto self = weak.lock()) cancelNode(*self);
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  if (!ctx.node_->deadline || deadline < *ctx.node_->deadline) ctx.node_->deadline = deadline;
  return {ctx, cancel};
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
  if (node_->cancelled.load(std::memory_order_acquire) || node_->source.stop_requested()) {
    return ErrCanceled;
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
