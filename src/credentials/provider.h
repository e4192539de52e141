// Where NewCredential finds a configuration when it is given none: the access-key environment
// variables, then a profile of the INI credentials file, then the instance's role.
//
// The providers hold no state; they read the environment and files on the calling thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "credentials/config.h"

namespace credentials {

// A source of configuration. resolve gives a Config (found), an error (the search ends with it),
// or nullopt (nothing here; the search goes on).
class Provider {
 public:
  virtual ~Provider() = default;
  virtual base::Result<std::optional<Config>> resolve() const = 0;
};

// "TORVANE_CLOUD_ACCESS_KEY_Id" and "TORVANE_CLOUD_ACCESS_KEY_SECRET".
class envProvider final : public Provider {
 public:
  base::Result<std::optional<Config>> resolve() const override;
};

// A profile (section) of the credentials file named by "TORVANE_CLOUD_CREDENTIALS_FILE", or of
// "~/.torvanecloud/credentials".
class profileProvider final : public Provider {
 public:
  explicit profileProvider(std::string profile) : Profile(std::move(profile)) {}
  base::Result<std::optional<Config>> resolve() const override;

  const std::string Profile;
};

// The instance role named by "TORVANE_CLOUD_QNB_METADATA" (set, even empty).
class instanceCredentialsProvider final : public Provider {
 public:
  base::Result<std::optional<Config>> resolve() const override;
};

// Asks its providers in order: the first error or the first Config ends the search; when none
// has anything, "No credential found".
class providerChain final : public Provider {
 public:
  explicit providerChain(std::vector<std::shared_ptr<const Provider>> providers)
      : Providers(std::move(providers)) {}
  base::Result<std::optional<Config>> resolve() const override;

  const std::vector<std::shared_ptr<const Provider>> Providers;
};

std::shared_ptr<const profileProvider> newProfileProvider(std::string profile);
std::shared_ptr<const providerChain> newProviderChain(
    std::vector<std::shared_ptr<const Provider>> providers);

// Environment, profile "default", instance role.
const providerChain& defaultChain();

// The operating system's name ("darwin", "linux", "windows"). Replace only before any use.
extern std::function<std::string()> hookOS;
// The file-status query of the default credentials file: no error when the file's status can
// be read. Default: stat(2). Replace only before any use.
extern std::function<base::Error(const std::string& path)> hookState;

// "USERPROFILE" on windows, else "HOME"; empty when unset.
std::string getHomePath();
// The default file's path; empty when there is no such file; an error when there is no home.
base::Result<std::string> checkDefaultPath();

// One INI section: key to value.
using iniSection = std::map<std::string, std::string>;
// The profile's "type" and its section.
base::Result<std::pair<std::string, iniSection>> getType(const std::string& path,
                                                         const std::string& profile);

// Section readers: a section of the named kind to a Config.
base::Result<Config> getAccessKey(const iniSection& section);
base::Result<Config> getSTS(const iniSection& section);
base::Result<Config> getBearerToken(const iniSection& section);
base::Result<Config> getQnbPVKRole(const iniSection& section);
base::Result<Config> getPVKRoleArn(const iniSection& section);
base::Result<Config> getRSAKeyPair(const iniSection& section);
// Adds "proxy", "connect_timeout", "timeout" and "host" of the section, when present.
base::Error setRuntimeToConfig(Config& config, const iniSection& section);

}  // namespace credentials
