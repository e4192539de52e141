// Machine groups, machines and collection configurations: the requests each operation sends,
// and what it makes of the replies (decoded, undecodable, refused) and of the existence codes.
#include <gtest/gtest.h>

#include <limits>

#include "logservice-sdk/client.h"
#include "logservice-sdk/golden_rows_test_support.h"

namespace logservicesdk {
namespace {

using fakes::log_service::Reply;
using namespace testing;  // the golden-row harness

// A filled-in group for the write tests. The slash in its name shows both treatments at once:
// escaped as "g%2F1" in a path, unchanged in the body. CreateTime is left unset.
MachineGroup group() {
  MachineGroup m;
  m.Name = "g/1";
  m.Type = "Armory";
  m.MachineIDType = "ip";
  m.MachineIDList = {"10.0.0.1", "10.0.0.2"};
  m.Attribute = {.ExternalName = "ext", .TopicName = "topic"};
  return m;
}
// The body expected for group(), so the two have to change together. It holds no createTime, which
// pins that an unset time is left out of the request.
constexpr const char* kGroupJSON =
    R"({"groupName":"g/1","groupType":"Armory","machineIdentifyType":"ip",)"
    R"("machineList":["10.0.0.1","10.0.0.2"],"groupAttribute":{"externalName":"ext","groupTopic":"topic"}})";

// Sets just the name and the input type, so that the expected JSON also pins how unset fields are
// written: empty strings, a null input detail and an output detail with empty members.
LogConfig config() {
  LogConfig c;
  c.Name = "c1";
  c.InputType = "file";
  return c;
}
// Unset input detail: null; the output detail, a record, always written.
constexpr const char* kConfigJSON =
    R"({"configName":"c1","logSample":"","inputType":"file","inputDetail":null,)"
    R"("outputType":"","outputDetail":{"projectName":"","logstoreName":""}})";

// One row for each request shape: the call, then the method and URI it must produce, and for a
// BodyRow the body too. ErrorOf reduces a typed result to its error, so that reads and writes fit
// the same kind of row. The sizes 0 and -1 cover both sides of the "size <= 0" test. The names "g
// 1", "g/1" and "c?1" check the path escaping: a space must become %20 rather than the "+" of a
// query, and "/" and "?" must not split the path.
TEST(MachineGroupsTest, GoldenRequests) {
  ManageHarness h;
  h.CheckAll({
      BareRow(
          "ListMachineGroup, no size: 500",
          [](Client& c) { return ErrorOf(c.ListMachineGroup("proj", 10, 0)); }, "GET",
          "/machinegroups?offset=10&size=500"),
      BareRow(
          "ListMachineGroup, negative size: 500",
          [](Client& c) { return ErrorOf(c.ListMachineGroup("proj", 0, -1)); }, "GET",
          "/machinegroups?offset=0&size=500"),
      BareRow(
          "ListMachineGroup, size kept",
          [](Client& c) { return ErrorOf(c.ListMachineGroup("proj", 3, 7)); }, "GET",
          "/machinegroups?offset=3&size=7"),
      BareRow(
          "ListMachines", [](Client& c) { return ErrorOf(c.ListMachines("proj", "g 1")); }, "GET",
          "/machinegroups/g%201/machines"),
      BareRow(
          "CheckMachineGroupExist",
          [](Client& c) { return ErrorOf(c.CheckMachineGroupExist("proj", "g/1")); }, "GET",
          "/machinegroups/g%2F1"),
      BareRow(
          "GetMachineGroup", [](Client& c) { return ErrorOf(c.GetMachineGroup("proj", "g1")); },
          "GET", "/machinegroups/g1"),
      BodyRow(
          "CreateMachineGroup", [](Client& c) { return c.CreateMachineGroup("proj", group()); },
          "POST", "/machinegroups", kGroupJSON),
      BodyRow(
          "UpdateMachineGroup addresses the record's name",
          [](Client& c) { return c.UpdateMachineGroup("proj", group()); }, "PUT",
          "/machinegroups/g%2F1", kGroupJSON),
      BareRow(
          "DeleteMachineGroup", [](Client& c) { return c.DeleteMachineGroup("proj", "g1"); },
          "DELETE", "/machinegroups/g1"),
      BareRow(
          "ListConfig, no size: 100", [](Client& c) { return ErrorOf(c.ListConfig("proj", 0, 0)); },
          "GET", "/configs?offset=0&size=100"),
      BareRow(
          "ListConfig, size kept", [](Client& c) { return ErrorOf(c.ListConfig("proj", 5, 20)); },
          "GET", "/configs?offset=5&size=20"),
      BareRow(
          "CheckConfigExist", [](Client& c) { return ErrorOf(c.CheckConfigExist("proj", "c1")); },
          "GET", "/configs/c1"),
      BareRow(
          "GetConfig", [](Client& c) { return ErrorOf(c.GetConfig("proj", "c?1")); }, "GET",
          "/configs/c%3F1"),
      BodyRow(
          "UpdateConfig", [](Client& c) { return c.UpdateConfig("proj", config()); }, "PUT",
          "/configs/c1", kConfigJSON),
      BodyRow(
          "CreateConfig", [](Client& c) { return c.CreateConfig("proj", config()); }, "POST",
          "/configs", kConfigJSON),
      BareRow(
          "DeleteConfig", [](Client& c) { return c.DeleteConfig("proj", "c1"); }, "DELETE",
          "/configs/c1"),
      BareRow(
          "GetAppliedMachineGroups",
          [](Client& c) { return ErrorOf(c.GetAppliedMachineGroups("proj", "c1")); }, "GET",
          "/configs/c1/machinegroups"),
      BareRow(
          "GetAppliedConfigs", [](Client& c) { return ErrorOf(c.GetAppliedConfigs("proj", "g1")); },
          "GET", "/machinegroups/g1/configs"),
      BareRow(
          "ApplyConfigToMachineGroup: the group first in the path",
          [](Client& c) { return c.ApplyConfigToMachineGroup("proj", "c1", "g1"); }, "PUT",
          "/machinegroups/g1/configs/c1"),
      BareRow(
          "RemoveConfigFromMachineGroup",
          [](Client& c) { return c.RemoveConfigFromMachineGroup("proj", "c1", "g1"); }, "DELETE",
          "/machinegroups/g1/configs/c1"),
      BareRow(
          "GetConfigString", [](Client& c) { return ErrorOf(c.GetConfigString("proj", "c1")); },
          "GET", "/configs/c1"),
      BodyRow(
          "CreateConfigString sends the text as it is, JSON or not",
          [](Client& c) { return c.CreateConfigString("proj", "not json <&>"); }, "POST",
          "/configs", "not json <&>"),
      BodyRow(
          "UpdateConfigString addresses the given name, not the text's",
          [](Client& c) { return c.UpdateConfigString("proj", "c1", R"({"configName":"other"})"); },
          "PUT", "/configs/c1", R"({"configName":"other"})"),
  });
}

// Scripts one reply ahead of each read, or two ahead of a pair of reads, and checks the decoded
// values. The replies deliberately differ from what the client itself would write, in key case,
// nulls and unknown fields.
TEST(MachineGroupsTest, ReadsDecodeTheReply) {
  ManageHarness h;
  Client& c = *h.client;

  // Four decoding rules in one reply: "MACHINELIST" matches its field despite the case, a null in
  // a list of strings becomes an empty string, the unknown "extra" is ignored, and 4294967295, the
  // largest unsigned 32-bit number, must arrive whole, which a signed 32-bit field could not
  // manage.
  h.fake.Script({{200,
                  {},
                  R"({"groupName":"g1","groupType":"t","MACHINELIST":["a",null],)"
                  R"("groupAttribute":{"groupTopic":"x"},"createTime":4294967295,"extra":1})"}});
  auto g = c.GetMachineGroup("proj", "g1");
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->Name, "g1");
  EXPECT_EQ(g->MachineIDList, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(g->Attribute.TopicName, "x");
  EXPECT_EQ(g->CreateTime, 4294967295u);

  // The input detail has no fixed shape and is kept as a JSON value, so its members are looked up
  // by name; the output detail decodes into a record with fields.
  h.fake.Script({{200,
                  {},
                  R"({"configName":"c1","inputDetail":{"logPath":"/var/log","n":1.5},)"
                  R"("outputDetail":{"logstoreName":"app"}})"}});
  auto cfg = c.GetConfig("proj", "c1");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->OutputDetail.LogStoreName, "app");
  // Asserted first because the lookups below dereference what Find returns.
  ASSERT_TRUE(cfg->InputDetail.IsObject());
  EXPECT_EQ(cfg->InputDetail.Find("logPath")->text(), "/var/log");
  EXPECT_EQ(cfg->InputDetail.Find("n")->AsDouble(), 1.5);

