/*
 * Turns environment variables, a section of an INI file or a role name into a Config. The chain
 * asks its providers in order and stops at the first one that gives a Config or an error; an empty
 * optional moves it on. For a profile, the path is chosen first, getType loads the file and picks
 * the section, and the section's type selects the reader that checks the keys and fills the
 * Config. Nothing is cached, so each resolve sees the environment and the file as they are at that
 * moment.
 */
#include "credentials/provider.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "credentials/utils/ini.h"

namespace credentials {

namespace {

// The mixed case of the ending is part of the name: where variable names are case-sensitive, an
// all-capitals spelling is a different variable.
constexpr const char* kEnvAccessKeyId = "TORVANE_CLOUD_ACCESS_KEY_Id";
constexpr const char* kEnvAccessKeySecret = "TORVANE_CLOUD_ACCESS_KEY_SECRET";
constexpr const char* kEnvCredentialsFile = "TORVANE_CLOUD_CREDENTIALS_FILE";
constexpr const char* kEnvRoleName = "TORVANE_CLOUD_QNB_METADATA";
// No shell expands the "~" here; checkDefaultPath replaces it.
constexpr std::string_view kDefaultFile = "~/.torvanecloud/credentials";
constexpr std::string_view kInvalidType =
    "Invalid type option, support: access_key, sts, qnb_pvk_role, pvk_role_arn, rsa_key_pair";

// Keeps unset (nullopt) apart from set but empty (""), a difference each provider relies on. The
// value is copied, so later changes to the environment do not reach it.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The pointer leads into the section and is good only while the section lives unchanged. Null
// means the key is missing; an empty value gives a pointer to an empty string.
const std::string* find(const iniSection& section, const std::string& key) {
  auto it = section.find(key);
  return it == section.end() ? nullptr : &it->second;
}

// A required key: its value, or the kind's message for a missing or empty one.
base::Result<std::string> required(const iniSection& section, const std::string& key,
                                   std::string_view kind) {
  const std::string* v = find(section, key);
  if (!v) {
    return base::Fail(base::Errorf("Missing required {} option in profile for {}", key, kind));
  }
  if (v->empty()) return base::Fail(base::Errorf("{} cannot be empty", key));
  return *v;
}

// The whole text must be one decimal number within 64 bits: "1800" gives 1800 and "-5" gives -5,
// while "", "1h" and "12.5" give nullopt.
std::optional<int64_t> parseInt(std::string_view text) {
  // from_chars accepts a leading '-' but not a '+', so the '+' is dropped first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use and still reports success, so "12.5" is
  // caught only by the check that the end was reached.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// An optional integer key: 0 when missing.
base::Result<int64_t> optionalInt(const iniSection& section, const std::string& key) {
  const std::string* v = find(section, key);
  // A missing key gives 0, but a key with an empty value goes on to parseInt and is an error.
  if (!v) return 0;
  auto n = parseInt(*v);
  if (!n) return base::Fail(base::Errorf("{} must be an int", key));
  return *n;
}

base::Result<utils::IniFile> loadIni(const std::string& path) {
  // Binary mode keeps the bytes as they are on systems that translate line ends.
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
  std::stringstream content;
  // An empty file leaves the text empty and is no error here; getType then reports the missing
  // section.
  content << in.rdbuf();
  if (in.bad()) return base::Fail(base::Errorf("read {}: {}", path, std::strerror(errno)));
  const std::string text = content.str();
  if (text.find('\0') != std::string::npos) {
    return base::Fail(base::Errorf("{}: not an INI file (it holds a NUL byte)", path));
  }
  auto file = utils::ParseIni(text);
  if (!file) return base::Fail(base::Wrap(file.error(), path));
  return std::move(*file);
}

}  // namespace

// The name is fixed when compiling, and systems other than the two tested for count as "linux".
// getHomePath cares only whether it is "windows".
std::function<std::string()> hookOS = [] {
#if defined(__APPLE__)
  return std::string("darwin");
#elif defined(_WIN32)
  return std::string("windows");
#else
  return std::string("linux");
#endif
};

std::function<base::Error(const std::string&)> hookState = [](const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return base::Errorf("stat {}: {}", path, std::strerror(errno));
  // A default-constructed Error means no error and tests false, which is how checkDefaultPath
  // reads the result.
  return base::Error();
};

// Unset and empty give the same result here, and checkDefaultPath rejects both.
std::string getHomePath() {
  const char* name = hookOS() == "windows" ? "USERPROFILE" : "HOME";
  return env(name).value_or("");
}

base::Result<std::string> checkDefaultPath() {
  std::string home = getHomePath();
  if (home.empty())
    return base::Fail(base::NewError("The default credential file path is invalid"));
  std::string path(kDefaultFile);
  // The "~" is looked up before the home goes in, so one inside the home path stays. "/home/u"
  // gives "/home/u/.torvanecloud/credentials".
  path.replace(path.find('~'), 1, home);
  // True means the status could not be read, for whatever reason. The empty path makes
  // profileProvider report nothing found, so the search goes on.
  if (hookState(path)) return std::string();
  return path;
}

base::Result<std::pair<std::string, iniSection>> getType(const std::string& path,
                                                         const std::string& profile) {
  auto file = loadIni(path);
  if (!file) {
    return base::Fail(base::Errorf("ERROR: Can not open file {}", file.error().Text()));
  }
  auto section = file->find(profile);
  if (section == file->end()) {
    return base::Fail(
        base::Errorf("ERROR: Can not load section section \"{}\" does not exist", profile));
  }
  const std::string* type = find(section->second, "type");
  if (!type) {
    return base::Fail(base::Errorf(
        "Missing required type option key \"type\" not exists in section \"{}\"", profile));
  }
  // The section is copied because the loaded file ends with this call. An empty type is passed on
  // and matches no kind in profileProvider.
  return std::pair<std::string, iniSection>(*type, section->second);
}

// Keys are checked in a fixed order and the first bad one is reported, before any Config is built.
// Connection keys such as "timeout" are not read for this kind.
base::Result<Config> getAccessKey(const iniSection& section) {
  auto id = required(section, "access_key_id", "access_key");
  if (!id) return base::Fail(id.error());
  auto secret = required(section, "access_key_secret", "access_key");
  if (!secret) return base::Fail(secret.error());
  Config config;
  config.SetType("access_key").SetAccessKeyId(*id).SetAccessKeySecret(*secret);
  return config;
}

base::Result<Config> getSTS(const iniSection& section) {
  auto id = required(section, "access_key_id", "sts");
  if (!id) return base::Fail(id.error());
  auto secret = required(section, "access_key_secret", "sts");
  if (!secret) return base::Fail(secret.error());
  auto token = required(section, "security_token", "sts");
  if (!token) return base::Fail(token.error());
  Config config;
  config.SetType("sts").SetAccessKeyId(*id).SetAccessKeySecret(*secret).SetSecurityToken(*token);
  return config;
}

base::Result<Config> getBearerToken(const iniSection& section) {
  auto token = required(section, "bearer_token", "bearer");
  if (!token) return base::Fail(token.error());
  Config config;
  config.SetType("bearer").SetBearerToken(*token);
  return config;
}

base::Result<Config> getQnbPVKRole(const iniSection& section) {
  Config config;
  config.SetType("qnb_pvk_role");
  // No key is required for this kind. Without "role_name" the field stays unset, which differs
  // from a name given as empty.
  if (const std::string* name = find(section, "role_name")) config.SetRoleName(*name);
  if (auto err = setRuntimeToConfig(config, section)) return base::Fail(err);
  return config;
}

base::Result<Config> getPVKRoleArn(const iniSection& section) {
  auto id = required(section, "access_key_id", "pvk_role_arn");
  if (!id) return base::Fail(id.error());
  auto secret = required(section, "access_key_secret", "pvk_role_arn");
  if (!secret) return base::Fail(secret.error());
  auto arn = required(section, "role_arn", "pvk_role_arn");
  if (!arn) return base::Fail(arn.error());
  auto name = required(section, "role_session_name", "pvk_role_arn");
  if (!name) return base::Fail(name.error());
  // Without the key the lifetime is set to 0 rather than left unset.
  auto lifetime = optionalInt(section, "role_session_expiration");
  if (!lifetime) return base::Fail(lifetime.error());
  Config config;
  config.SetType("pvk_role_arn")
      .SetAccessKeyId(*id)
      .SetAccessKeySecret(*secret)
      .SetRoleArn(*arn)
      .SetRoleSessionName(*name)
      .SetRoleSessionExpiration(*lifetime);
  if (auto err = setRuntimeToConfig(config, section)) return base::Fail(err);
  return config;
}

// Only the path of the private key file goes into the Config; this reader does not open the file.
base::Result<Config> getRSAKeyPair(const iniSection& section) {
  auto publicKeyId = required(section, "public_key_id", "rsa_key_pair");
  if (!publicKeyId) return base::Fail(publicKeyId.error());
  auto keyFile = required(section, "private_key_file", "rsa_key_pair");
  if (!keyFile) return base::Fail(keyFile.error());
  auto lifetime = optionalInt(section, "session_expiration");
  if (!lifetime) return base::Fail(lifetime.error());
  Config config;
  config.SetType("rsa_key_pair")
      .SetPublicKeyId(*publicKeyId)
      .SetPrivateKeyFile(*keyFile)
      .SetSessionExpiration(*lifetime);
  if (auto err = setRuntimeToConfig(config, section)) return base::Fail(err);
  return config;
}

// On an error the Config may be partly filled, for example with the proxy, so the callers drop it
// and return the error. An empty "proxy" or "host" is passed on as given, while an empty time
// limit is an error.
base::Error setRuntimeToConfig(Config& config, const iniSection& section) {
  const std::string* timeout = find(section, "timeout");
  const std::string* connectTimeout = find(section, "connect_timeout");
  const std::string* proxy = find(section, "proxy");
  const std::string* host = find(section, "host");
  if (proxy) config.SetProxy(*proxy);
  // Checked before "timeout", so when both are bad the message names connect_timeout.
  if (connectTimeout) {
    auto n = parseInt(*connectTimeout);
    if (!n) return base::NewError("Please set connect_timeout with an int value");
    config.SetConnectTimeout(*n);
  }
  if (timeout) {
    auto n = parseInt(*timeout);
    if (!n) return base::NewError("Please set timeout with an int value");
    config.SetTimeout(*n);
  }
  if (host) config.SetHost(*host);
  return base::Error();
}

base::Result<std::optional<Config>> envProvider::resolve() const {
  auto id = env(kEnvAccessKeyId);
  auto secret = env(kEnvAccessKeySecret);
  // One variable alone counts as nothing found and the search goes on. Once both are set, an empty
  // one is an error that ends it.
  if (!id || !secret) return std::optional<Config>();
  if (id->empty()) return base::Fail(base::Errorf("{} cannot be empty", kEnvAccessKeyId));
  if (secret->empty()) return base::Fail(base::Errorf("{} cannot be empty", kEnvAccessKeySecret));
  Config config;
  config.SetType("access_key").SetAccessKeyId(*id).SetAccessKeySecret(*secret);
  return std::optional<Config>(std::move(config));
}

base::Result<std::optional<Config>> profileProvider::resolve() const {
  std::string path;
  // The variable wins without a look at the default file. A file named here must exist and parse,
  // whereas a missing default file only means that this provider has nothing.
  if (auto fromEnv = env(kEnvCredentialsFile)) {
    if (fromEnv->empty())
      return base::Fail(base::Errorf("{} cannot be empty", kEnvCredentialsFile));
    path = *fromEnv;
  } else {
    auto found = checkDefaultPath();
    if (!found) return base::Fail(found.error());
    if (found->empty()) return std::optional<Config>();
    path = *found;
  }
  auto typed = getType(path, Profile);
  if (!typed) return base::Fail(typed.error());
  // Both names refer into `typed`, which has to outlive the readers below.
  const auto& [type, section] = *typed;
  // Starts as the error, so a type that matches no branch fails with it. The comparison is exact:
  // "Access_Key" is an unknown type.
  base::Result<Config> config = base::Fail(base::NewError(std::string(kInvalidType)));
  if (type == "sts") {
    config = getSTS(section);
  } else if (type == "bearer") {
    config = getBearerToken(section);
  } else if (type == "access_key") {
    config = getAccessKey(section);
  } else if (type == "qnb_pvk_role") {
    config = getQnbPVKRole(section);
  } else if (type == "pvk_role_arn") {
    config = getPVKRoleArn(section);
  } else if (type == "rsa_key_pair") {
    config = getRSAKeyPair(section);
  }
  if (!config) return base::Fail(config.error());
  return std::optional<Config>(std::move(*config));
}

base::Result<std::optional<Config>> instanceCredentialsProvider::resolve() const {
  // A variable set to the empty string still counts as found and gives an empty role name.
  auto role = env(kEnvRoleName);
  if (!role) return std::optional<Config>();
  Config config;
  config.SetType("qnb_pvk_role").SetRoleName(*role);
  return std::optional<Config>(std::move(config));
}

base::Result<std::optional<Config>> providerChain::resolve() const {
  for (const auto& provider : Providers) {
    auto found = provider->resolve();
    // The error test comes first because a failed result holds no optional to look at. The second
    // test asks whether that optional holds a Config.
    if (!found || *found) return found;
  }
  return base::Fail(base::NewError("No credential found"));
}

std::shared_ptr<const profileProvider> newProfileProvider(std::string profile) {
  return std::make_shared<const profileProvider>(std::move(profile));
}

std::shared_ptr<const providerChain> newProviderChain(
    std::vector<std::shared_ptr<const Provider>> providers) {
  return std::make_shared<const providerChain>(std::move(providers));
}

const providerChain& defaultChain() {
  // Built on the first call, which C++ makes thread-safe, and shared by all callers after that.
  // The order of this list is the order of precedence.
  static const providerChain chain({std::make_shared<const envProvider>(),
                                    newProfileProvider("default"),
                                    std::make_shared<const instanceCredentialsProvider>()});
  return chain;
}

}  // namespace credentials
