/*
 * Builds the trace exporter's settings from defaults and OTEL_EXPORTER_OTLP_ environment
 * variables. Each setting becomes an option, a closure that changes a SignalConfig, and the
 * options run in list order, so a later one overrides an earlier one. The reader therefore puts
 * the general variable before the signal's own. It reaches the environment and files only through
 * two functions it holds, which ProcessEnvReader binds to the real process.
 */
#include "ksvotlp/otlptrace/otlpconfig/otlpconfig.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/http/pem.h"
#include "base/text/text.h"
#include "platform/trace/sdk.h"

namespace ksvotlp::otlptrace::otlpconfig {

namespace {

std::string trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// The message takes the certificate path, then the cause. It is formatted at run time, so a third
// placeholder would make fmt throw.
const Twin TraceTwin{"TRACES_", "/v1/traces", "(?i)^(http://|https://)",
                     "failed to configure otlp traces exporter certificate '{}': {}"};

Option WithEndpoint(std::string endpoint) {
  return [endpoint = std::move(endpoint)](SignalConfig& c) { c.Endpoint = endpoint; };
}
Option WithInsecure() {
  return [](SignalConfig& c) { c.Insecure = true; };
}
Option WithSecure() {
  return [](SignalConfig& c) { c.Insecure = false; };
}
Option WithHeaders(std::map<std::string, std::string> headers) {
  // Replaces the whole map; headers set by an earlier option are not merged in.
  return [headers = std::move(headers)](SignalConfig& c) { c.Headers = headers; };
}
Option WithCompression(Compression comp) {
  return [comp](SignalConfig& c) { c.Compression = comp; };
}
Option WithTimeout(std::chrono::milliseconds timeout) {
  return [timeout](SignalConfig& c) { c.Timeout = timeout; };
}
Option WithTLSClientConfig(TLSCredentials tls) {
  return [tls = std::move(tls)](SignalConfig& c) { c.GRPCCredentials = tls; };
}

SignalConfig NewDefaultSignalConfig(const Twin& twin) {
  SignalConfig s;
  s.Endpoint = "localhost:" + std::to_string(DefaultCollectorPort);
  s.URLPath = std::string(twin.urlPath);
  return s;
}

Config NewDefaultConfig() {
  Config c;
  c.Traces = NewDefaultSignalConfig(TraceTwin);
  return c;
}

std::map<std::string, std::string> stringToHeader(std::string_view value) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  // Position equal to the size is still a valid, empty piece; the last piece sets pos to size + 1,
  // which ends the loop. "a=1,b" gives "a=1", then "b", which has no '=' and is skipped.
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = value.substr(pos, comma - pos);
    pos = comma + 1;
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    // Decoding comes after the split, so an escaped comma or equals sign stays inside its name or
    // value. Only the first '=' separates: "k=a=b" gives the value "a=b".
    auto name = base::text::QueryUnescape(piece.substr(0, eq));
    auto val = base::text::QueryUnescape(piece.substr(eq + 1));
    if (!name || !val) continue;
    // A repeated name keeps its last value.
    out[trim(*name)] = trim(*val);
  }
  return out;
}

bool isInsecureEndpoint(std::string_view endpoint) {
  const std::string l = base::text::ToLower(endpoint);
  // Anything else, a bare "host:port" included, counts as secure.
  return l.starts_with("http://") || l.starts_with("unix://");
}

std::string trimSchema(const Twin& twin, std::string_view endpoint) {
  const RE2 re{std::string(twin.schemeRegex)};
  std::string s(endpoint);
  RE2::GlobalReplace(&s, re, "");
  return s;
}

base::Result<TLSCredentials> CreateTLSConfig(std::string_view pem) {
  auto certs = base::http::internal::ReadableCertificates(pem);
  if (!certs)
    return std::unexpected(base::NewError("failed to append certificate to the cert pool"));
  return TLSCredentials{*certs, ""};
}

