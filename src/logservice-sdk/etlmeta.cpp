// ETL metadata entries and the project's logging setting.
#include <string>

#include "base/json/parser.h"
#include "logservice-sdk/client.h"
#include "logservice-sdk/diag_logger.h"
#include "logservice-sdk/family_calls.h"
#include "logservice-sdk/manage.h"
#include "logservice-sdk/models/record_json.h"

namespace logservicesdk {

namespace pc = calls;

namespace {

// An entry's values arrive as a text holding a JSON object of texts; the text null gives no
// values.
base::Error decodeMetaValue(const std::string& text, std::map<std::string, std::string>& out) {
  // An empty text is not the same as the text null: it does not parse, so it comes back as an
  // error rather than as an entry without values.
  auto j = base::json::Parse(text);
  if (!j) return j.error();
  // Cleared only once the text has parsed, so a parse error leaves `out` as it was. A member that
  // is no text leaves the pairs read before it in `out`, so a caller must not use the map after an
  // error.
  out.clear();
  if (j->IsNull()) return {};
  if (!j->IsObject()) return MismatchJSON(*j, "etlMetaValue", "map[string]string");
  for (const auto& [key, value] : j->object()) {
    // The error names the member at fault: {"a":1} is reported at etlMetaValue.a.
    if (!value.IsString()) return MismatchJSON(value, "etlMetaValue." + key, "string");
    out[key] = value.text();
  }
  return {};
}

// The paging numbers go out as given, with no range check: offset 0 and size 10 become
// ?offset=0&size=10.
std::string pageQuery(int64_t offset, int64_t size) {
  return FormQuery({{"offset", std::to_string(offset)}, {"size", std::to_string(size)}});
}

}  // namespace

// ---- ETL metadata ----

base::Error LogProject::CreateEtlMeta(const EtlMeta& etlMeta) {
  // The name, key and tag travel in the JSON body, not in the path, so create and update share one
  // path and differ only in the method.
  return pc::SendRecord(*this, "POST", ResourcePath({"etlmetas"}), etlMeta);
}

base::Error LogProject::UpdateEtlMeta(const EtlMeta& etlMeta) {
  return pc::SendRecord(*this, "PUT", ResourcePath({"etlmetas"}), etlMeta);
}

// The caller cannot name a tag: every tag of the name and key goes.
base::Error LogProject::DeleteEtlMeta(const std::string& etlMetaName,
                                      const std::string& etlMetaKey) {
  // The values are escaped when the query is built, so a name such as n&1 goes out as n%261 and
  // cannot start a parameter of its own.
  return pc::Exchange(*this, {.method = "DELETE",
                              .uri = ResourcePath({"etlmetas"}) +
                                     FormQuery({{"etlMetaName", etlMetaName},
                                                {"etlMetaKey", etlMetaKey},
                                                {"etlMetaTag", kAllEtlMetaTagMatch}})});
}

// The other entry listings and GetEtlMeta end up here. It reads one page, then turns each entry's
// value text into a map with decodeMetaValue. It does not fetch further pages: the caller compares
// Total with what it has and moves the offset.
base::Result<EtlMetaList> LogProject::listEtlMeta(const std::string& etlMetaName,
                                                  const std::string& etlMetaKey,
                                                  const std::string& etlMetaTag, int64_t offset,
                                                  int64_t size) {
  // Read does not report a body that fails to decode, so a 200 reply holding <html> arrives here
  // as a page of zeros and gives an empty list without an error.
  auto page = pc::Read<etlMetaListResponse>(
      *this, ResourcePath({"etlmetas"}) + FormQuery({{"offset", std::to_string(offset)},
                                                     {"size", std::to_string(size)},
                                                     {"etlMetaName", etlMetaName},
                                                     {"etlMetaKey", etlMetaKey},
                                                     {"etlMetaTag", etlMetaTag}}));
  if (!page) return base::Fail(page.error());
  EtlMetaList out;
  out.Total = page->Total;
  out.Count = page->Count;
  // The service's count decides before the list is looked at: with count 0, entries in the list
  // are ignored, and an unreadable value among them cannot fail the call. A count above 0 is not
  // checked against the list, so count 2 with an empty list gives Count 2 and no entries.
  if (page->Count == 0) return out;
  for (const BodyMeta& m : page->EtlMetaList) {
    EtlMeta e;
    e.MetaName = m.MetaName;
    e.MetaKey = m.MetaKey;
    e.MetaTag = m.MetaTag;
    // One entry that cannot be read spoils the page: a partial page would pass for a whole one.
    if (auto err = decodeMetaValue(m.MetaValue, e.MetaValue)) {
      // The wrapping gives the decoding failure the code ClientError, so callers can inspect it
      // like the other errors of this call.
      return base::Fail(NewClientError(err));
    }
    out.EtlMetas.push_back(std::move(e));
  }
  return out;
}

// Asks for a page of one entry at offset 0 across all tags, so where a key has several tags, the
// service's order decides which one is returned. An absent entry is an empty optional, not an
// error.
base::Result<std::optional<EtlMeta>> LogProject::GetEtlMeta(const std::string& etlMetaName,
                                                            const std::string& etlMetaKey) {
  auto page = listEtlMeta(etlMetaName, etlMetaKey, kAllEtlMetaTagMatch, 0, 1);
  if (!page) return base::Fail(page.error());
  // Both checks are needed: the count can be 1 while the list is missing, and front() on an empty
  // vector is undefined.
  if (page->Count == 0 || page->EtlMetas.empty()) return std::optional<EtlMeta>();
  return std::optional<EtlMeta>(std::move(page->EtlMetas.front()));
}

// The empty key is still sent, as etlMetaKey= in the query, and is not left out.
base::Result<EtlMetaList> LogProject::ListEtlMeta(const std::string& etlMetaName, int64_t offset,
                                                  int64_t size) {
  return listEtlMeta(etlMetaName, "", kAllEtlMetaTagMatch, offset, size);
}

base::Result<EtlMetaList> LogProject::ListEtlMetaWithTag(const std::string& etlMetaName,
                                                         const std::string& etlMetaTag,
                                                         int64_t offset, int64_t size) {
  return listEtlMeta(etlMetaName, "", etlMetaTag, offset, size);
}

base::Result<EtlMetaNameList> LogProject::ListEtlMetaName(int64_t offset, int64_t size) {
  auto page = pc::Read<etlMetaNameListResponse>(
      *this, ResourcePath({"etlmetanames"}) + pageQuery(offset, size));
  if (!page) return base::Fail(page.error());
  // The members are filled by position. Total and Count have the same type, so swapping them in
  // the struct would swap the numbers here without a compile error.
  return EtlMetaNameList{page->Total, page->Count, std::move(page->EtlMetaNameList)};
}

// ---- project logging ----

base::Error LogProject::CreateLogging(const Logging& detail) {
  // A Logging without details is still sent, with loggingDetails written as null.
  return pc::SendRecord(*this, "POST", ResourcePath({"logging"}), detail);
}

base::Error LogProject::UpdateLogging(const Logging& detail) {
  return pc::SendRecord(*this, "PUT", ResourcePath({"logging"}), detail);
}

base::Result<Logging> LogProject::GetLogging() {
  auto l = pc::Read<Logging>(*this, ResourcePath({"logging"}));
  // The result is tested first because a failed one has no value to encode. Encoding happens only
  // when the text will be logged, and if it fails, its error text is logged instead while the
  // caller still gets the setting.
  if (l && IsDebugLevelMatched(4)) {
    auto text = Encode(*l);
    LogAt(Logger(), "info",
          {"msg", "Get logging, result", "result", text ? *text : text.error().Text()});
  }
  return l;
}

base::Error LogProject::DeleteLogging() {
  return pc::Exchange(*this, {.method = "DELETE", .uri = ResourcePath({"logging"})});
}

// ---- the client's forms ----

base::Error Client::CreateEtlMeta(const std::string& project, const EtlMeta& etlMeta) {
  // The client's forms make a handle for the named project and run the operation on it, so request
  // building and error wrapping stay in one place. An unusable project name shows up as the error
  // of the operation.
  return convert(*this, project).CreateEtlMeta(etlMeta);
}

base::Error Client::UpdateEtlMeta(const std::string& project, const EtlMeta& etlMeta) {
  return convert(*this, project).UpdateEtlMeta(etlMeta);
}

base::Error Client::DeleteEtlMeta(const std::string& project, const std::string& etlMetaName,
                                  const std::string& etlMetaKey) {
  return convert(*this, project).DeleteEtlMeta(etlMetaName, etlMetaKey);
}

base::Result<EtlMetaList> Client::listEtlMeta(const std::string& project,
                                              const std::string& etlMetaName,
                                              const std::string& etlMetaKey,
                                              const std::string& etlMetaTag, int64_t offset,
                                              int64_t size) {
  return convert(*this, project).listEtlMeta(etlMetaName, etlMetaKey, etlMetaTag, offset, size);
}

base::Result<std::optional<EtlMeta>> Client::GetEtlMeta(const std::string& project,
                                                        const std::string& etlMetaName,
                                                        const std::string& etlMetaKey) {
  return convert(*this, project).GetEtlMeta(etlMetaName, etlMetaKey);
}

base::Result<EtlMetaList> Client::ListEtlMeta(const std::string& project,
                                              const std::string& etlMetaName, int64_t offset,
                                              int64_t size) {
  // Goes through the client's own listEtlMeta and not the handle's ListEtlMeta, so the empty key
  // and the match-all tag are set in both places and must be changed together.
  return listEtlMeta(project, etlMetaName, "", kAllEtlMetaTagMatch, offset, size);
}

base::Result<EtlMetaList> Client::ListEtlMetaWithTag(const std::string& project,
                                                     const std::string& etlMetaName,
                                                     const std::string& etlMetaTag, int64_t offset,
                                                     int64_t size) {
  return listEtlMeta(project, etlMetaName, "", etlMetaTag, offset, size);
}

base::Result<EtlMetaNameList> Client::ListEtlMetaName(const std::string& project, int64_t offset,
                                                      int64_t size) {
  return convert(*this, project).ListEtlMetaName(offset, size);
}

base::Error Client::CreateLogging(const std::string& project, const Logging& detail) {
  return convert(*this, project).CreateLogging(detail);
}

base::Error Client::UpdateLogging(const std::string& project, const Logging& detail) {
  return convert(*this, project).UpdateLogging(detail);
}

base::Result<Logging> Client::GetLogging(const std::string& project) {
  return convert(*this, project).GetLogging();
}

base::Error Client::DeleteLogging(const std::string& project) {
  return convert(*this, project).DeleteLogging();
}

}  // namespace logservicesdk
