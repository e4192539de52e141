// Machine groups, the machines that report into them, collection configurations and the
// bindings between configurations and groups.
#include <string>

#include "logservice-sdk/client.h"
#include "logservice-sdk/diag_logger.h"
#include "logservice-sdk/family_calls.h"
#include "logservice-sdk/manage.h"

namespace logservicesdk {

namespace pc = calls;

namespace {

// Sent when the caller gives ListMachineGroup no page size; 0 and negative sizes count as none.
constexpr int64_t kDefaultMachineGroupPage = 500;
// Configurations have their own smaller default: ListConfig(0, 0) asks for 100 names where
// ListMachineGroup(0, 0) asks for 500.
constexpr int64_t kDefaultConfigPage = 100;

// Builds the query of a listing with its leading "?", so the result is appended straight to a
// path. Only the size is adjusted: pageQuery(10, 0, 500) gives "?offset=10&size=500", while a size
// of 7 stays 7 and no upper bound is applied here. The offset goes out unchecked, negative values
// too. FormQuery sorts by name, so the order of the pairs in the braces does not decide their
// order in the URI.
std::string pageQuery(int64_t offset, int64_t size, int64_t defaultSize) {
  if (size <= 0) size = defaultSize;
  return FormQuery({{"offset", std::to_string(offset)}, {"size", std::to_string(size)}});
}

// Shared by GetConfig and GetConfigString. The level test comes before the copy into a
// std::string, so a long configuration is not copied while level 4 is off; the entry itself is
// written as "info".
void logConfigResult(std::string_view result) {
  if (IsDebugLevelMatched(4)) {
    LogAt(Logger(), "info", {"msg", "Get dravent config, result", "result", std::string(result)});
  }
}

}  // namespace

// ---- machine groups ----

base::Result<NameList> LogProject::ListMachineGroup(int64_t offset, int64_t size) {
  auto list = pc::Read<machineGroupList>(
      *this, ResourcePath({"machinegroups"}) + pageQuery(offset, size, kDefaultMachineGroupPage));
  if (!list) return base::Fail(list.error());
  // The names are moved out of the local record. Total is the service's count and not the size of
  // this page, so a caller pages on until its offset reaches Total.
  return NameList{std::move(list->MachineGroups), list->Total};
}

// The error code is what separates "no such group" (false) from a failure: a 404 with some other
// code, such as ConfigNotExist, comes back as an error and not as false.
base::Result<bool> LogProject::CheckMachineGroupExist(const std::string& name) {
  return pc::Exists(*this, ResourcePath({"machinegroups", name}), "MachineGroupNotExist");
}

base::Result<MachineGroup> LogProject::GetMachineGroup(const std::string& name) {
  return pc::Read<MachineGroup>(*this, ResourcePath({"machinegroups", name}));
}

base::Error LogProject::CreateMachineGroup(const MachineGroup& m) {
  return pc::SendRecord(*this, "POST", ResourcePath({"machinegroups"}), m);
}

// The record's own Name picks the group to update, so this call cannot express a rename: a record
// named "g/1" goes to /machinegroups/g%2F1 and carries "g/1" in its body.
base::Error LogProject::UpdateMachineGroup(const MachineGroup& m) {
  return pc::SendRecord(*this, "PUT", ResourcePath({"machinegroups", m.Name}), m);
}

// The name is escaped but not checked; an empty one yields the path "/machinegroups/".
base::Error LogProject::DeleteMachineGroup(const std::string& name) {
  return pc::Exchange(*this, {.method = "DELETE", .uri = ResourcePath({"machinegroups", name})});
}

// ---- collection configurations ----

base::Result<NameList> LogProject::ListConfig(int64_t offset, int64_t size) {
  auto list = pc::Read<configList>(
      *this, ResourcePath({"configs"}) + pageQuery(offset, size, kDefaultConfigPage));
  if (!list) return base::Fail(list.error());
  return NameList{std::move(list->Configs), list->Total};
}

base::Result<bool> LogProject::CheckConfigExist(const std::string& name) {
  return pc::Exists(*this, ResourcePath({"configs", name}), "ConfigNotExist");
}

// Reads the configuration as a record. Logging is a side effect on success and never changes the
// result: c is returned as it was read.
base::Result<LogConfig> LogProject::GetConfig(const std::string& name) {
  auto c = pc::Read<LogConfig>(*this, ResourcePath({"configs", name}));
  // The level is tested here as well as in logConfigResult, because encoding the record is work
  // worth doing only if the text gets logged.
  if (c && IsDebugLevelMatched(4)) {
    // What is logged is the decoded record encoded again, not the bytes of the reply. If the
    // encoding fails, the error's text is logged in its place.
    auto text = Encode(*c);
    logConfigResult(text ? *text : text.error().Text());
  }
  return c;
}

// As with groups, the path is taken from the record's Name, so the name in the path and the one in
// the body agree.
base::Error LogProject::UpdateConfig(const LogConfig& c) {
  return pc::SendRecord(*this, "PUT", ResourcePath({"configs", c.Name}), c);
}

base::Error LogProject::CreateConfig(const LogConfig& c) {
  return pc::SendRecord(*this, "POST", ResourcePath({"configs"}), c);
}

// Returns the reply's body without decoding it as JSON, so spacing and fields the LogConfig record
// does not know survive. It calls Send directly because it needs ReplyUse::AsRead: a body whose
// reading broke off is handed over together with the read error, where ReplyUse::Whole would fail
// the call and drop the text. Callers must therefore look at the error before they use the value.
Decoded<std::string> LogProject::GetConfigString(const std::string& name) {
  auto reply = Send(
      *this, {.method = "GET", .uri = ResourcePath({"configs", name}), .reply = ReplyUse::AsRead});
  // No usable reply at all: the value is empty and the failure is turned into a client error. A
  // read error, further down, is passed on as it is.
  if (!reply) return {{}, NewClientError(reply.error())};
  // Has to run before the return moves the body away. A partly read body is not logged.
  if (!reply->readError) logConfigResult(reply->body);
  return {std::move(reply->body), reply->readError};
}

// The path comes from configName and the text is never parsed, so a different "configName" inside
// the text is sent unchanged.
base::Error LogProject::UpdateConfigString(const std::string& configName, const std::string& c) {
  return pc::SendText(*this, "PUT", ResourcePath({"configs", configName}), c);
}

// Takes no name: the request goes to the collection, and the name can only stand in the text
// itself.
base::Error LogProject::CreateConfigString(const std::string& c) {
  return pc::SendText(*this, "POST", ResourcePath({"configs"}), c);
}

base::Error LogProject::DeleteConfig(const std::string& name) {
  return pc::Exchange(*this, {.method = "DELETE", .uri = ResourcePath({"configs", name})});
}

// ---- bindings ----

base::Result<std::vector<std::string>> LogProject::GetAppliedMachineGroups(
    const std::string& confName) {
  auto list = pc::Read<appliedMachineGroupList>(
      *this, ResourcePath({"configs", confName, "machinegroups"}));
  if (!list) return base::Fail(list.error());
  // The explicit move matters: a member of a local object is not moved by a plain return, and the
  // vector would be copied.
  return std::move(list->Machinegroups);
}

// The reverse of GetAppliedMachineGroups: the path starts from the group and lists the
// configurations bound to it.
base::Result<std::vector<std::string>> LogProject::GetAppliedConfigs(const std::string& groupName) {
  auto list =
      pc::Read<appliedConfigList>(*this, ResourcePath({"machinegroups", groupName, "configs"}));
  if (!list) return base::Fail(list.error());
  return std::move(list->Configs);
}

// The group comes first in the path, although the configuration is the first argument.
base::Error LogProject::ApplyConfigToMachineGroup(const std::string& confName,
                                                  const std::string& groupName) {
  return pc::Exchange(
      *this,
      {.method = "PUT", .uri = ResourcePath({"machinegroups", groupName, "configs", confName})});
}

// Uses the same path as ApplyConfigToMachineGroup; only the method differs. Both arguments are
// strings, so swapping them compiles and addresses another binding.
base::Error LogProject::RemoveConfigFromMachineGroup(const std::string& confName,
                                                     const std::string& groupName) {
  return pc::Exchange(
      *this,
      {.method = "DELETE", .uri = ResourcePath({"machinegroups", groupName, "configs", confName})});
}

// ---- the client's forms ----

base::Result<NameList> Client::ListMachineGroup(const std::string& project, int64_t offset,
                                                int64_t size) {
  // Like the other forms here built on convert, this only supplies the project. Default page
  // sizes, paths and the treatment of errors live in the LogProject method, so a change there
  // reaches both forms.
  return convert(*this, project).ListMachineGroup(offset, size);
}

// The one operation of this family on the client's own path: one attempt, and every failure,
// of the reply's reading and decoding too, reported as it came.
base::Result<MachineList> Client::ListMachines(const std::string& project,
                                               const std::string& machineGroupName) {
  return pc::ClientRead<MachineList>(*this, project,
                                     ResourcePath({"machinegroups", machineGroupName, "machines"}));
}

base::Result<bool> Client::CheckMachineGroupExist(const std::string& project,
                                                  const std::string& machineGroup) {
  return convert(*this, project).CheckMachineGroupExist(machineGroup);
}

base::Result<MachineGroup> Client::GetMachineGroup(const std::string& project,
                                                   const std::string& machineGroup) {
  return convert(*this, project).GetMachineGroup(machineGroup);
}

base::Error Client::CreateMachineGroup(const std::string& project, const MachineGroup& m) {
  return convert(*this, project).CreateMachineGroup(m);
}

base::Error Client::UpdateMachineGroup(const std::string& project, const MachineGroup& m) {
  return convert(*this, project).UpdateMachineGroup(m);
}

base::Error Client::DeleteMachineGroup(const std::string& project,
                                       const std::string& machineGroup) {
  return convert(*this, project).DeleteMachineGroup(machineGroup);
}

base::Result<NameList> Client::ListConfig(const std::string& project, int64_t offset,
                                          int64_t size) {
  return convert(*this, project).ListConfig(offset, size);
}

base::Result<bool> Client::CheckConfigExist(const std::string& project, const std::string& config) {
  return convert(*this, project).CheckConfigExist(config);
}

base::Result<LogConfig> Client::GetConfig(const std::string& project, const std::string& config) {
  return convert(*this, project).GetConfig(config);
}

base::Error Client::UpdateConfig(const std::string& project, const LogConfig& config) {
  return convert(*this, project).UpdateConfig(config);
}

base::Error Client::CreateConfig(const std::string& project, const LogConfig& config) {
  return convert(*this, project).CreateConfig(config);
}

base::Error Client::DeleteConfig(const std::string& project, const std::string& config) {
  return convert(*this, project).DeleteConfig(config);
}

base::Result<std::vector<std::string>> Client::GetAppliedMachineGroups(
    const std::string& project, const std::string& confName) {
  return convert(*this, project).GetAppliedMachineGroups(confName);
}

base::Result<std::vector<std::string>> Client::GetAppliedConfigs(const std::string& project,
                                                                 const std::string& groupName) {
  return convert(*this, project).GetAppliedConfigs(groupName);
}

base::Error Client::ApplyConfigToMachineGroup(const std::string& project,
                                              const std::string& confName,
                                              const std::string& groupName) {
  // The configuration stays first in both signatures; the LogProject method puts the group first
  // when it builds the path.
  return convert(*this, project).ApplyConfigToMachineGroup(confName, groupName);
}

base::Error Client::RemoveConfigFromMachineGroup(const std::string& project,
                                                 const std::string& confName,
                                                 const std::string& groupName) {
  return convert(*this, project).RemoveConfigFromMachineGroup(confName, groupName);
}

Decoded<std::string> Client::GetConfigString(const std::string& project,
                                             const std::string& config) {
  return convert(*this, project).GetConfigString(config);
}

base::Error Client::CreateConfigString(const std::string& project, const std::string& config) {
  return convert(*this, project).CreateConfigString(config);
}

base::Error Client::UpdateConfigString(const std::string& project, const std::string& configName,
                                       const std::string& configDetail) {
  return convert(*this, project).UpdateConfigString(configName, configDetail);
}

}  // namespace logservicesdk
