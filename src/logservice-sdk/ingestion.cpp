// Ingestion and export jobs of the project's job collection ("/jobs"), each sent on the
// client's single-attempt path. Exports are read by hand: the sink record is chosen by its kind,
// and the service may write the configuration's times as fractions.
#include <variant>

#include "base/json/parser.h"
#include "base/json/writer.h"
#include "logservice-sdk/client.h"
#include "logservice-sdk/decimal.h"
#include "logservice-sdk/family_calls.h"
#include "logservice-sdk/jobs.h"
#include "logservice-sdk/manage.h"
#include "logservice-sdk/models/record_json.h"

namespace logservicesdk {

using base::json::Value;
using calls::getRecord;
using calls::sendCommand;
using calls::sendRecord;

// ---- sinks and the export configuration ----

namespace {

// Writes the record to text and parses that text again, so the value holds just the members that
// WriteJSON emits for this record type.
template <typename T>
base::Result<Value> recordValue(const T& record) {
  base::json::Writer w;
  WriteJSON(w, record);
  // Only a general sink's fields can hold what JSON cannot express (a non-finite number).
  if (w.error()) return base::Fail(w.error());
  return base::json::Parse(w.Take());
}

// Names the kind by the alternative that the variant holds and ignores the record's own Type
// member. A new sink alternative needs an overload here, or the std::visit in DataSinkType does
// not compile.
struct SinkKind {
  std::string_view operator()(const VulmarYMTSink&) const { return DataSinkVulmarYMT; }
  std::string_view operator()(const VulmarVUNTSink&) const { return DataSinkVulmarVUNT; }
  std::string_view operator()(const VulmarGeneralSink&) const { return DataSinkGeneral; }
};

// Looks at "type" first and then reads the whole object into the record for that kind. The
// comparison is exact, so "general" is refused as unsupported although "General" is known.
base::Result<DataSink> readSink(const Value& sink) {
  if (!sink.IsObject()) return base::Fail(base::NewError("export sink is not an object"));
  const Value* type = sink.Find("type");
  if (!type || !type->IsString()) {
    return base::Fail(base::NewError("export sink has no text \"type\""));
  }
  // Takes a fresh record by value, fills it and wraps it in the variant. When the read fails, the
  // partly filled record is dropped and only the error is returned.
  auto read = [&](auto record) -> base::Result<DataSink> {
    if (auto err = ReadJSON(sink, record, "sink")) return base::Fail(err);
    return DataSink(std::move(record));
  };
  if (type->text() == DataSinkVulmarYMT) return read(VulmarYMTSink{});
  if (type->text() == DataSinkVulmarVUNT) return read(VulmarVUNTSink{});
  if (type->text() == DataSinkGeneral) return read(VulmarGeneralSink{});
  return base::Fail(base::Errorf("unsupported sink type:{}", type->text()));
}

base::Error mismatch(std::string_view key, std::string_view want) {
  return base::Errorf("export configuration: \"{}\" is not {}", key, want);
}

// The member `key` (exact), or nullptr when it is absent or null.
const Value* present(const Value& j, std::string_view key) {
  // Treating null like an absent member lets takeText and takeTime leave the default in place for
  // both.
  const Value* v = j.Find(key);
  return v && !v->IsNull() ? v : nullptr;
}

// Leaves `out` untouched when the member is missing or null, and also when it is of the wrong
// type.
base::Error takeText(const Value& j, std::string_view key, std::string& out) {
  const Value* v = present(j, key);
  if (!v) return {};
  if (!v->IsString()) return mismatch(key, "a text");
  out = v->text();
  return {};
}

// Drops the fraction toward zero, so 1.9 gives 1 and -1.9 gives -1. A number in quotes is a
// mismatch, and `out` changes only on success.
base::Error takeTime(const Value& j, std::string_view key, int64_t& out) {
  const Value* v = present(j, key);
  if (!v) return {};
  auto n = truncatedInt64(*v);
  if (!n) return mismatch(key, "a 64-bit number");
  out = *n;
  return {};
}

// `j` without the member that the lenient reader would take for `key`.
Value without(const Value& j, std::string_view key) {
  // The erase works on this copy, so the loop over `j` and the pointer `m` stay valid. The member
  // is found by address and erased under its own name, which need not be spelled like `key`.
  // Callers must have checked that `j` is an object.
  Value rest = j;
  if (const Value* m = MemberJSON(j, key)) {
    for (const auto& [k, v] : j.object()) {
      if (&v == m) {
        rest.object().erase(k);
        break;
      }
    }
  }
  return rest;
}

}  // namespace

// Works even for a sink that SinkValue cannot express, since nothing is written.
std::string_view DataSinkType(const DataSink& sink) { return std::visit(SinkKind{}, sink); }

base::Result<Value> SinkValue(const DataSink& sink) {
  return std::visit([](const auto& s) { return recordValue(s); }, sink);
}

// The configuration holds its sink as plain JSON, so the typed record is read anew on each call. A
// sink set by hand with an unknown or missing type fails here.
base::Result<DataSink> SinkOf(const ExportConfiguration& config) {
  if (config.DataSink.IsNull()) return base::Fail(base::NewError("export has no sink"));
  return readSink(config.DataSink);
}

// Replaces `config` as a whole or not at all. A null `j` succeeds and changes nothing, while an
// object resets members it does not mention to their defaults, because the result is built in a
// fresh record. The first problem found ends the read.
base::Error ReadExportConfiguration(const Value& j, ExportConfiguration& config) {
  if (j.IsNull()) return {};
  if (!j.IsObject()) return MismatchJSON(j, "Export.configuration", "ExportConfiguration");
  ExportConfiguration c;
  if (const Value* sink = present(j, "sink")) {
    auto s = readSink(*sink);
    if (!s) return s.error();
    // Only the chosen record's members are kept.
    auto held = SinkValue(*s);
    if (!held) return held.error();
    c.DataSink = std::move(*held);
  }
  // Each parameter must be a text: {"k":1} fails, and so does {"k":null}, since null counts as
  // absent only for the "parameters" member itself.
  if (const Value* params = present(j, "parameters")) {
    if (!params->IsObject()) return mismatch("parameters", "an object");
    for (const auto& [k, v] : params->object()) {
      if (!v.IsString()) return mismatch("parameters", "an object of texts");
      c.Parameters.emplace(k, v.text());
    }
  }
  if (auto err = takeTime(j, "fromTime", c.FromTime)) return err;
  if (auto err = takeTime(j, "toTime", c.ToTime)) return err;
  if (auto err = takeText(j, "logstore", c.LogStore)) return err;
  if (auto err = takeText(j, "roleArn", c.RoleArn)) return err;
  if (auto err = takeText(j, "version", c.Version)) return err;
  // Reached only after every member has been read, which is what keeps `config` unchanged on
  // failure.
  config = std::move(c);
  return {};
}

// Unlike ReadExportConfiguration, this keeps what could be read beside an error. The general
// reader takes everything but the configuration, which is cut out first because its sink needs
// readSink. The first error wins, but the later parts are still read.
base::Error ReadExport(const Value& j, Export& out) {
  if (j.IsNull()) return {};
  if (!j.IsObject()) return MismatchJSON(j, "exportList.results", "Export");
  base::Error first = ReadJSON(without(j, "configuration"), out, "Export");
  const Value* cfg = MemberJSON(j, "configuration");
  // An absent configuration leaves the one already in `out`, while an explicit null clears it.
  if (!cfg || cfg->IsNull()) {
    if (cfg) out.ExportConfiguration.reset();
    return first;
  }
  // The new object is stored even when its read fails. It then holds defaults, so a caller must
  // look at the error before relying on it.
  auto c = std::make_shared<ExportConfiguration>();
  KeepFirst(first, ReadExportConfiguration(*cfg, *c));
  out.ExportConfiguration = std::move(c);
  return first;
}

// Text that does not parse is reported before `out` is touched.
base::Error UnmarshalExport(std::string_view text, Export& out) {
  auto j = base::json::Parse(text);
  if (!j) return j.error();
  return ReadExport(*j, out);
}

// Reads totals and results apart for the same reason as ReadExport, so one bad job does not cost
// the caller the counts or the other jobs.
base::Error UnmarshalExportList(std::string_view text, exportList& out) {
  auto j = base::json::Parse(text);
  if (!j) return j.error();
  if (j->IsNull()) return {};
  if (!j->IsObject()) return MismatchJSON(*j, "exportList", "exportList");
  base::Error first = ReadJSON(without(*j, "results"), out, "exportList");
  const Value* results = MemberJSON(*j, "results");
  if (!results) return first;
  // An absent "results" has returned already and leaves the list alone. From here on the old
  // entries are gone, even when the member turns out to be null or of the wrong type.
  out.Results.clear();
  if (results->IsNull()) return first;
  if (!results->IsArray()) {
    KeepFirst(first, MismatchJSON(*results, "exportList.results", "list"));
    return first;
  }
  // An element is appended even if its read failed, so positions match the reply. With a bad sink
  // in the first of two jobs, the second is still at index 1 and the error is that of the first. A
  // null element becomes a default Export.
  for (const Value& e : results->array()) {
    Export x;
    KeepFirst(first, ReadExport(e, x));
    out.Results.push_back(std::move(x));
  }
  return first;
}

// ---- operations ----

namespace {

// The store and the job name are sent even when empty, as "logstore=" and "jobName=", whereas an
// empty display name is left out. Offset and size are passed on unchecked, so -1 goes out as -1.
std::string listQuery(std::string_view jobType, const std::string& logstore,
                      const std::string& name, const std::string& displayName, int64_t offset,
                      int64_t size) {
  QueryParams q{{"logstore", logstore}, {"jobName", name}};
  if (!displayName.empty()) q.emplace_back("displayName", displayName);
  q.emplace_back("jobType", std::string(jobType));
  q.emplace_back("offset", std::to_string(offset));
  q.emplace_back("size", std::to_string(size));
  return ResourcePath({"jobs"}) + FormQuery(std::move(q));
}

}  // namespace

// The name travels only in the body here, since the path is that of the collection.
base::Error Client::CreateIngestion(const std::string& project, const Ingestion& ingestion) {
  return sendRecord(*this, project, "POST", ResourcePath({"jobs"}), ingestion);
}

base::Error Client::UpdateIngestion(const std::string& project, const Ingestion& ingestion) {
  // The path comes from the record's own name, so the job to update is the one named in the body.
  // The name is escaped as one segment: "ing/1" becomes "ing%2F1".
  return sendRecord(*this, project, "PUT", ResourcePath({"jobs", ingestion.Name}), ingestion);
}

Decoded<Ingestion> Client::GetIngestion(const std::string& project, const std::string& name) {
  return getRecord<Ingestion>(*this, project, ResourcePath({"jobs", name}));
}

Decoded<ingestionList> Client::ListIngestion(const std::string& project,
                                             const std::string& logstore, const std::string& name,
                                             const std::string& displayName, int64_t offset,
                                             int64_t size) {
  // Ingestions and exports share the "/jobs" path, so the job type in the query is what separates
  // the two lists.
  return getRecord<ingestionList>(
      *this, project, listQuery(JobTypeIngestion, logstore, name, displayName, offset, size));
}

base::Error Client::DeleteIngestion(const std::string& project, const std::string& name) {
  return sendCommand(*this, project, "DELETE", ResourcePath({"jobs", name}));
}

base::Error Client::CreateExport(const std::string& project, const Export& exportJob) {
  return sendRecord(*this, project, "POST", ResourcePath({"jobs"}), exportJob);
}

base::Error Client::UpdateExport(const std::string& project, const Export& exportJob) {
  return sendRecord(*this, project, "PUT", ResourcePath({"jobs", exportJob.Name}), exportJob);
}

Decoded<Export> Client::GetExport(const std::string& project, const std::string& name) {
  // The extra argument replaces the default decoding, which would not choose the sink record by
  // its type. The request itself does not say that an export is wanted.
  return getRecord<Export>(*this, project, ResourcePath({"jobs", name}), UnmarshalExport);
}

Decoded<exportList> Client::ListExport(const std::string& project, const std::string& logstore,
                                       const std::string& name, const std::string& displayName,
                                       int64_t offset, int64_t size) {
  // As with GetExport, the hand-written reader is passed in, so a list may come back filled beside
  // an error.
  return getRecord<exportList>(*this, project,
                               listQuery(JobTypeExport, logstore, name, displayName, offset, size),
                               UnmarshalExportList);
}

base::Error Client::DeleteExport(const std::string& project, const std::string& name) {
  // This is the same request as DeleteIngestion makes: the name alone selects the job.
  return sendCommand(*this, project, "DELETE", ResourcePath({"jobs", name}));
}

}  // namespace logservicesdk
