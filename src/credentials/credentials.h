// The access-key credentials library: NewCredential makes the kind a configuration names, or
// finds a configuration in the environment when given none.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "credentials/config.h"
#include "credentials/credential.h"

namespace credentials {

// Makes the kind named by config->Type after checking the fields it needs; without a config,
// searches the default provider chain afresh. Session kinds fetch nothing here: they fetch at
// first use. Exactly one of the credential and the error is present.
base::Result<std::shared_ptr<Credential>> NewCredential(
    std::optional<Config> config = std::nullopt);

// The Base64 body of a PEM private-key file: every line not starting with "----", each followed
// by a line feed. Reading stops quietly at the end, at a read error or at an over-long line.
base::Result<std::string> readPrivateKeyFile(const std::string& path);

}  // namespace credentials
