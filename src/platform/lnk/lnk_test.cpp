#include "platform/lnk/lnk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::lnk {
namespace {

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A shell link with a target ID list, and link information holding `path` as its local base
// path (ANSI, or UTF-16 when `unicode`).
std::vector<uint8_t> makeLink(const std::string& path, bool unicode = false) {
  std::vector<uint8_t> b(0x4C, 0);
  put32(b, 0, 0x4C);
  const uint8_t clsid[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  std::copy(std::begin(clsid), std::end(clsid), b.begin() + 4);
  put32(b, 20, 0x3);  // HasLinkTargetIDList | HasLinkInfo
  // An ID list of 4 bytes: one empty item and the terminator.
  b.insert(b.end(), {0x04, 0x00, 0x00, 0x00, 0x00, 0x00});
  const size_t info = b.size();
  const uint32_t header = unicode ? 0x24 : 0x1C;
  std::vector<uint8_t> li(header, 0);
  put32(li, 4, header);
  put32(li, 8, 0x1);  // VolumeIDAndLocalBasePath
  // A volume ID of 16 bytes with an empty label.
  put32(li, 12, uint32_t(li.size()));
  std::vector<uint8_t> volume(0x11, 0);
  put32(volume, 0, 0x11);
  put32(volume, 12, 0x10);
  li.insert(li.end(), volume.begin(), volume.end());
  put32(li, 16, uint32_t(li.size()));
  li.insert(li.end(), path.begin(), path.end());
  li.push_back(0);
  put32(li, 24, uint32_t(li.size()));  // common path suffix: empty
  li.push_back(0);
  if (unicode) {
    put32(li, 28, uint32_t(li.size()));
    for (char c : path) li.insert(li.end(), {uint8_t(c), 0});
    li.insert(li.end(), {0, 0});
  }
  put32(li, 0, uint32_t(li.size()));
  b.insert(b.end(), li.begin(), li.end());
  (void)info;
  b.insert(b.end(), 4, 0);  // terminal block
  return b;
}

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
