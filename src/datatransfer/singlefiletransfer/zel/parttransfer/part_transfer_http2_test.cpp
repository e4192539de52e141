// Parts over HTTP/2: a pool built with Http2Enable fetches ranges of a file that nginx serves
// and sends parts that nginx passes on to the fake object storage, nginx offering HTTP/2 by
// ALPN on its TLS listener. nginx's own log of each request's protocol shows what was spoken.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "datatransfer/singlefiletransfer/test_support.h"
#include "datatransfer/singlefiletransfer/zel/parttransfer/part_transfer.h"
#include "fakes/object_storage/fake_object_storage.h"
#include "support/files.h"
#include "support/nginx.h"
#include "support/scoped.h"
#include "support/test_ca.h"

namespace datatransfer::singlefiletransfer::zel::parttransfer {
namespace {

namespace fs = std::filesystem;

constexpr auto makePart = testing_support::MakePart;

// Presign takes the expiry as an absolute time in Unix seconds, so the hour is added to the
// current time.
int64_t inAnHour() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         3600;
}

// Both cases run the same transfers against an nginx that offers HTTP/2 each time. Only the pool's
// Http2Enable differs, so the protocol in nginx's log follows from the pool's setting and not from
// what the server can do.
TEST(PartsOverHttp2, DownloadsAndUploadsSpeakWhatThePoolAsksFor) {
  if (!testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx-light is not installed";
  const auto& pki = testsupport::TestPki();
  if (!pki.ok) GTEST_SKIP() << "the openssl command could not make test certificates";
  // OpenSSL takes its default CA file from this variable. It stays set for both cases, so that
  // nginx's test certificate verifies.
  testsupport::ScopedEnv trust("SSL_CERT_FILE", pki.ca_file.string());

  struct Case {
    bool http2Enable;
    std::string protocol;  // as nginx logs it
  } cases[] = {{true, "HTTP/2.0"}, {false, "HTTP/1.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    testsupport::TempDir tmp;
    fakes::object_storage::FakeObjectStorage storage;
    // The 7 bytes beyond 6 MiB make the last range a short one: offsets 0 to 6'291'456 give seven
    // parts, the seventh of 7 bytes.
    const int64_t size = 6 * 1'048'576 + 7;
    const std::string data = testing_support::RandomBytes(size, 29);
    tmp.Write("www/file.bin", data);
    testsupport::Nginx nginx(tmp.path(), {.root = tmp.path() / "www",
                                          .tls = true,
                                          .http2 = true,
                                          .proxyPort = storage.port(),
                                          .proxyPrefix = "/bucket/"});
    ASSERT_TRUE(nginx.Ready());

    connpool::ConnConfig config = connpool::DefaultConnConfig();
    config.Http2Enable = c.http2Enable;
    auto conn = connpool::NewHttpConn(config);
    ASSERT_TRUE(conn) << conn.error().Text();

    // Downloads: 1 MiB ranges fetched by three threads into one file.
    const std::string target = tmp.Write("target.bin", "");
    // A download opens an existing file and writes at its part's offset, so the target gets its
    // full length before any thread starts.
    fs::resize_file(target, size);
    std::vector<model::PartPtr> parts;
    for (int64_t off = 0, n = 1; off < size; off += 1'048'576, n++) {
      parts.push_back(
          makePart(n, off, std::min<int64_t>(1'048'576, size - off), nginx.URL("file.bin")));
    }
    FilePartDownloader down(*conn);
    // Each fetch of the counter hands one index to one thread, and a thread writes only the error
    // slot of its own index, so no lock is needed. With seven parts and three threads the counter
    // ends at 10, as each thread draws one index past the end before it stops.
    std::atomic<size_t> next{0};
    std::vector<base::Error> errors(parts.size());
    {
      // The threads join when this vector leaves its block, so the errors and the file are
      // complete before they are checked below.
      std::vector<std::jthread> workers;
      for (int t = 0; t < 3; t++) {
        workers.emplace_back([&] {
          for (size_t i; (i = next++) < parts.size();) {
            errors[i] = down.Download(base::Context::Background(), target, parts[i], nullptr);
          }
        });
      }
    }
    for (const auto& err : errors) ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(testsupport::ReadFile(target) == data) << "the downloaded file differs";

    // Uploads: two parts of the file, to presigned URLs that nginx hands on to the storage.
    FilePartUploader up(*conn);
    const std::string file = (tmp.path() / "www" / "file.bin").string();
    const std::string storageOrigin = storage.endpoint();
    for (int64_t n : {1, 2}) {
      std::string url = storage.Presign("obj/part" + std::to_string(n), inAnHour());
      // Only the leading origin is exchanged; the path and the presigned query stay as the storage
      // made them.
      url.replace(0, storageOrigin.size(), nginx.Origin());
      // Part 1 covers bytes 0 to 2'999'999 and part 2 bytes 3'000'000 to 5'499'999, so the second
      // must be read from inside the file and stop before its end.
      const int64_t offset = (n - 1) * 3'000'000, length = n == 1 ? 3'000'000 : 2'500'000;
      auto p = makePart(n, offset, length, url);
      base::Error err =
          up.Upload(base::Context::Background(), file, p, nullptr, {ContentLength(length)});
      ASSERT_FALSE(err) << err.Text();
      const std::string sent = data.substr(offset, length);
      EXPECT_EQ(storage.Object("obj/part" + std::to_string(n)), sent);
      // The part's Crc64 is the value the storage replied with, so this also shows that the
      // reply's header came back through nginx.
      EXPECT_EQ(p->Crc64, hash::CRC64Text(hash::CRC64(sent)));
      EXPECT_FALSE(p->Etag.empty());
      EXPECT_TRUE(p->Completed);
    }

    // One request is expected for each part: seven GETs and two PUTs make nine. The count is
    // checked too, since the loop over the protocols would pass on an empty log.
    const auto protocols = nginx.Protocols(parts.size() + 2);
    EXPECT_EQ(protocols.size(), parts.size() + 2);
    for (const auto& p : protocols) EXPECT_EQ(p, c.protocol);
  }
}

}  // namespace
}  // namespace datatransfer::singlefiletransfer::zel::parttransfer
