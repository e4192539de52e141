#include "platform/lnk/lnk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/lnk/test_link.h"

namespace platform::lnk {
namespace {

using testing::makeLink;
using testing::put32;

TEST(LnkTest, ReadsTheLocalBasePath) {
  EXPECT_EQ(ParseLocalBasePath(makeLink("C:\\data\\a.txt")).value(), "C:\\data\\a.txt");
  EXPECT_EQ(ParseLocalBasePath(makeLink("/home/u/a.txt", true)).value(), "/home/u/a.txt");
}

// Every prefix of a valid link and every single corrupted 32-bit field either parse to the
// same path or fail; none may read outside the bytes.
TEST(LnkTest, CutAndCorruptFilesFailCleanly) {
  for (bool unicode : {false, true}) {
    const auto good = makeLink("C:\\x\\y.doc", unicode);
    for (size_t n = 0; n < good.size(); ++n) {
      std::vector<uint8_t> cut(good.begin(), good.begin() + n);
      auto r = ParseLocalBasePath(cut);
      if (r) {
        EXPECT_EQ(*r, "C:\\x\\y.doc") << "prefix " << n;
      }
    }
    const std::vector<uint32_t> hostile = {
        0, 1, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFF0, uint32_t(good.size()), 0x1C};
    for (size_t at = 0; at + 4 <= good.size(); ++at) {
      for (uint32_t v : hostile) {
        auto bad = good;
        put32(bad, at, v);
        (void)ParseLocalBasePath(bad);  // must not crash; either outcome is allowed
      }
    }
  }
}

TEST(LnkTest, RefusesWhatIsNoShellLink) {
  struct Case {
    std::string name;
    std::function<void(std::vector<uint8_t>&)> change;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"empty", [](auto& b) { b.clear(); }, ErrNotShellLink},
      {"text",
       [](auto& b) {
         b.assign({'h', 'e', 'l', 'l', 'o'});
       },
       ErrNotShellLink},
      {"wrong class", [](auto& b) { b[5] ^= 0xFF; }, ErrNotShellLink},
      {"no link info", [](auto& b) { put32(b, 20, 0x1); }, ErrNoLocalBasePath},
      {"id list too long", [](auto& b) { b[0x4C] = 0xFF, b[0x4D] = 0xFF; }, ErrCorruptShellLink},
      {"path without end", [](auto& b) { b.resize(b.size() - 4 - 2); }, ErrCorruptShellLink},
  };
  for (const auto& c : cases) {
    auto b = makeLink("C:\\a");
    c.change(b);
    auto r = ParseLocalBasePath(b);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().Text();
  }
}

}  // namespace
}  // namespace platform::lnk