std::vector<Option> EnvOptionsReader::GetOptionsFromEnv(const Twin& twin) const {
  std::vector<Option> opts;
  // Unset and blank variables both give nullopt, so a blank signal variable does not override the
  // general one.
  auto get = [&](std::string_view key) -> std::optional<std::string> {
    std::string v = trim(GetEnv("OTEL_EXPORTER_OTLP_" + std::string(key)));
    if (v.empty()) return std::nullopt;
    return v;
  };
  const std::string sig(twin.signalWord);
  for (const std::string& key : {std::string("ENDPOINT"), sig + "ENDPOINT"}) {
    if (auto v = get(key)) {
      opts.push_back(isInsecureEndpoint(*v) ? WithInsecure() : WithSecure());
      opts.push_back(WithEndpoint(trimSchema(twin, *v)));
    }
  }
  const std::pair<std::string, std::string_view> certKeys[] = {
      {"CERTIFICATE", "failed to configure otlp exporter certificate '{}': {}"},
      {sig + "CERTIFICATE", twin.signalCertMessage}};
  // A certificate that cannot be read or parsed is reported and adds no option, so one loaded from
  // the general variable stays in force.
  for (const auto& [key, message] : certKeys) {
    auto v = get(key);
    if (!v) continue;
    base::Error cause;
    if (auto bytes = ReadFile(*v); !bytes) {
      cause = bytes.error();
    } else if (auto tls = CreateTLSConfig(*bytes); !tls) {
      cause = tls.error();
    } else {
      opts.push_back(WithTLSClientConfig(*tls));
      continue;
    }
    platform::trace::HandleError(
        base::WithText(cause, fmt::format(fmt::runtime(message), *v, cause.Text())));
  }
  for (const std::string& key : {std::string("HEADERS"), sig + "HEADERS"}) {
    if (auto v = get(key)) opts.push_back(WithHeaders(stringToHeader(*v)));
  }
  for (const std::string& key : {std::string("COMPRESSION"), sig + "COMPRESSION"}) {
    if (auto v = get(key)) {
      // Only the exact lower-case "gzip" compresses. Any other value explicitly selects none,
      // which can undo the general variable's gzip.
      opts.push_back(WithCompression(*v == "gzip" ? Compression::GzipCompression
                                                  : Compression::NoCompression));
    }
  }
  for (const std::string& key : {std::string("TIMEOUT"), sig + "TIMEOUT"}) {
    if (auto v = get(key)) {
      int64_t ms = 0;
      const char* b = v->data();
      const char* e = b + v->size();
      // from_chars does not accept a leading plus; reading *b is valid because get never returns
      // an empty string.
      if (*b == '+') ++b;  // an explicit sign is allowed
      auto [p, ec] = std::from_chars(b, e, ms);
      // The whole text must be a number that fits: "10s" stops before the end and an overflow sets
      // ec, and in both cases the earlier timeout remains.
      if (ec == std::errc() && p == e) opts.push_back(WithTimeout(std::chrono::milliseconds(ms)));
    }
  }
  return opts;
}

void EnvOptionsReader::ApplyGRPCEnvConfigs(const Twin& twin, SignalConfig& cfg) const {
  for (const auto& o : GetOptionsFromEnv(twin)) o(cfg);
}

EnvOptionsReader ProcessEnvReader() {
  return EnvOptionsReader{
      [](const std::string& name) {
        const char* v = std::getenv(name.c_str());
        // getenv gives null for an unset name, from which a std::string must not be built.
        return std::string(v ? v : "");
      },
      [](const std::string& path) -> base::Result<std::string> {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::unexpected(base::Errorf("open {}: cannot read the file", path));
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
      }};
}

// Overwrites only the settings whose variables yield an option; the others keep the value cfg came
// with, so defaults go in first.
void ApplyGRPCEnvConfigs(Config& cfg) {
  ProcessEnvReader().ApplyGRPCEnvConfigs(TraceTwin, cfg.Traces);
}

}  // namespace ksvotlp::otlptrace::otlpconfig
