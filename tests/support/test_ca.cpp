/*
 * Builds a small PKI by running one shell script of openssl commands in a temporary folder, then
 * reads the results back into a Pki. The first call to TestPki does this work and later calls
 * return the same object, so tests share one set of keys and should look at ok before they use it.
 */
#include "support/test_ca.h"

#include <fmt/format.h>

#include <cstdlib>

#include "support/files.h"
#include "support/process.h"

namespace testsupport {

namespace {

Pki makePki(const std::filesystem::path& dir) {
  Pki p;
  p.dir = dir;
  const std::string d = dir.string();
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  WriteFile(dir / "server.ext",
            "basicConstraints=CA:FALSE\n"
            "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:d1.localhost\n"
            "extendedKeyUsage=serverAuth\n");
  WriteFile(dir / "client.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
  // set -e ends the script at the first command that fails, which gives the exit status tested
  // below. The CA comes first because signing both leaf certificates needs ca.pem and ca.key.
  const std::string script = fmt::format(
      "set -e; cd {0};"
      "openssl req -x509 {1} -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign;"
      "openssl req -x509 {1} -keyout other.key -out other.pem -days 2 -subj /CN=OtherCA"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign;"
      "openssl req {1} -keyout server.key -out server.csr -subj /CN=localhost;"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
      " -out server.pem -days 2 -extfile server.ext;"
      "openssl req {1} -keyout client.key -out client.csr -subj /CN=client;"
      "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
      " -out client.pem -days 2 -extfile client.ext",
      ShellQuote(d), ec);
  // The folder is quoted once inside the script, and the whole script again as the single argument
  // of sh -c.
  const std::string cmd =
      "sh -c " + ShellQuote(script) + " >" + ShellQuote(d + "/openssl.log") + " 2>&1";
  // ok is still false here, and dir is the only field filled in.
  if (std::system(cmd.c_str()) != 0) return p;
  p.ca_file = dir / "ca.pem";
  p.server_cert = dir / "server.pem";
  p.server_key = dir / "server.key";
  p.ca_pem = ReadFile(p.ca_file);
  p.other_ca_pem = ReadFile(dir / "other.pem");
  p.client_cert_pem = ReadFile(dir / "client.pem");
  p.client_key_pem = ReadFile(dir / "client.key");
  p.server_cert_pem = ReadFile(p.server_cert);
  p.ok = !p.ca_pem.empty() && !p.client_key_pem.empty() && !p.server_cert_pem.empty();
  return p;
}

}  // namespace

const Pki& TestPki() {
  // Pooled TLS clients may outlive a test suite, so the files stay until the process ends.
  static TempDir dir("test-pki");
  // Initialised after dir, since makePki writes into that folder; a static local is built once
  // even when threads race to the first call.
  static const Pki pki = makePki(dir.path());
  return pki;
}

}  // namespace testsupport
