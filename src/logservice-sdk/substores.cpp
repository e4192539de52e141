// Sub stores of a log store and the time to live of their storage: single attempts on the
// client's own request path.
#include "logservice-sdk/substores.h"

#include "logservice-sdk/client.h"
#include "logservice-sdk/family_calls.h"
#include "logservice-sdk/manage.h"

namespace logservicesdk {

namespace {

// A change: the request's failure through NewClientError; the reply is read and dropped, but a
// failure to read it is returned as it came.
base::Error changeSubStores(Client& c, const std::string& project, Call call) {
  // Set here for all the changes, so the callers' initializers leave it out. The call was passed
  // by value, so this alters a local copy.
  call.reply = ReplyUse::AsRead;
  auto reply = Send(c, project, call);
  // No reply means the request itself failed. Past this point a reply exists, and reading its
  // error is allowed.
  if (!reply) return NewClientError(reply.error());
  return reply->readError;
}

base::Error sendSubStore(Client& c, const std::string& project, std::string method, std::string uri,
                         const SubStore& sss) {
  // Encoding comes before sending, so a definition that cannot be written ends here with a client
  // error and no request goes out.
  auto body = Encode(sss);
  if (!body) return NewClientError(body.error());
  return changeSubStores(c, project,
                         {.method = std::move(method),
                          .uri = std::move(uri),
                          .headers = HeaderSet::JSONBody,
                          .deflate = true,
                          .body = std::move(*body)});
}

}  // namespace

bool IsValid(const SubStoreKey& key) {
  return !key.Name.empty() && (key.Type == "text" || key.Type == "long" || key.Type == "double");
}

bool IsValid(const SubStore& s) {
  // Signed, so a negative count or index compares as negative instead of turning into a huge
  // unsigned number.
  const auto keys = static_cast<int64_t>(s.Keys.size());
  // With two keys only a count of 1 passes: 0 leaves no sort key and 2 leaves nothing after them.
  // An empty key list fails here whatever the count, since no number is both above 0 and below 0.
  if (s.SortedKeyCount <= 0 || s.SortedKeyCount >= keys) return false;
  // The lower bound is already known to be positive, so this also refuses negative indexes. With
  // three keys of which two are sort keys, only index 2 passes.
  if (s.TimeIndex >= keys || s.TimeIndex < s.SortedKeyCount) return false;
  if (s.TTL < 1 || s.TTL > 3650) return false;
  for (int64_t i = 0; i < keys; ++i) {
    const SubStoreKey& k = s.Keys[static_cast<size_t>(i)];
    if (!IsValid(k)) return false;
    // The index was range-checked above, so the loop is certain to reach the time key.
    if (i == s.TimeIndex && k.Type != "long") return false;
    // Positions below the count are the sort keys. A "double" further on passes, unless it is the
    // time key.
    if (i < s.SortedKeyCount && k.Type == "double") return false;
  }
  return true;
}

base::Result<std::vector<std::string>> Client::ListSubStore(const std::string& project,
                                                            const std::string& logstore) {
  // A read's error is handed on as ClientRead gave it, without the client-error wrapping that the
  // changes apply.
  auto list = calls::ClientRead<sortedSubStoreList>(
      *this, project, ResourcePath({"logstores", logstore, "substores"}));
  if (!list) return base::Fail(list.error());
  return std::move(list->SubStores);
}

base::Result<SubStore> Client::GetSubStore(const std::string& project, const std::string& logstore,
                                           const std::string& name) {
  return calls::ClientRead<SubStore>(*this, project,
                                     ResourcePath({"logstores", logstore, "substores", name}));
}

base::Error Client::CreateSubStore(const std::string& project, const std::string& logstore,
                                   const SubStore& sss) {
  // The path stops at the collection, so a new sub store's name travels only in the body.
  return sendSubStore(*this, project, "POST", ResourcePath({"logstores", logstore, "substores"}),
                      sss);
}

base::Error Client::UpdateSubStore(const std::string& project, const std::string& logstore,
                                   const SubStore& sss) {
  // The name goes out twice, in the path and in the body. An empty one leaves the path ending in a
  // slash.
  return sendSubStore(*this, project, "PUT",
                      ResourcePath({"logstores", logstore, "substores", sss.Name}), sss);
}

base::Error Client::DeleteSubStore(const std::string& project, const std::string& logstore,
                                   const std::string& name) {
  return changeSubStores(
      *this, project,
      {.method = "DELETE", .uri = ResourcePath({"logstores", logstore, "substores", name})});
}

base::Result<int64_t> Client::GetSubStoreTTL(const std::string& project,
                                             const std::string& logstore) {
  auto ttl = calls::ClientRead<ttlDef>(
      *this, project, ResourcePath({"logstores", logstore, "substores", "storage", "ttl"}));
  if (!ttl) return base::Fail(ttl.error());
  return ttl->TTL;
}

base::Error Client::UpdateSubStoreTTL(const std::string& project, const std::string& logstore,
                                      int64_t ttl) {
  // The number travels in the query, as in "?ttl=30", and no body is set. The limits of 1 to 3650
  // belong to IsValid and are not applied here.
  return changeSubStores(
      *this, project,
      {.method = "PUT",
       .uri = ResourcePath({"logstores", logstore, "substores", "storage", "ttl"}) +
              FormQuery({{"ttl", std::to_string(ttl)}})});
}

}  // namespace logservicesdk
