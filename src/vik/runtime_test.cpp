/*
 * Checks how an option map becomes a RuntimeObject and which differences between two such objects
 * lead to different pool keys. Most tests start from the same map of defaults and change single
 * fields, so a differing key can be traced to that change. Keys are compared as whole strings;
 * only one test looks at their layout, a readable prefix followed by a digest.
 */
#include "vik/runtime.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vik {
namespace {

base::json::Value defaults() {
  // What a generated client passes when its caller set no options.
  base::json::Value m = base::json::Value::EmptyObject();
  m["readTimeout"] = 0;
  m["connectTimeout"] = 0;
  m["localAddr"] = "";
  m["httpProxy"] = "";
  m["httpsProxy"] = "";
  m["noProxy"] = "";
  m["maxIdleConns"] = 0;
  m["socks5Proxy"] = "";
  m["socks5NetWork"] = "";
  m["ignoreSSL"] = false;
  // NewRuntimeObject does not read this entry; it is here because the map passed in also carries
  // options for other code.
  m["retry"] = base::json::Value::EmptyObject();
  return m;
}

TEST(NewRuntimeObject, ReadsTypedValuesAndLeavesOthersUnset) {
  base::json::Value m = defaults();
  m["readTimeout"] = 50000;
  m["ignoreSSL"] = true;
  m["key"] = "K";
  m["connectTimeout"] = "10000";  // wrong type: not converted
  m["ca"] = 5;                    // wrong type
  RuntimeObject ro = NewRuntimeObject(m);
  EXPECT_EQ(ro.ReadTimeout, 50000);
  EXPECT_EQ(ro.IgnoreSSL, true);
  EXPECT_EQ(ro.Key, "K");
  EXPECT_FALSE(ro.ConnectTimeout.has_value());
  EXPECT_FALSE(ro.CA.has_value());
  // Present but empty text stays a set value, unlike Cert below, whose key is not in the map at
  // all.
  EXPECT_EQ(ro.LocalAddr, "");
  EXPECT_EQ(ro.MaxIdleConns, 0);
  EXPECT_FALSE(ro.Cert.has_value());

  // A Null value stands for an absent map and must yield unset fields rather than fail.
  RuntimeObject none = NewRuntimeObject(base::json::Value());
  EXPECT_FALSE(none.IgnoreSSL || none.ReadTimeout || none.LocalAddr || none.Socks5NetWork);
}

TEST(GetClientTag, KeepsTheDocumentedPrefixAndAppendsATlsDigest) {
  RuntimeObject ro = NewRuntimeObject(defaults());
  ro.ReadTimeout = 5;
  ro.LocalAddr = "10.0.0.1";
  ro.Socks5NetWork = "tcp";
  const std::string tag = ro.getClientTag("api.example:443");
  const std::string prefix = "false5010.0.0.1tcpapi.example:443";
  // SHA-256 gives 32 bytes, hence 64 hex digits whatever the options are.
  ASSERT_EQ(tag.size(), prefix.size() + 64);
  EXPECT_EQ(tag.substr(0, prefix.size()), prefix);
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos);
}

// Options that do not shape the transport must leave the key alone, or calls would stop sharing
// clients for no reason. Those that do shape it must change the key.
TEST(GetClientTag, WhichOptionsSeparatePooledClients) {
  struct Case {
    const char* name;
    std::function<void(RuntimeObject&)> change;
    bool sameClient;
  };
  const Case cases[] = {
      {"MaxIdleConns", [](RuntimeObject& r) { r.MaxIdleConns = 100; }, true},
      {"Listener/Tracker/Logger",
       [](RuntimeObject& r) { r.Tracker = std::make_shared<utils::ReaderTracker>(); }, true},
      {"ReadTimeout", [](RuntimeObject& r) { r.ReadTimeout = 1; }, false},
      {"ConnectTimeout", [](RuntimeObject& r) { r.ConnectTimeout = 1; }, false},
      {"IgnoreSSL", [](RuntimeObject& r) { r.IgnoreSSL = true; }, false},
      {"HttpsProxy", [](RuntimeObject& r) { r.HttpsProxy = "http://p:1"; }, false},
      {"NoProxy", [](RuntimeObject& r) { r.NoProxy = "a"; }, false},
      {"Socks5Proxy", [](RuntimeObject& r) { r.Socks5Proxy = "socks5://s:1"; }, false},
      // A call must never be served with another call's identity or trust roots.
      {"Key", [](RuntimeObject& r) { r.Key = "k2"; }, false},
      {"Cert", [](RuntimeObject& r) { r.Cert = "c2"; }, false},
      {"CA", [](RuntimeObject& r) { r.CA = "ca2"; }, false},
      {"CA unset", [](RuntimeObject& r) { r.CA.reset(); }, false},
      {"Key text moved into Cert",
       [](RuntimeObject& r) {
         r.Key = "";
         // Key and Cert run together give k1c1 both before and after the move. The digest still
         // differs because each part carries its length: s2:k1;s2:c1; against s0:;s4:k1c1;.
         r.Cert = "k1c1";
       },
       false},
  };
  RuntimeObject base = NewRuntimeObject(defaults());
  base.Key = "k1";
  base.Cert = "c1";
  base.CA = "ca1";
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from carrying over into the next.
    RuntimeObject other = base;
    c.change(other);
    EXPECT_EQ(base.getClientTag("h") == other.getClientTag("h"), c.sameClient) << c.name;
  }
  EXPECT_NE(base.getClientTag("h1"), base.getClientTag("h2"));
}

// Option sets whose texts only run together the same way must not share a client: the one
// built for the first would serve the second with the wrong time limits or proxy.
TEST(GetClientTag, OptionsThatConcatenateAlikeStayApart) {
  struct Case {
    const char* name;
    std::function<void(RuntimeObject&)> first, second;
    const char* domain1;
    const char* domain2;
  };
  const Case cases[] = {
      {"time limits",
       [](RuntimeObject& r) {
         // Both pairs print as 123 in the prefix, 1 then 23 here and 12 then 3 below. The digest
         // input separates them as 1;23; and 12;3;.
         r.ReadTimeout = 1;
         r.ConnectTimeout = 23;
       },
       [](RuntimeObject& r) {
         r.ReadTimeout = 12;
         r.ConnectTimeout = 3;
       },
       "h", "h"},
      {"http and https proxy", [](RuntimeObject& r) { r.HttpProxy = "http://p:1"; },
       [](RuntimeObject& r) { r.HttpsProxy = "http://p:1"; }, "h", "h"},
      {"no-proxy and SOCKS5", [](RuntimeObject& r) { r.NoProxy = "socks5://s:1"; },
       [](RuntimeObject& r) { r.Socks5Proxy = "socks5://s:1"; }, "h", "h"},
      {"network and domain", [](RuntimeObject& r) { r.Socks5NetWork = "tcp"; },
       [](RuntimeObject& r) { r.Socks5NetWork = "tcp4"; }, "4h", "h"},
  };
  // In each pair the prefixes are equal, so the digest alone makes the keys differ. The last pair
  // shows why the domain is hashed too: tcp with 4h and tcp4 with h both read tcp4h.
  for (const auto& c : cases) {
    RuntimeObject a = NewRuntimeObject(defaults()), b = NewRuntimeObject(defaults());
    c.first(a);
    c.second(b);
    EXPECT_NE(a.getClientTag(c.domain1), b.getClientTag(c.domain2)) << c.name;
  }
}

}  // namespace
}  // namespace vik
