#include "credentials/do_action.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/text/text.h"
#include "credentials/response/common_response.h"

namespace credentials {

DoFunc hookDo = [](base::http::Client& client, const base::Context& ctx,
                   base::http::Request request) { return client.Send(ctx, std::move(request)); };

std::function<base::Error(base::Error)> hookParse = [](base::Error err) { return err; };

const debug::Printer& debuglog() {
  static const debug::Printer printer = debug::Init("credential");
  return printer;
}

namespace {

struct urlParts {
  std::string host;
  std::string requestURI;  // path and query, "/" when empty
};

// Splits an absolute http(s) URL; refuses what cannot be sent as it is.
base::Result<urlParts> splitURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x21 || c == 0x7f) {
      return base::Fail(base::NewError("invalid URL: control character or blank in URL"));
    }
  }
  size_t sep = url.find("://");
  std::string scheme = sep == std::string_view::npos ? "" : base::text::ToLower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") {
    return base::Fail(base::NewError("invalid URL: unsupported protocol scheme"));
  }
  std::string_view rest = url.substr(sep + 3);
  size_t pathAt = rest.find_first_of("/?#");
  urlParts parts;
  parts.host = std::string(rest.substr(0, pathAt));
  if (parts.host.empty()) return base::Fail(base::NewError("invalid URL: no host in request URL"));
  std::string_view uri = pathAt == std::string_view::npos ? "" : rest.substr(pathAt);
  uri = uri.substr(0, uri.find('#'));
  parts.requestURI =
      uri.empty() || uri.front() != '/' ? std::string("/").append(uri) : std::string(uri);
  return parts;
}

bool isHostHeader(std::string_view name) { return base::text::EqualFold(name, "host"); }

}  // namespace

base::Result<std::string> doAction(const request::CommonRequest& request,
                                   const utils::Runtime& runtime) {
  auto parts = splitURL(request.URL);
  if (!parts) return base::Fail(parts.error());

  base::http::Request out;
  out.method = request.Method;
  out.url = request.URL;
  // The request's host: Domain when given. A "Host" entry of the header map never replaces it.
  if (!request.Domain.empty()) out.headers.push_back({"Host", request.Domain});

  const auto& trace = debuglog();
  // Debug lines mask what may be secret: query values, credentials, cookies.
  trace("> {} {} {}", request.Method, base::http::ShownQuery(parts->requestURI), "HTTP/1.1");
  trace("> Host: {}", request.Domain);
  for (const auto& [name, value] : request.Headers) {
    if (value.empty()) continue;
    trace("> {}: {}", name, base::http::ShownHeaderValue(name, value));
    if (!isHostHeader(name)) out.headers.push_back({name, value});
  }
  trace(">");

  auto client = base::http::Client::New(utils::TransportOptionsFor(runtime));
  if (!client) return base::Fail(client.error());
  auto reply = hookDo(**client, base::Context::Background(), std::move(out));
  if (!reply) return base::Fail(reply.error());

  trace("< {} {}", (*reply)->proto, (*reply)->status_text);
  // Values of one name are traced together, names in the order they first came.
  std::vector<std::pair<std::string, std::string>> grouped;
  for (const auto& h : (*reply)->headers) {
    auto it = std::find_if(grouped.begin(), grouped.end(),
                           [&](const auto& g) { return g.first == h.name; });
    const std::string_view value = base::http::ShownHeaderValue(h.name, h.value);
    if (it == grouped.end()) {
      grouped.emplace_back(h.name, value);
    } else {
      it->second += value;
    }
  }
  for (const auto& [name, values] : grouped) trace("< {}: {}", name, values);
  trace("<");

  response::CommonResponse parsed;
  if (auto err = hookParse(parsed.ParseFromHTTPResponse(**reply))) return base::Fail(err);
  if (parsed.GetHTTPStatus() != 200) {
    return base::Fail(base::Errorf("httpStatus: {}, message = {}", parsed.GetHTTPStatus(),
                                   parsed.GetHTTPContentString()));
  }
  return parsed.GetHTTPContentBytes();
}

}  // namespace credentials
