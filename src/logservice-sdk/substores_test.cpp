// Sub stores: the validity checks of a definition, the requests each operation sends on the
// client's single-attempt path, and which failures come wrapped and which as they are.
#include "logservice-sdk/substores.h"

#include <gtest/gtest.h>

#include "logservice-sdk/client.h"
#include "logservice-sdk/golden_rows_test_support.h"

namespace logservicesdk {
namespace {

using namespace testing;  // the golden-row harness

// Builds a definition with an empty Name. The validity checks do not look at the name of a sub
// store, only at those of its keys, so the cases can do without one.
SubStore definition(std::vector<SubStoreKey> keys, int64_t sorted, int64_t timeIndex, int64_t ttl) {
  SubStore s;
  s.TTL = ttl;
  s.SortedKeyCount = sorted;
  s.TimeIndex = timeIndex;
  s.Keys = std::move(keys);
  return s;
}

TEST(SubStoresTest, Validity) {
  // Two keys allow exactly one valid layout, one sort key and time index 1. The cases that share
  // this list can therefore change a single number and see the verdict turn.
  const std::vector<SubStoreKey> textThenLong = {{"a", "text"}, {"t", "long"}};
  struct Case {
    const char* name;
    SubStore s;
    bool valid;
  } cases[] = {
      {"one sort key and a time key", definition(textThenLong, 1, 1, 1), true},
      {"the longest time to live", definition(textThenLong, 1, 1, 3650), true},
      {"a double after the sort keys, not the time key",
       definition({{"a", "text"}, {"t", "long"}, {"v", "double"}}, 1, 1, 30), true},
      {"a time to live of 0", definition(textThenLong, 1, 1, 0), false},
      {"a time to live of 3651", definition(textThenLong, 1, 1, 3651), false},
      {"no sort key", definition(textThenLong, 0, 1, 30), false},
      {"every key a sort key", definition(textThenLong, 2, 1, 30), false},
      {"time key among the sort keys",
       definition({{"a", "text"}, {"b", "long"}, {"t", "long"}}, 2, 1, 30), false},
      {"time index past the keys", definition(textThenLong, 1, 2, 30), false},
      {"a text time key", definition({{"a", "text"}, {"t", "text"}}, 1, 1, 30), false},
      {"a double time key", definition({{"a", "text"}, {"t", "double"}}, 1, 1, 30), false},
      {"a double sort key", definition({{"a", "double"}, {"b", "text"}, {"t", "long"}}, 2, 2, 30),
       false},
      {"a key without a name", definition({{"", "text"}, {"t", "long"}}, 1, 1, 30), false},
      {"a type in other letter case", definition({{"a", "text"}, {"t", "Long"}}, 1, 1, 30), false},
      {"an unknown type", definition({{"a", "string"}, {"t", "long"}}, 1, 1, 30), false},
      {"no keys", definition({}, 1, 0, 30), false},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed name tells which row
  // failed.
  for (const auto& k : cases) EXPECT_EQ(IsValid(k.s), k.valid) << k.name;

  // A "double" is a valid key by itself. Its limits come from its position, which only the check
  // of a whole definition knows.
  EXPECT_TRUE(IsValid(SubStoreKey{"k", "double"}));
  EXPECT_FALSE(IsValid(SubStoreKey{"k", ""}));
}

// Each row pairs one call with the method and target it must produce, and the body rows add the
// exact JSON text, member order included.
TEST(SubStoresTest, GoldenRequests) {
  ManageHarness h;
  SubStore unnamed = definition({{"a", "text"}, {"t", "long"}}, 1, 1, 30);
  SubStore named = unnamed;
  // The slash shows the two forms of a name: it must be escaped as "s%2F1" in the path but stay
  // "s/1" in the body.
  named.Name = "s/1";
  // There is no "name" member here, because an empty name is left out of the JSON. The row for the
  // named record derives its text from this one: substr(1) drops the opening brace, and a new one
  // with the name is put in front.
  const std::string unnamedJSON =
      R"({"ttl":30,"sortedKeyCount":1,"timeIndex":1,"keys":[{"name":"a","type":"text"},)"
      R"({"name":"t","type":"long"}]})";
  // The rows with a body capture by copy, so each holds its own definition. The list row uses a
  // log store with a slash to check that this path segment is escaped as well.
  h.CheckAll({
      BareRow(
          "ListSubStore", [](Client& c) { return ErrorOf(c.ListSubStore("proj", "app/index")); },
          "GET", "/logstores/app%2Findex/substores"),
      BareRow(
          "GetSubStore", [](Client& c) { return ErrorOf(c.GetSubStore("proj", "app", "s1")); },
          "GET", "/logstores/app/substores/s1"),
      BodyRow(
          "CreateSubStore leaves an empty name out",
          [=](Client& c) { return c.CreateSubStore("proj", "app", unnamed); }, "POST",
          "/logstores/app/substores", unnamedJSON),
      BodyRow(
          "UpdateSubStore addresses the record's name",
          [=](Client& c) { return c.UpdateSubStore("proj", "app", named); }, "PUT",
          "/logstores/app/substores/s%2F1", R"({"name":"s/1",)" + unnamedJSON.substr(1)),
      BodyRow(
          "UpdateSubStore without a name: an empty last segment",
          [=](Client& c) { return c.UpdateSubStore("proj", "app", unnamed); }, "PUT",
          "/logstores/app/substores/", unnamedJSON),
      BareRow(
          "DeleteSubStore", [](Client& c) { return c.DeleteSubStore("proj", "app", "s1"); },
          "DELETE", "/logstores/app/substores/s1"),
      BareRow(
          "GetSubStoreTTL", [](Client& c) { return ErrorOf(c.GetSubStoreTTL("proj", "app")); },
          "GET", "/logstores/app/substores/storage/ttl"),
      BareRow(
          "UpdateSubStoreTTL: the time to live in the query, no body",
          [](Client& c) { return c.UpdateSubStoreTTL("proj", "app", 30); }, "PUT",
          "/logstores/app/substores/storage/ttl?ttl=30"),
  });
}

TEST(SubStoresTest, Replies) {
  ManageHarness h;
  Client& c = *h.client;

  // Replies are used up in order, one for each call. The first has no time to live and must read
  // as 0; the second spells the member in capitals and must still be found.
  h.fake.Script({{200, {}, "{}"}, {200, {}, R"({"TTL":7})"}});
  // The fallback of -1 keeps a failed call apart from a genuine 0.
  EXPECT_EQ(c.GetSubStoreTTL("proj", "app").value_or(-1), 0);
  EXPECT_EQ(c.GetSubStoreTTL("proj", "app").value_or(-1), 7);

  h.fake.Script({{200, {}, "{}"}, {200, {}, R"({"SubStores":["a","b"]})"}});
  auto none = c.ListSubStore("proj", "app");
  // Has to stop the test on failure, since the next line dereferences the result. A reply without
  // the list counts as success with no names.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A failure turns into an empty list here, which cannot equal the two expected names.
  EXPECT_EQ(c.ListSubStore("proj", "app").value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"a", "b"}));

