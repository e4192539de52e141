#include "datatransfer/singlefiletransfer/hash/crc64.h"

#include <isa-l/crc64.h>

#include <charconv>

namespace datatransfer::singlefiletransfer::hash {

namespace {

// The reflected ECMA-182 polynomial.
constexpr uint64_t kPoly = 0xC96C5795D7870F42ull;

// The GF(2) matrix method of zlib's crc32_combine, widened to 64 bits: a matrix is 64 columns
// of 64 bits, column i being the image of bit i.
uint64_t gf2MatrixTimes(const uint64_t* mat, uint64_t vec) {
  uint64_t sum = 0;
  for (; vec != 0; vec >>= 1, ++mat) {
    if (vec & 1) sum ^= *mat;
  }
  return sum;
}

void gf2MatrixSquare(uint64_t* square, const uint64_t* mat) {
  for (int n = 0; n < 64; n++) square[n] = gf2MatrixTimes(mat, mat[n]);
}

}  // namespace

uint64_t CRC64(uint64_t crc, const void* data, size_t len) {
  if (len == 0) return crc;
  return crc64_ecma_refl(crc, static_cast<const unsigned char*>(data), len);
}

uint64_t CRC64Combine(uint64_t crc1, uint64_t crc2, uint64_t len2) {
  if (len2 == 0) return crc1;
  uint64_t even[64];  // operator for an even power of two zero bits
  uint64_t odd[64];   // operator for an odd power of two zero bits

  // The operator for one zero bit.
  odd[0] = kPoly;
  uint64_t row = 1;
  for (int n = 1; n < 64; n++) {
    odd[n] = row;
    row <<= 1;
  }
  gf2MatrixSquare(even, odd);  // two zero bits
  gf2MatrixSquare(odd, even);  // four zero bits

  // Apply len2 zero bytes to crc1; the first squaring below gives the operator for one byte.
  do {
    gf2MatrixSquare(even, odd);
    if (len2 & 1) crc1 = gf2MatrixTimes(even, crc1);
    len2 >>= 1;
    if (len2 == 0) break;
    gf2MatrixSquare(odd, even);
    if (len2 & 1) crc1 = gf2MatrixTimes(odd, crc1);
    len2 >>= 1;
  } while (len2 != 0);
  return crc1 ^ crc2;
}

std::string CRC64Text(uint64_t crc) { return std::to_string(crc); }

uint64_t ParseCRC64(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return v;
}

}  // namespace datatransfer::singlefiletransfer::hash
