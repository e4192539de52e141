// Metric aggregation rule sets, stored as ETL jobs of the project's job collection: the rule set
// becomes an ETL job whose parameters hold the rules as JSON text, and is read back from it.
#include <chrono>

#include "base/json/parser.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "logservice-sdk/client.h"
#include "logservice-sdk/decimal.h"
#include "logservice-sdk/jobs.h"

namespace logservicesdk {

namespace {

using base::json::Value;

// The sink every rule set writes its metrics through.
constexpr std::string_view kMetricSinkName = "ksv-convert-metric";
constexpr std::string_view kJobMode = R"({"type":"ml","source":"ScheduledSQL"})";

// A value in a reader's failure message: "<nil>" for nothing, a text as it is, anything else
// as its compact JSON.
std::string valueText(const Value* v) {
  if (!v || v->IsNull()) return "<nil>";
  if (v->IsString() || v->IsNumber()) return v->text();
  auto text = base::json::Write(*v);
  return text ? *text : std::string();
}

base::Error castError(std::string_view reader, std::string_view key, const Value* v) {
  return base::Errorf("{} is not ok, key: {}, value: {}\n", reader, key, valueText(v));
}

// The typed readers of a member of a decoded rule object: the member when it has the wanted
// JSON type, else a failure naming the reader, the key and what was found there.
std::pair<std::string, base::Error> castInterfaceToString(const Value& m, std::string_view key) {
  const Value* v = m.Find(key);
  if (!v || !v->IsString()) return {{}, castError("castInterfaceToString", key, v)};
  return {v->text(), {}};
}

std::pair<const Value*, base::Error> castInterfaceToMap(const Value& m, std::string_view key) {
  const Value* v = m.Find(key);
  if (!v || !v->IsObject()) return {nullptr, castError("castInterfaceToMap", key, v)};
  return {v, {}};
}

// A number, truncated toward zero; whole numbers are taken exactly, whatever their size.
std::pair<int64_t, base::Error> castInterfaceToInt(const Value& m, std::string_view key) {
  const Value* v = m.Find(key);
  if (v) {
    if (auto n = truncatedInt64(*v)) return {*n, {}};
  }
  return {0, castError("castInterfaceToInt", key, v)};
}

std::pair<std::vector<std::string>, base::Error> castInterfaceArrayToStringArray(
    const Value& m, std::string_view key) {
  const Value* v = m.Find(key);
  if (!v || !v->IsArray()) return {{}, castError("castInterfaceArrayToStringArray", key, v)};
  std::vector<std::string> out;
  out.reserve(v->array().size());
  for (const Value& e : v->array()) {
    if (!e.IsString()) return {{}, castError("castInterfaceArrayToStringArray", key, v)};
    out.push_back(e.text());
  }
  return {std::move(out), {}};
}

std::pair<std::map<std::string, std::string>, base::Error> castInterfaceMapToStringMap(
    const Value& m, std::string_view key) {
  const Value* v = m.Find(key);
  if (!v || !v->IsObject()) return {{}, castError("castInterfaceMapToStringMap", key, v)};
  std::map<std::string, std::string> out;
  for (const auto& [k, e] : v->object()) {
    if (!e.IsString()) return {{}, castError("castInterfaceMapToStringMap", key, v)};
    out.emplace(k, e.text());
  }
  return {std::move(out), {}};
}

Value ruleObject(const MetricAggRuleItem& item) {
  // Absent metric names and labels are written as an empty array and object, not null, so
  // that the rule set reads back.
  Value names = Value::EmptyArray();
  for (const auto& n : item.MetricNames) names.array().emplace_back(n);
  Value labels = Value::EmptyObject();
  for (const auto& [k, v] : item.LabelNames) labels.object().emplace(k, Value(v));

  Value query = Value::EmptyObject();
  query["type"] = item.QueryType;
  query["query"] = item.Query;
  query["time_name"] = item.TimeName;
  query["metric_names"] = std::move(names);
  query["labels"] = std::move(labels);

  Value control = Value::EmptyObject();
  control["from_unixtime"] = item.BeginUnixTime;
  control["to_unixtime"] = item.EndUnixTime;
  control["granularity"] = item.Interval;
  control["delay"] = item.DelaySeconds;

  Value rule = Value::EmptyObject();
  rule["rule_name"] = item.Name;
  rule["advanced_query"] = std::move(query);
  rule["schedule_control"] = std::move(control);
  return rule;
}

// Takes a reader's value into `out`, or its failure into `err`; false on a failure.
template <typename T>
bool take(std::pair<T, base::Error> r, T& out, base::Error& err) {
  if (r.second) {
    err = std::move(r.second);
    return false;
  }
  out = std::move(r.first);
  return true;
}

// One stored rule, read member by member in a fixed order; the first failure ends the read.
base::Result<MetricAggRuleItem> readRule(const Value& rule) {
  MetricAggRuleItem item;
  const Value* query = nullptr;
  const Value* control = nullptr;
  base::Error err;
  bool ok = take(castInterfaceToString(rule, "rule_name"), item.Name, err) &&
            take(castInterfaceToMap(rule, "advanced_query"), query, err) &&
            take(castInterfaceToString(*query, "type"), item.QueryType, err) &&
            take(castInterfaceToString(*query, "query"), item.Query, err) &&
            take(castInterfaceToString(*query, "time_name"), item.TimeName, err) &&
            take(castInterfaceArrayToStringArray(*query, "metric_names"), item.MetricNames, err) &&
            take(castInterfaceMapToStringMap(*query, "labels"), item.LabelNames, err) &&
            take(castInterfaceToMap(rule, "schedule_control"), control, err) &&
            take(castInterfaceToInt(*control, "from_unixtime"), item.BeginUnixTime, err) &&
            take(castInterfaceToInt(*control, "to_unixtime"), item.EndUnixTime, err) &&
            take(castInterfaceToInt(*control, "granularity"), item.Interval, err) &&
            take(castInterfaceToInt(*control, "delay"), item.DelaySeconds, err);
  if (!ok) return base::Fail(err);
  return item;
}

}  // namespace

std::function<int64_t()> hookMetricAggNow = [] {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
};

base::Result<std::map<std::string, std::string>> getScheduledSQLParams(
    const std::vector<MetricAggRuleItem>& aggRules) {
  std::map<std::string, std::string> params;
  params.emplace(MetricAggJobModeParam, kJobMode);
  // A set without rules keeps "agg_rules" null, as stored sets have it; it reads back empty.
  Value rules;
  if (!aggRules.empty()) {
    rules = Value::EmptyArray();
    for (const auto& item : aggRules) rules.array().push_back(ruleObject(item));
  }
  Value doc = Value::EmptyObject();
  doc["agg_rules"] = std::move(rules);
  auto text = base::json::Write(doc);
  if (!text) return base::Fail(text.error());
  params.emplace(MetricAggRulesParam, std::move(*text));
  return params;
}

base::Result<ETL> createMetricAggRulesConfig(const MetricAggRules& aggRules, int64_t now) {
  ETL etl;
  etl.Name = aggRules.ID;
  etl.DisplayName = aggRules.Name;
  etl.Description = aggRules.Desc;
  etl.Type = JobTypeETL;
  auto& c = etl.Configuration;
  c.AccessKeyId = aggRules.SrcAccessKeyID;
  c.AccessKeySecret = aggRules.SrcAccessKeySecret;
  c.Logstore = aggRules.SrcStore;
  auto params = getScheduledSQLParams(aggRules.AggRules);
  if (!params) return base::Fail(params.error());
  c.Parameters = std::move(*params);
  c.FromTime = now;
  ETLSink sink;
  sink.Endpoint = aggRules.DestEndpoint;
  sink.Name = kMetricSinkName;
  sink.AccessKeyId = aggRules.DestAccessKeyID;
  sink.AccessKeySecret = aggRules.DestAccessKeySecret;
  sink.Project = aggRules.DestProject;
  sink.Logstore = aggRules.DestStore;
  c.ETLSinks.push_back(std::move(sink));
  etl.Schedule.Type = "Resident";
  return etl;
}

base::Result<MetricAggRules> castEtlToMetricAggRules(const ETL& etl) {
  MetricAggRules out;
  out.ID = etl.Name;
  out.Name = etl.DisplayName;
  out.Desc = etl.Description;
  const auto& c = etl.Configuration;
  out.SrcAccessKeyID = c.AccessKeyId;
  out.SrcAccessKeySecret = c.AccessKeySecret;
  out.SrcStore = c.Logstore;

  auto it = c.Parameters.find(std::string(MetricAggRulesParam));
  auto doc = base::json::Parse(it == c.Parameters.end() ? std::string_view() : it->second);
  if (!doc) return base::Fail(doc.error());
  // The text holds an object whose members are all arrays (or null) of rule objects.
  if (!doc->IsObject()) return base::Fail(base::NewError("rule parameter is not a JSON object"));
  for (const auto& [key, member] : doc->object()) {
    if (!member.IsNull() && !member.IsArray()) {
      return base::Fail(base::Errorf("rule parameter member \"{}\" is not an array", key));
    }
    for (const Value& e : member.array()) {
      if (!e.IsNull() && !e.IsObject()) {
        return base::Fail(base::Errorf("rule parameter member \"{}\" holds a non-object", key));
      }
    }
  }
  if (const Value* rules = doc->Find("agg_rules")) {
    for (const Value& rule : rules->array()) {
      auto item = readRule(rule);
      if (!item) return base::Fail(item.error());
      out.AggRules.push_back(std::move(*item));
    }
  }
  for (const auto& sink : c.ETLSinks) {
    out.DestEndpoint = sink.Endpoint;
    out.DestAccessKeyID = sink.AccessKeyId;
    out.DestAccessKeySecret = sink.AccessKeySecret;
    out.DestProject = sink.Project;
    out.DestStore = sink.Logstore;
  }
  return out;
}

base::Error Client::CreateMetricAggRules(const std::string& project,
                                         const MetricAggRules& aggRules) {
  auto etl = createMetricAggRulesConfig(aggRules, hookMetricAggNow());
  if (!etl) return etl.error();
  return CreateETL(project, *etl);
}

base::Error Client::UpdateMetricAggRules(const std::string& project,
                                         const MetricAggRules& aggRules) {
  auto etl = createMetricAggRulesConfig(aggRules, hookMetricAggNow());
  if (!etl) return etl.error();
  return UpdateETL(project, *etl);
}

base::Result<MetricAggRules> Client::GetMetricAggRules(const std::string& project,
                                                       const std::string& ruleID) {
  auto etl = GetETL(project, ruleID);
  if (etl.err) return base::Fail(etl.err);
  return castEtlToMetricAggRules(etl.value);
}

base::Result<std::vector<MetricAggRules>> Client::ListMetricAggRules(const std::string& project,
                                                                     int offset, int size) {
  auto list = ListETL(project, offset, size);
  if (list.err) return base::Fail(list.err);
  std::vector<MetricAggRules> out;
  // Jobs that hold no rules parameter (other ETL jobs, or null elements of the reply) are not
  // rule sets and are skipped.
  for (const ETL& etl : list.value.Results) {
    if (!etl.Configuration.Parameters.contains(std::string(MetricAggRulesParam))) continue;
    auto rules = castEtlToMetricAggRules(etl);
    if (!rules) return base::Fail(rules.error());
    out.push_back(std::move(*rules));
  }
  return out;
}

base::Error Client::DeleteMetricAggRules(const std::string& project, const std::string& ruleID) {
  return DeleteETL(project, ruleID);
}

}  // namespace logservicesdk
