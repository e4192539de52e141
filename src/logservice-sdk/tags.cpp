// Tags of the service's resources: attached, removed and listed on the given project's host
// (the service host for an empty project), one signed attempt each. The resource types and IDs
// mean nothing here; the service decides what it accepts.
#include "logservice-sdk/models/tags.h"

#include <optional>
#include <vector>

#include "base/json/writer.h"
#include "logservice-sdk/client.h"
#include "logservice-sdk/manage.h"
#include "logservice-sdk/models/record_json.h"

namespace logservicesdk {

namespace {

template <typename T>
base::Error postTags(Client& c, std::string_view project, std::string uri, const T& tags) {
  auto body = Encode(tags);
  if (!body) return NewClientError(body.error());
  Call call;
  call.method = "POST";
  call.uri = std::move(uri);
  call.headers = HeaderSet::JSONBody;
  call.body = std::move(*body);
  call.reply = ReplyUse::Unused;
  auto r = Send(c, project, call);
  return r ? base::Error() : r.error();
}

// A list as the JSON text that the query carries: null for a list not given.
template <typename T>
base::Result<std::string> listJSON(const std::optional<std::vector<T>>& list) {
  base::json::Writer w;
  if (list) {
    WriteJSON(w, *list);
  } else {
    w.Null();
  }
  if (w.error()) return base::Fail(w.error());
  return w.Take();
}

}  // namespace

base::Error Client::TagResources(const std::string& project, const ResourceTags& tags) {
  return postTags(*this, project, ResourcePath({"tag"}), tags);
}

base::Error Client::UnTagResources(const std::string& project, const ResourceUnTags& tags) {
  return postTags(*this, project, ResourcePath({"untag"}), tags);
}

Decoded<ListTagResp> Client::ListTagResources(
    const std::string& project, const std::string& resourceType,
    const std::optional<std::vector<std::string>>& resourceIDs,
    const std::optional<std::vector<ResourceFilterTag>>& tags, const std::string& nextToken) {
  Decoded<ListTagResp> out;
  auto filters = listJSON(tags);
  if (!filters) {
    out.err = NewClientError(filters.error());
    return out;
  }
  auto ids = listJSON(resourceIDs);
  if (!ids) {
    out.err = NewClientError(ids.error());
    return out;
  }
  QueryParams query{{"tags", *filters}, {"resourceType", resourceType}, {"resourceId", *ids}};
  if (!nextToken.empty()) query.emplace_back("nextToken", nextToken);
  Call call;
  call.method = "GET";
  call.uri = ResourcePath({"tags"}) + FormQuery(std::move(query));
  call.headers = HeaderSet::EmptyBody;
  auto r = Send(*this, project, call);
  if (!r) {
    out.err = r.error();
    return out;
  }
  out.err = NewClientError(Decode(r->body, out.value));
  return out;
}

}  // namespace logservicesdk
