/*
 * Writes the current span and the baggage into text headers and reads them back. Injecting takes
 * its data from a context and sets a header only when there is something valid to write;
 * extracting returns a new context, or the given one when the header is refused. The parsing
 * helpers signal failure by false or nullopt, and the propagator then drops the header as a whole.
 * The composite chains propagators by handing the context one returns to the next. A shared slot
 * holds the process-wide propagator, which starts as an empty composite so that callers need no
 * null check.
 */
#include "platform/trace/propagation.h"

#include <optional>

#include "base/sync/shared_slot.h"
#include "base/text/text.h"

namespace platform::trace {

namespace {

constexpr std::string_view kTraceParent = "traceparent";

// Returns -1 for a non-digit, so callers must test the result before they shift it.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed in traceparent
}

// Needs exactly two digits per byte. On failure `out` may be partly written, so the caller must
// discard it.
template <size_t N>
bool parseHex(std::string_view s, std::array<uint8_t, N>& out) {
  if (s.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    const int hi = hexDigit(s[2 * i]), lo = hexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For "a7", hi is 10 and lo is 7, which gives 0xa7.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

class traceContext final : public TextMapPropagator {
 public:
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override {
    const SpanContext sc = SpanFromContext(ctx)->Context();
    // An invalid span context leaves the carrier untouched, so the receiver sees no parent instead
    // of a zero one.
    if (!sc.IsValid()) return;
    carrier.Set(kTraceParent, "00-" + base::text::HexEncode(sc.traceID) + "-" +
                                  base::text::HexEncode(sc.spanID) + (sc.sampled ? "-01" : "-00"));
  }
  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override {
    const std::string h = carrier.Get(kTraceParent);
    // version-traceid-spanid-flags; a later version may append fields after a dash.
    if (h.size() < 55 || h[2] != '-' || h[35] != '-' || h[52] != '-') return ctx;
    std::array<uint8_t, 1> version{}, flags{};
    SpanContext sc;
    // The offsets follow from the widths: version at 0-1, trace ID at 3-34, span ID at 36-51,
    // flags at 53-54, with dashes at 2, 35 and 52, 55 characters in all. The length test above
    // makes these substr calls stay in range.
    if (!parseHex(std::string_view(h).substr(0, 2), version) || version[0] == 0xff ||
        !parseHex(std::string_view(h).substr(3, 32), sc.traceID) ||
        !parseHex(std::string_view(h).substr(36, 16), sc.spanID) ||
        !parseHex(std::string_view(h).substr(53, 2), flags)) {
      return ctx;
    }
    // Version 0 has no room for extra fields, so its length must be exact. A higher version may be
    // longer, but only if a dash separates the rest.
    if (version[0] == 0 && h.size() != 55) return ctx;
    if (h.size() > 55 && h[55] != '-') return ctx;
    if (!sc.IsValid()) return ctx;
    // Only the lowest bit is read: flags 03 count as sampled, 02 do not.
    sc.sampled = (flags[0] & 1) != 0;
    return ContextWithSpan(ctx, NonRecordingSpan(sc));
  }
  std::vector<std::string> Fields() const override { return {std::string(kTraceParent)}; }
};

constexpr std::string_view kBaggage = "baggage";
// Key of the context value, not a header name; storing and looking up baggage must use the same
// one.
constexpr std::string_view kBaggageContextKey = "platform.trace.baggage";
constexpr size_t kMaxBaggageMembers = 180;
constexpr size_t kMaxBaggageMemberBytes = 4096;
constexpr size_t kMaxBaggageBytes = 8192;

bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
// The accepted characters include none of '=', ',', ';' or white space, so a token can be written
// into the header without encoding.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}
// The octets a value may hold unencoded: printable ASCII but for space, '"', ',', ';' and '\\'.
bool isBaggageOctet(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed.
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x21 && u <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\';
}
// The result is a view into the same characters, so it must not outlive them.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Gives nullopt for a character that should have been encoded and for a broken escape. Both cases
// of hex digit are accepted here, unlike in traceparent.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (!isBaggageOctet(s[i])) return std::nullopt;
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Both digits must exist: in "%4", i is 0 and i + 2 equals the size 2, so the value is
    // refused.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    // Skips the two digits; the loop's own increment skips the percent sign.
    i += 2;
  }
  return out;
}

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // '%' is a permitted octet but starts an escape, so it must be encoded itself or decoding
    // would not give back the same text.
    if (isBaggageOctet(c) && c != '%') {
      out.push_back(c);
    } else {
      const auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      // The high half comes first: byte 0xC3 becomes "%C3".
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// A property is "key" or "key=value"; the values stay as written.
bool validProperties(std::string_view props) {
  while (!props.empty()) {
    const size_t semi = props.find(';');
    std::string_view p = trimOWS(props.substr(0, semi));
    const size_t eq = p.find('=');
    if (!isToken(trimOWS(p.substr(0, eq)))) return false;
    // The decoded value is thrown away; decoding serves only to check the syntax.
    if (eq != std::string_view::npos && !percentDecode(trimOWS(p.substr(eq + 1)))) return false;
    props = semi == std::string_view::npos ? std::string_view() : props.substr(semi + 1);
  }
  return true;
}

std::optional<Baggage> parseBaggage(std::string_view header) {
  if (header.size() > kMaxBaggageBytes) return std::nullopt;
  Baggage out;
  while (!header.empty()) {
    const size_t comma = header.find(',');
    const std::string_view member = header.substr(0, comma);
    // The header is advanced before the member is checked. After "a=1," nothing is left and the
    // loop ends, so a trailing comma is accepted, while an empty member before a comma fails for
    // lack of '='.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (member.size() > kMaxBaggageMemberBytes || out.size() == kMaxBaggageMembers) {
      return std::nullopt;
    }
    // Properties are split off first, so that an '=' inside them is not taken for the one between
    // key and value.
    const size_t semi = member.find(';');
    const std::string_view pair = member.substr(0, semi);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    BaggageMember m;
    const std::string_view key = trimOWS(pair.substr(0, eq));
    if (!isToken(key)) return std::nullopt;
    m.key = std::string(key);
    auto value = percentDecode(trimOWS(pair.substr(eq + 1)));
    if (!value) return std::nullopt;
    m.value = std::move(*value);
    if (semi != std::string_view::npos) {
      const std::string_view props = trimOWS(member.substr(semi + 1));
      if (!validProperties(props)) return std::nullopt;
      m.properties = std::string(props);
    }
    // A later member of the same key replaces the earlier one.
    std::erase_if(out, [&](const BaggageMember& had) { return had.key == m.key; });
    out.push_back(std::move(m));
  }
  return out;
}

class baggagePropagator final : public TextMapPropagator {
 public:
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override {
    std::string h;
    for (const BaggageMember& m : BaggageFromContext(ctx)) {
      if (!isToken(m.key)) continue;  // cannot be written
      std::string member = m.key + "=" + percentEncode(m.value);
      if (!m.properties.empty()) member += ";" + m.properties;
      // An oversized member is left out alone, because the parser here would refuse the whole
      // header for it.
      if (member.size() > kMaxBaggageMemberBytes) continue;
      // The 1 stands for the comma. Two members of 4096 bytes would need 8193, so the second is
      // not written, and neither is anything after it.
      if (h.size() + member.size() + 1 > kMaxBaggageBytes) break;
      if (!h.empty()) h += ',';
      h += member;
    }
    if (!h.empty()) carrier.Set(kBaggage, std::move(h));
  }
  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override {
    const std::string h = carrier.Get(kBaggage);
    if (h.empty()) return ctx;
    auto b = parseBaggage(h);
    if (!b || b->empty()) return ctx;
    return ContextWithBaggage(ctx, std::move(*b));
  }
  std::vector<std::string> Fields() const override { return {std::string(kBaggage)}; }
};

class composite final : public TextMapPropagator {
 public:
  // The pointers are used unchecked, so the list must hold no null.
  explicit composite(std::vector<TextMapPropagatorPtr> ps) : ps_(std::move(ps)) {}
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override {
    for (const auto& p : ps_) p->Inject(ctx, carrier);
  }
  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override {
    base::Context out = ctx;
    // A propagator that finds nothing valid returns the context it was given, so what earlier ones
    // extracted is kept.
    for (const auto& p : ps_) out = p->Extract(out, carrier);
    return out;
  }
  std::vector<std::string> Fields() const override {
    std::vector<std::string> f;
    for (const auto& p : ps_) {
      auto more = p->Fields();
      f.insert(f.end(), more.begin(), more.end());
    }
    return f;
  }