  // Total differs from both Count and the number of names, so a listing that reported the size of
  // its page, 2, would fail here.
  h.fake.Script({{200, {}, R"({"MachineGroups":["a","b"],"Count":2,"Total":9})"}});
  auto groups = c.ListMachineGroup("proj", 0, 0);
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->Names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(groups->Total, 9);

  // The same check with lower-case keys, and again a total, 3, that is larger than the page.
  h.fake.Script({{200, {}, R"({"total":3,"configs":["c1"]})"}});
  auto configs = c.ListConfig("proj", 0, 0);
  ASSERT_TRUE(configs);
  EXPECT_EQ(configs->Names, std::vector<std::string>{"c1"});
  EXPECT_EQ(configs->Total, 3);

  // Two replies queued at once are used up in order, so the group listing has to be called before
  // the configuration listing.
  h.fake.Script({{200, {}, R"({"count":1,"machinegroups":["g1"]})"},
                 {200, {}, R"({"count":1,"Configs":["c1"]})"}});
  // With value_or a failed call shows up as a mismatch with the empty vector, and no error result
  // is dereferenced.
  EXPECT_EQ(c.GetAppliedMachineGroups("proj", "c1").value_or(std::vector<std::string>{}),
            std::vector<std::string>{"g1"});
  EXPECT_EQ(c.GetAppliedConfigs("proj", "g1").value_or(std::vector<std::string>{}),
            std::vector<std::string>{"c1"});

