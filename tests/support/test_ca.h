// A throw-away certificate authority for TLS tests, made once per process with the openssl
// command and removed at exit.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

struct Pki {
  std::filesystem::path dir;
  // The CA; a second CA that signed nothing here; a client certificate for mutual TLS; a server
  // certificate for 127.0.0.1, localhost and d1.localhost.
  std::string ca_pem, other_ca_pem, client_cert_pem, client_key_pem, server_cert_pem;
  std::filesystem::path ca_file, server_cert, server_key;
  bool ok = false;  // false when the openssl command failed
};

// The process's test PKI. A test that needs a client to trust it points SSL_CERT_FILE at
// ca_file, or gives ca_pem in its options.
const Pki& TestPki();

}  // namespace testsupport
