#include "logservice-sdk/manage.h"

#include <zlib.h>

#include <algorithm>

#include "base/text/text.h"

namespace logservicesdk {

namespace {

// Inflates a "deflate" reply body: the zlib stream HTTP names so, or the bare deflate data some
// servers send under that name. At most `limit` bytes come out; a stream that ends early or does
// not decode is an error, never a shorter body.
base::Result<std::string> inflateBody(std::string_view in, size_t limit) {
  auto attempt = [&](int windowBits) -> base::Result<std::string> {
    z_stream z{};
    if (inflateInit2(&z, windowBits) != Z_OK)
      return base::Fail(base::NewError("inflate: no memory"));
    std::string out;
    char buf[64 * 1024];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
      if (out.size() > limit) {
        inflateEnd(&z);
        return base::Fail(base::http::ErrBodyTooLarge);
      }
      if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // the input ran out before the end
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) {
      return base::Fail(base::Errorf("corrupt deflate body: {}", rc == Z_BUF_ERROR || rc == Z_OK
                                                                     ? "it ends early"
                                                                     : zError(rc)));
    }
    return out;
  };
  if (in.empty()) return std::string();
  auto zlibForm = attempt(MAX_WBITS);
  const bool zlibHeader =
      in.size() >= 2 && (static_cast<unsigned char>(in[0]) & 0x0f) == Z_DEFLATED &&
      ((static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1])) % 31 == 0;
  if (zlibForm || zlibHeader) return zlibForm;
  return attempt(-MAX_WBITS);
}

// Reads the status-200 response whole and releases it; a deflate-encoded body (the management
// calls ask for it) is handed over decoded. A read that fails keeps what arrived, as far as it
// is text: of an encoded body, nothing.
Reply readReply(base::http::Response& r, size_t limit) {
  Reply out;
  out.headers = r.headers;
  out.readError = r.ReadAllInto(out.body, limit);
  r.Close();
  auto encoding = base::http::FindHeader(out.headers, "Content-Encoding");
  if (!encoding || !base::text::EqualFold(*encoding, "deflate")) return out;
  if (!out.readError) {
    auto plain = inflateBody(out.body, limit);
    if (plain) {
      out.body = std::move(*plain);
      return out;
    }
    out.readError = plain.error();
  }
  out.body.clear();
  return out;
}

// The call's header map: its set, then its further headers; a further header with CR or LF
// fails the call before anything is sent.
base::Result<HeaderMap> callHeaders(const Call& call) {
  HeaderMap h = Headers(call.headers, call.body ? call.body->size() : 0, call.deflate);
  for (const auto& [name, value] : call.extra) {
    if (auto err = CheckHeader(name, value)) return base::Fail(err);
    h[name] = value;
  }
  return h;
}

}  // namespace

HeaderMap Headers(HeaderSet set, size_t bodySize, bool deflate) {
  HeaderMap h;
  switch (set) {
    case HeaderSet::JSONBody:
      h["Content-Type"] = "application/json";
      h["x-log-bodyrawsize"] = std::to_string(bodySize);
      break;
    case HeaderSet::EmptyBody:
      h["x-log-bodyrawsize"] = "0";
      h["Content-Type"] = "application/json";
      break;
    case HeaderSet::Bare:
      h["x-log-bodyrawsize"] = "0";
      break;
  }
  if (deflate) h["Accept-Encoding"] = "deflate";
  return h;
}

std::string EscapeSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ResourcePath(std::initializer_list<std::string_view> segments) {
  if (segments.size() == 0) return "/";
  std::string out;
  for (std::string_view s : segments) out += "/" + EscapeSegment(s);
  return out;
}

std::string OrderedQuery(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    out += out.empty() ? "?" : "&";
    out += base::text::QueryEscape(name) + "=" + base::text::QueryEscape(value);
  }
  return out;
}

std::string FormQuery(QueryParams params) {
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return OrderedQuery(params);
}

base::Error CheckHeader(std::string_view name, std::string_view value) {
  if (!base::http::IsToken(name)) return base::Errorf("bad header name \"{}\"", name);
  if (base::http::IsHeaderValue(value)) return {};
  return base::Errorf("header \"{}\" holds CR, LF or NUL", name);
}

std::optional<std::string> Reply::Header(std::string_view name) const {
  return base::http::FindHeader(headers, name);
}

base::Error NewBadResponseError(const Reply& reply) {
  return NewBadResponseError(reply.body, headerLists(reply.headers), 200);
}

namespace {

// The reply of a request that succeeded, as the call uses it.
base::Result<Reply> finish(base::http::Response& r, const Call& call) {
  Reply reply = readReply(r, call.readLimit);
  switch (call.reply) {
    case ReplyUse::Whole:
      if (reply.readError) return base::Fail(reply.readError);
      break;
    case ReplyUse::AsRead:
      break;
    case ReplyUse::Unused:
      reply.body.clear();
      reply.readError = {};
      break;
  }
  return reply;
}

}  // namespace

base::Result<Reply> Send(Client& client, std::string_view project, const Call& call) {
  auto headers = callHeaders(call);
  if (!headers) return base::Fail(headers.error());
  auto resp =
      client.request(project, call.method, call.uri, *headers, call.body ? &*call.body : nullptr);
  if (!resp) return base::Fail(resp.error());
  return finish(**resp, call);
}

base::Result<Reply> Send(LogProject& project, const Call& call) {
  auto headers = callHeaders(call);
  if (!headers) return base::Fail(headers.error());
  auto resp = project.request(call.method, call.uri, *headers, call.body ? &*call.body : nullptr);
  if (!resp) return base::Fail(resp.error());
  return finish(**resp, call);
}

}  // namespace logservicesdk