  // The text form hands the body over byte for byte.
  const std::string text = "{ \"configName\" : \"c1\",\n \"x\": [1, 2] }";
  // The odd spacing and the line break in the text would be lost if the body were decoded and
  // encoded again on its way.
  h.fake.Script({{200, {}, text}});
  auto raw = c.GetConfigString("proj", "c1");
  EXPECT_FALSE(raw.err);
  EXPECT_EQ(raw.value, text);
}

// For these reads a status-200 reply that cannot be decoded still counts as success. The test pins
// that leniency, which ListMachines, tested next, does not share.
TEST(MachineGroupsTest, UndecodableRepliesAreNotFailures) {
  ManageHarness h;
  Client& c = *h.client;
  struct Case {
    const char* name;
    std::function<base::Error()> call;
  } cases[] = {
      {"GetMachineGroup", [&] { return ErrorOf(c.GetMachineGroup("proj", "g1")); }},
      {"GetConfig", [&] { return ErrorOf(c.GetConfig("proj", "c1")); }},
      {"ListMachineGroup", [&] { return ErrorOf(c.ListMachineGroup("proj", 0, 0)); }},
      {"ListConfig", [&] { return ErrorOf(c.ListConfig("proj", 0, 0)); }},
      {"GetAppliedConfigs", [&] { return ErrorOf(c.GetAppliedConfigs("proj", "g1")); }},
  };
  // Each call meets two bodies: one that is not JSON at all, and one that is valid JSON with wrong
  // types, such as a number for groupName and an array for configName. The returned error must be
  // empty both times.
  for (const auto& k : cases) {
    for (const char* body : {"<html>", R"({"groupName":7,"configName":[],"total":"x"})"}) {
      h.fake.Script({{200, {}, body}});
      EXPECT_FALSE(k.call()) << k.name << " " << body;
    }
  }
  // Shows what the caller gets in that case: a result that tests true and holds a record with an
  // empty Name. Success alone therefore does not prove that a group was read.
  h.fake.Script({{200, {}, "<html>"}});
  auto g = c.GetMachineGroup("proj", "g1");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Name, "");
}

