// Ranged part downloads from a real HTTP server: nginx on loopback serving a file from a
// temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "datatransfer/singlefiletransfer/test_support.h"
#include "datatransfer/singlefiletransfer/zel/parttransfer/part_transfer.h"
#include "support/files.h"
#include "support/nginx.h"

namespace datatransfer::singlefiletransfer::zel::parttransfer {
namespace {

namespace fs = std::filesystem;

constexpr auto makePart = testing_support::MakePart;

// Serves a file of random bytes from nginx and makes an empty target of its size.
class PartDownloadFromNginx : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT in here returns from this helper only, so each test must check for
  // both before it uses the members, which may still be null.
  void Serve(int64_t size, uint32_t seed) {
    if (!testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx-light is not installed";
    fs::create_directories(tmp_.path() / "www");
    data_ = testing_support::RandomBytes(size, seed);
    tmp_.Write("www/file.bin", data_);
    nginx_ = std::make_unique<testsupport::Nginx>(
        tmp_.path(), testsupport::NginxOptions{.root = tmp_.path() / "www"});
    ASSERT_TRUE(nginx_->Ready());
    auto conn = connpool::NewHttpConn(connpool::DefaultConnConfig());
    ASSERT_TRUE(conn);
    down_ = std::make_unique<FilePartDownloader>(*conn);
    target_ = tmp_.Write("target.bin", "");
    // Grown to full size without writing data, so bytes that no part has written read as zeros and
    // show up in the comparison with the source.
    fs::resize_file(target_, size);
  }

  // Members are destroyed in reverse order: the downloader goes first, then the server, and the
  // folder that both use last.
  testsupport::TempDir tmp_;
  std::string data_;
  std::unique_ptr<testsupport::Nginx> nginx_;
  std::unique_ptr<FilePartDownloader> down_;
  std::string target_;
};

TEST_F(PartDownloadFromNginx, PartsInParallelAreByteExactAndTheirCrcsCombine) {
  // The extra 100 bytes make the last part a short one: 16 parts of 1 MiB and a 17th of 100 bytes
  // at offset 16,777,216.
  const int64_t size = 16 * 1'048'576 + 100;
  ASSERT_NO_FATAL_FAILURE(Serve(size, 9));
  if (IsSkipped()) return;
  FilePartDownloader& down = *down_;
  const std::string& data = data_;
  const std::string& target = target_;
  const testsupport::Nginx& nginx = *nginx_;

  // 1 MiB parts, fetched by 4 threads, each writing at its own offset.
  const int64_t partSize = 1'048'576;
  std::vector<model::PartPtr> parts;
  for (int64_t off = 0, n = 1; off < size; off += partSize, n++) {
    parts.push_back(makePart(n, off, std::min(partSize, size - off), nginx.URL("file.bin")));
  }
  std::atomic<size_t> next{0};
  std::vector<base::Error> errors(parts.size());
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; t++) {
      workers.emplace_back([&] {
        // The atomic increment hands each index to one worker, so errors[i] and parts[i] need no
        // lock. A worker stops once it draws an index of 17 or more.
        for (size_t i; (i = next++) < parts.size();) {
          errors[i] = down.Download(base::Context::Background(), target, parts[i], nullptr);
        }
      });
    }
  }
  // The jthreads were joined at the end of the block above, so every result is in place before it
  // is read.
  for (size_t i = 0; i < parts.size(); i++) ASSERT_FALSE(errors[i]) << errors[i].Text();
  EXPECT_TRUE(testsupport::ReadFile(target) == data) << "the file differs from the source";

  // Combining depends on order and on the length of the piece being appended, so the parts are
  // folded in file order, each with its own size. This also shows that each part's Crc64 covers
  // just its own bytes.
  uint64_t combined = hash::ParseCRC64(parts[0]->Crc64);
  for (size_t i = 1; i < parts.size(); i++) {
    combined = hash::CRC64Combine(combined, hash::ParseCRC64(parts[i]->Crc64),
                                  static_cast<uint64_t>(parts[i]->Size));
  }
  EXPECT_EQ(combined, hash::CRC64(data));
}

TEST_F(PartDownloadFromNginx, EdgesOfTheFile) {
  ASSERT_NO_FATAL_FAILURE(Serve(16'777'216 + 4, 10));
  if (IsSkipped()) return;
  FilePartDownloader& down = *down_;
  const std::string& data = data_;
  const std::string& target = target_;
  const testsupport::Nginx& nginx = *nginx_;

  struct Case {
    int64_t offset, size;
  };
  // The first bytes, the last 4 of the 16,777,220 (the range ends exactly at the end of the file),
  // and a range of a single byte.
  for (Case c : {Case{0, 10}, Case{16'777'216, 4}, Case{5, 1}}) {
    auto p = makePart(1, c.offset, c.size, nginx.URL("file.bin"));
    base::Error err = down.Download(base::Context::Background(), target, p, nullptr);
    ASSERT_FALSE(err) << err.Text();
    // The cases share one target, so only the range just fetched is compared.
    std::string got = testsupport::ReadFile(target).substr(c.offset, c.size);
    EXPECT_EQ(got, data.substr(c.offset, c.size));
  }
  // A part beyond the end of the file is answered 416, a storage-style error.
  auto p = makePart(1, static_cast<int64_t>(data.size()), 10, nginx.URL("file.bin"));
  // The offset equals the file's size, so not one byte of the range exists; the error must come
  // back and the part must stay incomplete.
  EXPECT_TRUE(down.Download(base::Context::Background(), target, p, nullptr));
  EXPECT_FALSE(p->Completed);
}

}  // namespace
}  // namespace datatransfer::singlefiletransfer::zel::parttransfer
