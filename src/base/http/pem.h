// Checks of the PEM material a Client is given, done once when the client is made so that a
// bad key pair or CA text fails there and not on every exchange. Internal to base/http.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace base::http::internal {

// The certificates of `pem` that can be read, written again as PEM text; blocks that are not
// certificates or do not parse are skipped. ErrNoRootCertificate when none is left.
Result<std::string> ReadableCertificates(std::string_view pem);

// Fails unless `cert_pem` holds a certificate and `key_pem` the private key that belongs to it.
Error CheckKeyPair(std::string_view cert_pem, std::string_view key_pem);

}  // namespace base::http::internal