// Covers the three outcomes of ListMachines: a decoded list, a reply that does not decode, and a
// refusal by the service. Unlike the reads above, it must report the second as a failure.
TEST(MachineGroupsTest, ListMachinesReportsEveryFailureUnchanged) {
  ManageHarness h;
  Client& c = *h.client;

  // The total is the service's, whatever the list holds; a null machine reads as an empty one.
  h.fake.Script({{200,
                  {},
                  R"({"Total":5,"Machines":[{"IP":"1.2.3.4","machine-uniqueid":"u",)"
                  R"("userdefined-id":"d","lastHeartbeatTime":1700000000},null]})"}});
  auto list = c.ListMachines("proj", "g1");
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->Total, 5);
  // Must be an ASSERT: the lines below index both entries, the second being the one read from
  // null.
  ASSERT_EQ(list->Machines.size(), 2u);
  EXPECT_EQ(list->Machines[0].IP, "1.2.3.4");
  EXPECT_EQ(list->Machines[0].UniqueID, "u");
  EXPECT_EQ(list->Machines[0].UserdefinedID, "d");
  EXPECT_EQ(list->Machines[0].LastHeartBeatTime, 1700000000);
  EXPECT_EQ(list->Machines[1].IP, "");

  // A status of 200 does not help here. The null from AsServiceError shows that the failure was
  // not turned into the service's Error type.
  h.fake.Script({{200, {}, "not json"}});
  auto bad = c.ListMachines("proj", "g1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(AsServiceError(bad.error()), nullptr) << "the decoder's own error";

  // One attempt only, also for a server error, and the service's Error as it came.
  h.fake.Script(
      {{503, {{"x-log-requestid", "rid-1"}}, R"({"errorCode":"Busy","errorMessage":"m"})"}});
  (void)h.Take();
  // The Take before this call discards the requests recorded so far, so the count checked at the
  // end belongs to this call alone.
  auto refused = c.ListMachines("proj", "g1");
  ASSERT_FALSE(refused);
  const Error* e = AsServiceError(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->HTTPCode, 503);
  EXPECT_EQ(e->Code, "Busy");
  EXPECT_EQ(e->RequestID, "rid-1");
  // A 503 is the kind of reply that a retrying path would send again; exactly one recorded request
  // shows that this path did not.
  EXPECT_EQ(h.Take().size(), 1u);
}

// Two origins of failure, one error type: a refusal by the service keeps the status, code, message
// and request id of the reply, while a failure before sending gets the client's own marks. Callers
// can so read either one through AsServiceError.
TEST(MachineGroupsTest, RequestFailuresComeAsClientErrors) {
  ManageHarness h;
  Client& c = *h.client;

  h.fake.Script({{404,
                  {{"x-log-requestid", "rid-2"}},
                  R"({"errorCode":"MachineGroupNotExist","errorMessage":"no such group"})"}});
  auto g = c.GetMachineGroup("proj", "g1");
  ASSERT_FALSE(g);
  const Error* e = AsServiceError(g.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->HTTPCode, 404);
  EXPECT_EQ(e->Code, "MachineGroupNotExist");
  EXPECT_EQ(e->Message, "no such group");
  EXPECT_EQ(e->RequestID, "rid-2");

  // A failure on the client's side (a project name that is no host label, a record that JSON
  // cannot write) becomes an Error with HTTPCode -1 and Code "ClientError", nothing sent.
  (void)h.Take();
  // The calls cover the different routes through the LogProject methods: a read, a record sent, a
  // text sent, the raw text read, and exchanges without a body. Each has to wrap its failure in
  // the same way.
  struct Case {
    const char* name;
    std::function<base::Error()> call;
  } cases[] = {
      {"GetMachineGroup", [&] { return ErrorOf(c.GetMachineGroup("a.b", "g1")); }},
      {"CreateMachineGroup", [&] { return c.CreateMachineGroup("a.b", group()); }},
      {"DeleteConfig", [&] { return c.DeleteConfig("a.b", "c1"); }},
      {"UpdateConfigString", [&] { return c.UpdateConfigString("a.b", "c1", "{}"); }},
      {"GetConfigString", [&] { return ErrorOf(c.GetConfigString("a.b", "c1")); }},
      {"ApplyConfigToMachineGroup", [&] { return c.ApplyConfigToMachineGroup("a.b", "c", "g"); }},
      {"CreateConfig of a record JSON cannot hold",
       [&] {
         // Infinity has no JSON form, so encoding this record fails although the project name is
         // valid. That separates the encoding failure from the bad project name of the other
         // cases.
         LogConfig inf = config();
         inf.InputDetail = base::json::Value(std::numeric_limits<double>::infinity());
         return c.CreateConfig("proj", inf);
       }},
  };
  for (const auto& k : cases) {
    base::Error err = k.call();
    const Error* ce = AsServiceError(err);
    ASSERT_NE(ce, nullptr) << k.name << ": " << err.Text();
    EXPECT_EQ(ce->HTTPCode, -1) << k.name;
    EXPECT_EQ(ce->Code, "ClientError") << k.name;
  }
  // Checked once after the loop: the Take before the cases emptied the record, so a single request
  // sent by one of them would show here.
  EXPECT_TRUE(h.Take().empty());
}

