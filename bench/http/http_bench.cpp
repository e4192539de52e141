// Reading reply bodies over loopback: the one-copy ReadFull against Read, and against the data
// path of old (Read into a buffer of the layer's, then a copy into the destination), for an
// undecoded body and for the same bytes sent gzip-encoded and decoded by the layer.
//
//   build/bench/bench/http/http_bench --benchmark_min_time=2
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "base/http/http.h"

// Requests and options are written with designated initializers, which GCC 12 still warns
// about for the members they leave out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr size_t kBodySize = 256 << 20;
constexpr size_t kDestination = 1 << 20;  // the caller's buffer: a part buffer's slice

// The body: 16 KiB of letters repeated, about 40:1 under gzip (as large JSON or logs).
std::string makeBody() {
  std::mt19937 rng(5);
  std::string text(16 * 1024, '\0');
  for (char& c : text) c = static_cast<char>('a' + rng() % 16);
  std::string body;
  body.reserve(kBodySize);
  while (body.size() < kBodySize) body += text;
  body.resize(kBodySize);
  return body;
}

std::string gzipOf(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Serves "/plain" and "/gzip" (gzip only when asked for) from memory, one request per
// connection.
class Server {
 public:
  Server() : plain_(makeBody()), gzip_(gzipOf(plain_)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
      std::abort();
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~Server() {
    acceptor_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept
    acceptor_.join();
    ::close(fd_);
  }
  std::string Url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  size_t EncodedSize() const { return gzip_.size(); }

 private:
  // One connection at a time: the benchmarks read one body at a time.
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      answer(c);
    }
  }
  void answer(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const bool gz = head.starts_with("GET /gzip") && head.find("gzip\r\n") != std::string::npos;
    const std::string& body = gz ? gzip_ : plain_;
    std::string reply =
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n" + (gz ? "Content-Encoding: gzip\r\n" : "") + "\r\n";
    bool ok = sendAll(c, reply.data(), reply.size()) && sendAll(c, body.data(), body.size());
    (void)ok;  // a reader that went away ends the answer either way
    ::close(c);
  }
  static bool sendAll(int c, const char* p, size_t n) {
    while (n > 0) {
      const ssize_t k = ::send(c, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  std::string plain_, gzip_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread acceptor_;
};

// Made, and each body sent once, before the first measurement.
Server& server() {
  static Server s;
  static const bool warm = [] {
    auto c = base::http::Client::New({});
    if (!c) std::abort();
    for (const char* path : {"/plain", "/gzip"}) {
      auto r = (*c)->Send(base::Context::Background(), {.url = s.Url(path)});
      if (!r || !(*r)->ReadAll(SIZE_MAX)) std::abort();
    }
    return true;
  }();
  (void)warm;
  return s;
}

enum class Way { ReadFull, Read, TwoCopies };

// One GET of the whole body per iteration, into a 1 MiB destination.
void readBody(benchmark::State& state, const char* path, Way way, int ioBuffer) {
  Server& srv = server();
  auto client = base::http::Client::New({.io_buffer_size = ioBuffer});
  if (!client) std::abort();
  std::string dest(kDestination, '\0');
  std::string staging(256 * 1024, '\0');  // the layer's own buffer of old
  for (auto _ : state) {
    auto r = (*client)->Send(base::Context::Background(), {.url = srv.Url(path)});
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    size_t total = 0;
    for (;;) {
      base::Result<size_t> n = 0;
      if (way == Way::ReadFull) {
        n = (*r)->ReadFull(dest.data(), dest.size());
      } else if (way == Way::Read) {
        n = (*r)->Read(dest.data(), dest.size());
      } else {
        n = (*r)->Read(staging.data(), staging.size());
        if (n && *n > 0) std::memcpy(dest.data(), staging.data(), *n);
      }
      if (!n) {
        state.SkipWithError(n.error().Text().c_str());
        return;
      }
      if (*n == 0) break;
      total += *n;
      benchmark::DoNotOptimize(dest.data());
    }
    if (total != kBodySize) {
      state.SkipWithError("short body");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBodySize);
  state.counters["encoded_MiB"] =
      (std::string(path) == "/gzip" ? srv.EncodedSize() : kBodySize) / double(1 << 20);
}

void BM_PlainReadFull(benchmark::State& s) { readBody(s, "/plain", Way::ReadFull, s.range(0)); }
void BM_PlainRead(benchmark::State& s) { readBody(s, "/plain", Way::Read, s.range(0)); }
void BM_PlainTwoCopies(benchmark::State& s) { readBody(s, "/plain", Way::TwoCopies, s.range(0)); }
void BM_GzipReadFull(benchmark::State& s) { readBody(s, "/gzip", Way::ReadFull, s.range(0)); }
void BM_GzipRead(benchmark::State& s) { readBody(s, "/gzip", Way::Read, s.range(0)); }

// The argument is io_buffer_size: libcurl's buffer (0: the default, 128 KiB).
BENCHMARK(BM_PlainReadFull)
    ->Arg(0)
    ->Arg(512 << 10)
    ->Arg(2 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlainRead)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTwoCopies)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GzipReadFull)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GzipRead)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
