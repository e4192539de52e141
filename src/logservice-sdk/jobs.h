// What the job families of the log-service client share beyond their records: the job kinds of
// the project's job collection, the export sinks' kinds, and the translation between metric
// aggregation rule sets and the ETL jobs that store them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/json/value.h"
#include "logservice-sdk/models/etl.h"
#include "logservice-sdk/models/ingestion.h"
#include "logservice-sdk/models/metricaggrules.h"

namespace logservicesdk {

// The kind of a job in a project's job collection ("type" of a job, "jobType" of a listing).
using JobType = std::string;
inline constexpr std::string_view JobTypeAlert = "Alert";
inline constexpr std::string_view JobTypeETL = "ETL";
inline constexpr std::string_view JobTypeIngestion = "Ingestion";
inline constexpr std::string_view JobTypeExport = "Export";
inline constexpr std::string_view JobTypeScheduledSQL = "ScheduledSQL";

// The sink of an export: object storage, the data warehouse, or a general sink. An export
// configuration holds it as the sink record's JSON ("sink"), whose "type" names its kind; the
// caller sets that field to the kind's constant (DataSinkType) before sending.
using DataSink = std::variant<VulmarYMTSink, VulmarVUNTSink, VulmarGeneralSink>;
inline constexpr std::string_view DataSinkVulmarYMT = "VulmarYMT";
inline constexpr std::string_view DataSinkVulmarVUNT = "VulmarVUNT";
inline constexpr std::string_view DataSinkGeneral = "General";
// The kind of the sink record, whatever its "type" field holds.
std::string_view DataSinkType(const DataSink& sink);
// The sink as an export configuration holds it: the record's JSON (keys in ascending order);
// fails only for a general sink whose fields hold a number JSON cannot express.
base::Result<base::json::Value> SinkValue(const DataSink& sink);
// The sink an export configuration holds, chosen by its "type" (exact): fails for a
// configuration without a sink, a sink that is not an object or has no text "type", and with
// "unsupported sink type:<type>" for an unknown kind.
base::Result<DataSink> SinkOf(const ExportConfiguration& config);
// Reads an export configuration as the service writes it: the sink record chosen by its type,
// texts, "parameters" (texts only) and times (fractions truncated toward zero). An absent or
// null member leaves its field empty; a member of another kind fails, and on any failure the
// configuration is left as it was.
base::Error ReadExportConfiguration(const base::json::Value& j, ExportConfiguration& config);
// Reads an export (a job whose configuration is read as above), and the export listing.
base::Error ReadExport(const base::json::Value& j, Export& out);
base::Error UnmarshalExport(std::string_view text, Export& out);
base::Error UnmarshalExportList(std::string_view text, exportList& out);

// The configuration version of ETL jobs; no operation sets it on its own.
inline constexpr int32_t ETLVersion = 2;

// The ETL job parameter that holds a rule set's rules, and the one that marks the job's mode.
inline constexpr std::string_view MetricAggRulesParam = "config.ml.scheduled_sql";
inline constexpr std::string_view MetricAggJobModeParam = "ksv.config.job_mode";

// Seconds since the Unix epoch at which a rule set being created or updated starts; tests
// replace it.
extern std::function<int64_t()> hookMetricAggNow;

// The parameters of the ETL job that stores `aggRules`: the job mode and the rules' JSON text.
base::Result<std::map<std::string, std::string>> getScheduledSQLParams(
    const std::vector<MetricAggRuleItem>& aggRules);
// The ETL job that stores a rule set; its time range starts at `nowUnix` (seconds).
base::Result<ETL> createMetricAggRulesConfig(const MetricAggRules& aggRules, int64_t nowUnix);
// The rule set that an ETL job stores; fails for a job that holds no rules parameter.
base::Result<MetricAggRules> castEtlToMetricAggRules(const ETL& etl);

}  // namespace logservicesdk
