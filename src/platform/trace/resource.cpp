/*
 * Combines resource descriptions and builds one from environment variables. Both paths store
 * attributes through the same helper, which overwrites the value of a known key in place, so keys
 * stay unique among those it adds and the later source wins. Parsing goes on past malformed
 * entries and returns the usable attributes together with one error that lists the rest.
 */
#include "platform/trace/resource.h"

#include <string_view>

#include "base/text/text.h"

namespace platform::trace {

namespace {

// Returns an empty string when there is nothing but white space.
std::string trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// A linear search that keeps the first position of a key: setting a again in [a, b] changes its
// value, not the order.
void set(std::vector<Attribute>& attrs, std::string key, AttributeValue value) {
  for (auto& a : attrs) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  attrs.push_back(Attribute{std::move(key), std::move(value)});
}

}  // namespace

std::pair<Resource, base::Error> MergeResources(const Resource& a, const Resource& b) {
  // Only two non-empty, different URLs conflict. If one side has none, the other side's URL is
  // used.
  if (!a.schemaURL.empty() && !b.schemaURL.empty() && a.schemaURL != b.schemaURL) {
    return {Resource{}, base::Errorf("cannot merge resource due to conflicting Schema URL ({} "
                                     "and {})",
                                     a.schemaURL, b.schemaURL)};
  }
  Resource out = a;
  if (!b.schemaURL.empty()) out.schemaURL = b.schemaURL;
  for (const auto& attr : b.attributes) set(out.attributes, attr.key, attr.value);
  return {std::move(out), {}};
}

std::pair<Resource, base::Error> ResourceFromEnv(
    const std::function<std::string(const std::string&)>& getEnv) {
  Resource r;
  std::vector<std::string> bad;
  const std::string attrs = getEnv("OTEL_RESOURCE_ATTRIBUTES");
  std::string_view rest = attrs;
  // Each turn handles the text up to the next comma, or the remainder when there is none.
  while (!attrs.empty()) {  // ends at the last piece
    const size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    const size_t eq = piece.find('=');
    std::string key = eq == std::string_view::npos ? "" : trim(piece.substr(0, eq));
    auto value = eq == std::string_view::npos
                     ? base::Result<std::string>(std::unexpected(base::NewError("no value")))
                     : base::text::QueryUnescape(trim(piece.substr(eq + 1)));
    if (key.empty() || !value) {
      // Blank pieces, as in "a=1,,b=2", are passed over without an error.
      if (!trim(piece).empty()) bad.push_back(trim(piece));
    } else {
      set(r.attributes, std::move(key), trim(*value));
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // Set after the loop so that it overrides a service.name from the attribute list; a blank
  // variable overrides nothing.
  if (std::string name = trim(getEnv("OTEL_SERVICE_NAME")); !name.empty()) {
    set(r.attributes, "service.name", std::move(name));
  }
  base::Error err;
  if (!bad.empty()) {
    std::string text = "malformed OTEL_RESOURCE_ATTRIBUTES entries:";
    // For "good=1,bad,=x" the text ends in: entries: "bad" "=x".
    for (const auto& b : bad) text += " \"" + b + "\"";
    err = base::NewError(std::move(text));
  }
  return {std::move(r), err};
}

}  // namespace platform::trace