  h.fake.Script({{200,
                  {},
                  R"({"name":"s1","ttl":30,"sortedKeyCount":1,"timeIndex":1,)"
                  R"("keys":[{"name":"a","type":"text"},{"name":"t","type":"long"}]})"}});
  auto s = c.GetSubStore("proj", "app", "s1");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Name, "s1");
  // Passing the full check shows that the numbers and keys arrived too: a count of 1 and an index
  // of 1 over two keys, a "long" time key and a time to live of 30. Had any of these stayed at
  // zero or empty, it would fail.
  EXPECT_TRUE(IsValid(*s));

  // Reads report a reply that does not decode with the decoder's own error.
  struct Case {
    const char* name;
    std::string body;
    // Runs only inside the loop below, after the reply for its row has been scripted.
    std::function<base::Error()> call;
  } undecodable[] = {
      {"GetSubStore, a text time to live", R"({"name":"s1","ttl":"30"})",
       [&] { return ErrorOf(c.GetSubStore("proj", "app", "s1")); }},
      {"ListSubStore, not JSON", "<html>", [&] { return ErrorOf(c.ListSubStore("proj", "app")); }},
      {"GetSubStoreTTL, a fraction", R"({"ttl":1.5})",
       [&] { return ErrorOf(c.GetSubStoreTTL("proj", "app")); }},
  };
  for (const auto& k : undecodable) {
    h.fake.Script({{200, {}, k.body}});
    base::Error err = k.call();
    EXPECT_TRUE(err) << k.name;
    // A null pointer means that the error is neither the service's nor a wrapped client error, so
    // the decoder's error came through as it was.
    EXPECT_EQ(AsServiceError(err), nullptr) << k.name << ": " << err.Text();
  }
}

