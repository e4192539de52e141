#include "datatransfer/model/task_id.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/text/text.h"

namespace datatransfer::model {

std::string Md5Hex(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(key.data(), key.size(), digest, &size, EVP_md5(), nullptr) != 1) {
    // MD5 is part of OpenSSL's default provider; without it no task could ever be named.
    std::abort();
  }
  return base::text::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace datatransfer::model