// Pins how the two existence checks sort replies into true, false and error. Each check accepts
// only its own code as "missing"; the other resource's code, even with the same 404 status, must
// come back as an error.
TEST(MachineGroupsTest, ExistenceCodes) {
  ManageHarness h;
  Client& c = *h.client;
  using Check = std::function<base::Result<bool>()>;
  Check groupExists = [&] { return c.CheckMachineGroupExist("proj", "g1"); };
  Check configExists = [&] { return c.CheckConfigExist("proj", "c1"); };
  // Yes and No are both successful results that differ in the bool. ServiceError expects an Error
  // with the status of the reply, OtherError a BadResponseError, which stands for an error reply
  // whose body is not JSON.
  enum class Want { Yes, No, ServiceError, OtherError };
  struct Case {
    const char* name;
    Check check;
    Reply reply;
    Want want;
  } cases[] = {
      {"group found", groupExists, {200, {}, "{}"}, Want::Yes},
      {"group missing",
       groupExists,
       {404, {}, R"({"errorCode":"MachineGroupNotExist","errorMessage":"m"})"},
       Want::No},
      {"group: another code",
       groupExists,
       {404, {}, R"({"errorCode":"ConfigNotExist","errorMessage":"m"})"},
       Want::ServiceError},
      {"group: refused",
       groupExists,
       {403, {}, R"({"errorCode":"Unauthorized"})"},
       Want::ServiceError},
      {"group: an error body that is not JSON", groupExists, {404, {}, "<html>"}, Want::OtherError},
      {"config found", configExists, {200, {}, "{}"}, Want::Yes},
      {"config missing",
       configExists,
       {404, {}, R"({"errorCode":"ConfigNotExist","errorMessage":"m"})"},
       Want::No},
      {"config: the group's code",
       configExists,
       {404, {}, R"({"errorCode":"MachineGroupNotExist","errorMessage":"m"})"},
       Want::ServiceError},
  };
  for (const auto& k : cases) {
    // Script gets a copy of the reply, so k.reply.status is still there for the comparison in the
    // ServiceError case.
    h.fake.Script({k.reply});
    auto got = k.check();
    switch (k.want) {
      case Want::Yes:
        // The ASSERT comes before the dereference because got holds no bool on failure. It also
        // ends the whole test, so the cases after a failing one are not run.
        ASSERT_TRUE(got) << k.name << ": " << got.error().Text();
        EXPECT_TRUE(*got) << k.name;
        break;
      case Want::No:
        ASSERT_TRUE(got) << k.name << ": " << got.error().Text();
        EXPECT_FALSE(*got) << k.name;
        break;
      case Want::ServiceError:
        ASSERT_FALSE(got) << k.name;
        // Guards the next line, which reads HTTPCode through the same pointer.
        ASSERT_NE(AsServiceError(got.error()), nullptr) << k.name;
        EXPECT_EQ(AsServiceError(got.error())->HTTPCode, k.reply.status) << k.name;
        break;
      case Want::OtherError:
        ASSERT_FALSE(got) << k.name;
        EXPECT_NE(base::As<BadResponseError>(got.error()), nullptr) << k.name;
        break;
    }
  }
  // Not passed through NewClientError: a failure of the client's own is returned as it is.
  auto bad = c.CheckMachineGroupExist("a.b", "g1");
  ASSERT_FALSE(bad);
  // The same bad project name gives GetMachineGroup an Error with HTTPCode -1; here AsServiceError
  // must find none, so code that handles a failed existence check cannot count on that type.
  EXPECT_EQ(AsServiceError(bad.error()), nullptr);
}

}  // namespace
}  // namespace logservicesdk