TEST(SubStoresTest, FailuresOfChangesAreClientErrorsAndOfReadsAsTheyCame) {
  ManageHarness h;
  Client& c = *h.client;
  SubStore s = definition({{"a", "text"}, {"t", "long"}}, 1, 1, 30);

  // A server error is not tried again on this path.
  h.fake.Script({{500,
                  {{"x-log-requestid", "r1"}},
                  R"({"errorCode":"InternalServerError","errorMessage":"m"})"}});
  (void)h.Take();
  // Take was called just before to drop the requests recorded so far, so the count checked below
  // belongs to this call alone.
  base::Error err = c.CreateSubStore("proj", "app", s);
  // The pointer is dereferenced in the next lines, so a null must end the test here.
  ASSERT_NE(AsServiceError(err), nullptr);
  EXPECT_EQ(AsServiceError(err)->HTTPCode, 500);
  // The ID comes from the reply's "x-log-requestid" header, not from its JSON body.
  EXPECT_EQ(AsServiceError(err)->RequestID, "r1");
  // Exactly one request after a 500 proves that there was no second attempt.
  EXPECT_EQ(h.Take().size(), 1u);

  // A failure on the client's side: wrapped for the changes, as it is for the reads.
  struct Case {
    const char* name;
    std::function<base::Error()> call;
    // True when the error must be an Error with the code "ClientError", false when it must not
    // convert to an Error at all.
    bool wrapped;
  } cases[] = {
      {"CreateSubStore", [&] { return c.CreateSubStore("a.b", "app", s); }, true},
      {"UpdateSubStore", [&] { return c.UpdateSubStore("a.b", "app", s); }, true},
      {"DeleteSubStore", [&] { return c.DeleteSubStore("a.b", "app", "s1"); }, true},
      {"UpdateSubStoreTTL", [&] { return c.UpdateSubStoreTTL("a.b", "app", 1); }, true},
      {"ListSubStore", [&] { return ErrorOf(c.ListSubStore("a.b", "app")); }, false},
      {"GetSubStore", [&] { return ErrorOf(c.GetSubStore("a.b", "app", "s1")); }, false},
      {"GetSubStoreTTL", [&] { return ErrorOf(c.GetSubStoreTTL("a.b", "app")); }, false},
  };
  // The project "a.b" makes every call fail before sending. The four changes pass that failure
  // through NewClientError, while the three reads return it bare.
  for (const auto& k : cases) {
    base::Error e = k.call();
    ASSERT_TRUE(e) << k.name;
    const Error* svc = AsServiceError(e);
    // Checks both directions: a missing wrapper on a change fails, and so does an unexpected one
    // on a read.
    EXPECT_EQ(svc != nullptr, k.wrapped) << k.name << ": " << e.Text();
    if (svc) {
      EXPECT_EQ(svc->Code, "ClientError") << k.name;
    }
  }
  // Nothing was recorded for the seven calls, so their errors arose on the client's side and not
  // from a reply.
  EXPECT_TRUE(h.Take().empty());
}

}  // namespace
}  // namespace logservicesdk
