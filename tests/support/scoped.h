// Process-wide state that a test replaces for its own scope and that comes back when the scope
// ends, also when an assertion ends the test early: environment variables and the hooks through
// which modules reach the clock, the network, the system and their printers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Environment variables set or unset for the life of the object; the old values come back in
// reverse order.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets `name` to `value`; an empty value unsets it.
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void save(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Replaces a process-wide hook (a std::function or any assignable variable) until the object
// goes, then puts the old value back:
//
//   testsupport::ScopedHook now(hookNow, [] { return fixedTime; });
template <class T>
class ScopedHook {
 public:
  ScopedHook(T& hook, T replacement) : hook_(hook), saved_(std::move(hook)) {
    hook_ = std::move(replacement);
  }
  ~ScopedHook() { hook_ = std::move(saved_); }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;

  // The value that was replaced, for a replacement that hands on to it.
  const T& saved() const { return saved_; }

 private:
  T& hook_;
  T saved_;
};

template <class T, class U>
ScopedHook(T&, U) -> ScopedHook<T>;

// Replaces a process-wide setting that is reached through a getter and a setter until the
// object goes, then sets the old value again:
//
//   testsupport::ScopedSetting domain(PublicEndpointDomain, SetPublicEndpointDomain, "a.test");
class ScopedSetting {
 public:
  template <class Get, class Set, class V>
  ScopedSetting(Get get, Set set, V&& value)
      : restore_([set, old = get()]() mutable { set(std::move(old)); }) {
    set(std::forward<V>(value));
  }
  ~ScopedSetting() { restore_(); }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  std::function<void()> restore_;
};

}  // namespace testsupport
