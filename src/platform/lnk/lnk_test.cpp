#include "platform/lnk/lnk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/fs/fs.h"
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

// Only a regular file is read as a shortcut: a FIFO of a shortcut's name is refused at once,
// not waited on for a writer that never comes.
TEST(LnkTest, ReadsOnlyARegularFileAndNeverWaitsOnAPipe) {
  char folder[] = "/tmp/lnk-test-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/a.lnk";
  const std::string pipe = std::string(folder) + "/pipe.lnk";
  const auto bytes = makeLink("C:\\data\\a.txt");
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  auto read = ReadLocalBasePath(file);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, "C:\\data\\a.txt");
  auto refused = ReadLocalBasePath(pipe);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), base::fs::ErrLocalFileNotRegular))
      << refused.error().Text();
  EXPECT_NE(refused.error().Text().find("a FIFO"), std::string::npos) << refused.error().Text();

  ::unlink(file.c_str());
  ::unlink(pipe.c_str());
  ::rmdir(folder);
}

}  // namespace
}  // namespace platform::lnk
