/*
 * Turns a request into its canonical text and signs such a text. getStringToSign builds the
 * resource from the pathname and the sorted query and passes it to getSignedStr, which puts the
 * method, four fixed headers and the prefixed headers in front of it. GetSignature is a separate
 * step: the caller hands it the finished text together with the secret. The signature covers exact
 * bytes, so a change in order, separators or letter case here changes the result.
 */
#include "vik-sign-utils/service/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "base/text/text.h"

namespace viksignutils::service {

namespace {

constexpr std::string_view kCanonicalHeaderPrefix = "x-ovm-";

// Exact lower-case name; a header spelled otherwise is not found.
std::string headerValue(const vik::StringMap& headers, const std::string& name) {
  // A missing header and one with an unset value both give empty text, so getSignedStr still
  // writes their line.
  auto it = headers.find(name);
  if (it == headers.end() || !it->second) return std::string();
  return *it->second;
}

std::string canonicalHeaders(const vik::StringMap& headers) {
  Sorter sorter;
  // Names that become equal when lower-cased collapse into one entry; the spelling that is
  // already lower case wins, otherwise the first in byte order of the original names.
  std::unordered_map<std::string, size_t> index;
  for (const auto& [name, value] : headers) {
    std::string lower = base::text::ToLower(name);
    if (!lower.starts_with(kCanonicalHeaderPrefix)) continue;
    std::string text = value.value_or(std::string());
    // The slot number is taken before the push, so it is the position the new pair is about to
    // get. try_emplace copies the name, which leaves lower free to be moved into Keys.
    auto [it, inserted] = index.try_emplace(lower, sorter.Keys.size());
    if (inserted) {
      sorter.Keys.push_back(std::move(lower));
      sorter.Vals.push_back(std::move(text));
    } else if (name == lower) {
      sorter.Vals[it->second] = std::move(text);
    }
  }
  // Sorting has to wait until the loop is done, because index holds positions in the unsorted
  // lists.
  sorter.Sort();

  std::string out;
  for (size_t i = 0; i < sorter.Len(); ++i) {
    out += sorter.Keys[i];
    out += ':';
    out += sorter.Vals[i];
    out += '\n';
  }
  return out;
}

}  // namespace

void Sorter::Swap(size_t i, size_t j) {
  std::swap(Keys[i], Keys[j]);
  std::swap(Vals[i], Vals[j]);
}

// Sorts positions first and moves the strings afterwards, so Less compares keys that are still in
// place. Keys c, a, b give the order 1, 2, 0. Keys and Vals must have the same length, since Len
// counts only Vals.
void Sorter::Sort() {
  std::vector<size_t> order(Len());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) { return Less(a, b); });
  std::vector<std::string> keys, vals;
  keys.reserve(order.size());
  vals.reserve(order.size());
  for (size_t from : order) {
    keys.push_back(std::move(Keys[from]));
    vals.push_back(std::move(Vals[from]));
  }
  Keys = std::move(keys);
  Vals = std::move(vals);
}

std::string GetStringToSign(const vik::Request& request) { return getStringToSign(request); }

std::string getStringToSign(const vik::Request& request) {
  std::string resource = request.Pathname.value_or(std::string());

  std::vector<std::string> names;
  names.reserve(request.Query.size());
  for (const auto& entry : request.Query) names.push_back(entry.first);
  std::sort(names.begin(), names.end());

  // Each name gets an ampersand in front, and the leading ones are cut off below: b=2 with an
  // empty a gives "&a&b=2", then "?a&b=2".
  std::string query;
  for (const auto& name : names) {
    query += '&';
    query += name;
    const auto& value = request.Query.at(name);
    if (value && !value->empty()) {
      query += '=';
      query += *value;
    }
  }
  if (!query.empty()) {
    const size_t start = query.find_first_not_of('&');
    resource += '?';
    // There is no start when the text is ampersands only, as for a single empty name without a
    // value; the resource then ends in a bare question mark.
    if (start != std::string::npos) resource.append(query, start);
  }
  return getSignedStr(request, resource);
}

std::string getSignedStr(const vik::Request& request, const std::string& canonicalizedResource) {
  const vik::StringMap& headers = request.Headers;
  std::string out = request.Method.value_or(std::string());
  out += '\n';
  out += headerValue(headers, "accept");
  out += '\n';
  out += headerValue(headers, "content-md5");
  out += '\n';
  out += headerValue(headers, "content-type");
  out += '\n';
  out += headerValue(headers, "date");
  out += '\n';
  // This block is empty or ends in a line feed, so the resource follows without a separator.
  out += canonicalHeaders(headers);
  out += canonicalizedResource;
  return out;
}

std::string GetSignature(const std::optional<std::string>& stringToSign,
                         const std::optional<std::string>& secret) {
  const std::string_view data = stringToSign ? std::string_view(*stringToSign) : std::string_view();
  const std::string_view key = secret ? std::string_view(*secret) : std::string_view();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const unsigned char* keyBytes =
      key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  HMAC(EVP_sha1(), keyBytes, static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &macLen);
  return base::text::Base64Encode(std::string_view(reinterpret_cast<const char*>(mac), macLen));
}

}  // namespace viksignutils::service
