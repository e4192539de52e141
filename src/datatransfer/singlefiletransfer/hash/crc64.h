// CRC-64 of the transfer engine: CRC-64/XZ (the ECMA-182 polynomial 0xC96C5795D7870F42 in
// reflected form, initial value and final XOR all ones), the check `xz --check=crc64` writes.
// Storage reports it per part in "X-Ymt-Hash-Crc64ecma"; part values are joined with
// CRC64Combine into the CRC-64 of the whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace datatransfer::singlefiletransfer::hash {

// Continues a CRC-64 over `len` more bytes: CRC64(0, data) is the CRC of `data`, and
// CRC64(CRC64(0, a), b) the CRC of a followed by b.
uint64_t CRC64(uint64_t crc, const void* data, size_t len);
inline uint64_t CRC64(std::string_view data) { return CRC64(0, data.data(), data.size()); }

// The CRC-64 of a block whose CRC is crc1 followed by a block of len2 bytes whose CRC is crc2.
uint64_t CRC64Combine(uint64_t crc1, uint64_t crc2, uint64_t len2);

// A running CRC-64 over the bytes fed to it.
class Crc64 {
 public:
  void Update(const void* data, size_t len) { crc_ = CRC64(crc_, data, len); }
  uint64_t Sum64() const { return crc_; }
  void Reset() { crc_ = 0; }

 private:
  uint64_t crc_ = 0;
};

// Unsigned decimal text, the form stored in part rows and sent by storage.
std::string CRC64Text(uint64_t crc);
// Reads unsigned decimal text; text that is not such a number (empty, signs, blanks, other
// characters, beyond 64 bits) gives 0, as the stored rows have always been read.
uint64_t ParseCRC64(std::string_view text);

}  // namespace datatransfer::singlefiletransfer::hash
