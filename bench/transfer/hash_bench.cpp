// Speed of the transfer engine's hashes over buffers in memory: the CRC-64 every part's bytes
// pass through and the SHA-1 pass of an upload. Compare with `openssl speed -bytes 1048576
// sha1` on the same machine.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "datatransfer/singlefiletransfer/hash/crc64.h"
#include "datatransfer/singlefiletransfer/hash/sha1.h"

namespace hash = datatransfer::singlefiletransfer::hash;

namespace {

const std::string& data() {
  static const std::string d = [] {
    std::mt19937_64 rng(1);
    std::string s(64 << 20, '\0');
    for (size_t i = 0; i + 8 <= s.size(); i += 8) {
      uint64_t v = rng();
      s.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
    }
    return s;
  }();
  return d;
}

// CRC-64 in pieces of the given size, as parts stream through the reader.
void BM_CRC64(benchmark::State& state) {
  const std::string& d = data();
  const size_t piece = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    uint64_t crc = 0;
    for (size_t off = 0; off < d.size(); off += piece) {
      crc = hash::CRC64(crc, d.data() + off, std::min(piece, d.size() - off));
    }
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_CRC64)->Arg(16 << 10)->Arg(512 << 10)->Arg(8 << 20);

// The SHA-1 pass of a parallel upload: the file hashed in 512 KiB reads, the state taken at
// every 8 MiB part boundary.
void BM_SHA1Pass(benchmark::State& state) {
  const std::string& d = data();
  const size_t piece = 512 << 10;
  const size_t partSize = 8 << 20;
  for (auto _ : state) {
    hash::Sha1 sha;
    for (size_t off = 0; off < d.size(); off += piece) {
      if (off % partSize == 0) benchmark::DoNotOptimize(sha.State());
      sha.Update(d.data() + off, std::min(piece, d.size() - off));
    }
    benchmark::DoNotOptimize(sha.Sum());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_SHA1Pass);

void BM_CRC64Combine(benchmark::State& state) {
  uint64_t crc = 1;
  for (auto _ : state) {
    crc = hash::CRC64Combine(crc, 0x1234, 8 << 20);
    benchmark::DoNotOptimize(crc);
  }
}
BENCHMARK(BM_CRC64Combine);

}  // namespace

BENCHMARK_MAIN();