 private:
  std::vector<TextMapPropagatorPtr> ps_;
};

base::SharedSlot<const TextMapPropagator>& global() {
  // Leaving the slot allocated keeps it usable for code that still runs during static destruction.
  static auto* slot = new base::SharedSlot<const TextMapPropagator>(
      std::make_shared<composite>(std::vector<TextMapPropagatorPtr>{}));  // never freed
  return *slot;
}

}  // namespace

TextMapPropagatorPtr TraceContext() { return std::make_shared<traceContext>(); }

base::Context ContextWithBaggage(const base::Context& parent, Baggage baggage) {
  // The list is stored whole under the key; it is not merged with baggage the parent already has.
  return base::Context::WithValue(parent, std::string(kBaggageContextKey), std::move(baggage));
}

Baggage BaggageFromContext(const base::Context& ctx) {
  const Baggage* b = ctx.ValueAs<Baggage>(kBaggageContextKey);
  return b ? *b : Baggage{};
}

TextMapPropagatorPtr W3CBaggage() { return std::make_shared<baggagePropagator>(); }

TextMapPropagatorPtr CompositePropagator(std::vector<TextMapPropagatorPtr> propagators) {
  return std::make_shared<composite>(std::move(propagators));
}

TextMapPropagatorPtr GetTextMapPropagator() { return global().Load(); }

void SetTextMapPropagator(TextMapPropagatorPtr propagator) {
  // Null resets to the propagator that does nothing, so the slot does not come to hold a null
  // pointer.
  if (!propagator) propagator = std::make_shared<composite>(std::vector<TextMapPropagatorPtr>{});
  global().Store(std::move(propagator));
}

}  // namespace platform::trace
