/*
 * Each change to the environment first pushes the variable's current value onto saved_, and the
 * destructor walks that list to undo the changes.
 */
#include "support/scoped.h"

#include <cstdlib>

namespace testsupport {

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) {
  if (value.empty()) {
    Unset(name);
  } else {
    Set(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  // Newest first, so a variable changed twice ends at its oldest value: A=1, then Set to 2 and to
  // 3, goes back to 2 and then 1.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
}

void ScopedEnv::save(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
}

}  // namespace testsupport
