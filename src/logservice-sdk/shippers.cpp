// Shippers of a log store, and the shipper's own JSON forms.
#include "logservice-sdk/shippers.h"

#include "base/json/parser.h"
#include "base/json/writer.h"
#include "logservice-sdk/client.h"
#include "logservice-sdk/manage.h"
#include "logservice-sdk/models/record_json.h"

namespace logservicesdk {

namespace {

// Used by both Marshal and Unmarshal, so that the member written and the member looked up stay the
// same.
constexpr const char* kTargetConfigurationKey = "targetConfiguration";

// For operations that need only success or failure: the reply is marked unused and just the error
// of Send is passed on, unchanged.
base::Error exchange(LogProject& p, Call call) {
  call.reply = ReplyUse::Unused;
  auto reply = Send(p, call);
  if (!reply) return reply.error();
  return {};
}

// The body is made before anything is sent, so a configuration that JSON cannot hold comes back as
// a client error without a request. Errors from Send are not wrapped that way.
base::Error sendShipper(LogStore& store, std::string method, std::string uri, const Shipper& s) {
  auto body = Marshal(s);
  if (!body) return NewClientError(body.error());
  return exchange(store.project, {.method = std::move(method),
                                  .uri = std::move(uri),
                                  .headers = HeaderSet::JSONBody,
                                  .deflate = true,
                                  .body = std::move(*body)});
}

}  // namespace

base::Result<std::string> Marshal(const Shipper& s) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("shipperName");
  w.String(s.ShipperName);
  w.Key("targetType");
  w.String(s.TargetType);
  w.Key(kTargetConfigurationKey);
  // One overload for each alternative of the variant. The empty one writes null, so the key is
  // present even without a configuration.
  struct {
    base::json::Writer& w;
    void operator()(std::monostate) const { w.Null(); }
    void operator()(const YMTShipperConfig& c) const { WriteJSON(w, c); }
    void operator()(const base::json::Value& v) const { w.Write(v); }
  } write{w};
  std::visit(write, s.TargetConfiguration);
  w.EndObject();
  // Writer errors are looked at once, after the whole object; an infinite number in the
  // configuration ends up here.
  if (w.error()) return base::Fail(w.error());
  return w.Take();
}

// Everything is decoded into locals, and `s` is assigned only after the last step that can fail.
base::Error Unmarshal(std::string_view text, Shipper& s) {
  auto j = base::json::Parse(text);
  if (!j) return j.error();
  shipperAlias alias;
  if (auto err = ReadJSON(*j, alias, "shipperAlias")) return err;
  const base::json::Value* raw = MemberJSON(*j, kTargetConfigurationKey);
  // The type is tested before the configuration's presence, so an unknown type is reported even
  // when both are wrong. The comparison is exact: "YMT" is refused.
  if (alias.TargetType != "ymt") return base::Errorf("unknown target type {}", alias.TargetType);
  // An absent configuration is no configuration at all, not an empty one.
  if (!raw) return base::NewError("unexpected end of JSON input");
  YMTShipperConfig config;
  if (auto err = ReadJSON(*raw, config, "YMTShipperConfig")) return err;
  // The text is written again from the parsed value, which makes it compact and keeps members that
  // the typed configuration drops.
  auto rawText = base::json::Write(*raw);
  if (!rawText) return rawText.error();
  s.ShipperName = std::move(alias.ShipperName);
  s.TargetType = std::move(alias.TargetType);
  s.RawTargetConfiguration = std::move(*rawText);
  s.TargetConfiguration = std::move(config);
  return {};
}

base::Error LogStore::CreateShipper(const Shipper& shipper) {
  return sendShipper(*this, "POST", ResourcePath({"logstores", Name, "shipper"}), shipper);
}

// The record's own name selects the resource and is also in the body, so changing it beforehand
// addresses a different shipper.
base::Error LogStore::UpdateShipper(const Shipper& shipper) {
  return sendShipper(*this, "PUT",
                     ResourcePath({"logstores", Name, "shipper", shipper.ShipperName}), shipper);
}

base::Error LogStore::DeleteShipper(const std::string& shipperName) {
  return exchange(project, {.method = "DELETE",
                            .uri = ResourcePath({"logstores", Name, "shipper", shipperName})});
}

base::Result<Shipper> LogStore::GetShipper(const std::string& shipperName) {
  auto reply = Send(
      project, {.method = "GET", .uri = ResourcePath({"logstores", Name, "shipper", shipperName})});
  if (!reply) return base::Fail(reply.error());
  Shipper out;
  // The decoder's message is dropped; the caller gets the whole reply in the error instead.
  if (Unmarshal(reply->body, out)) {
    return base::Fail(NewBadResponseError(*reply));
  }
  return out;
}

base::Result<std::vector<std::string>> LogStore::ListShipper() {
  auto reply =
      Send(project, {.method = "GET", .uri = ResourcePath({"logstores", Name, "shipper"})});
  if (!reply) return base::Fail(reply.error());
  shipperList list;
  // A reply read whole that does not decode gives the names decoded so far; the request
  // itself succeeded.
  (void)Decode(reply->body, list);
  // A member of a local is not moved implicitly, so without std::move the names would be copied.
  return std::move(list.Shipper);
}

}  // namespace logservicesdk
