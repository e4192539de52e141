/*
 * Extracts the local base path from the bytes of a shell link. The file is first read into memory
 * up to a size limit, then parsed front to back: the fixed header, an optional ID list that is
 * skipped, and the link information. Lookups of numbers and strings go through a bounds-checked
 * reader that returns nothing when the data ends too early, which the parser turns into an error.
 * The parser keeps a running offset that must stay within the file, because later size checks
 * subtract it from the file size.
 */
#include "platform/lnk/lnk.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/fs/fs.h"

namespace platform::lnk {
namespace {

// The fixed header: size 0x4C and the class identifier 00021401-0000-0000-C000-000000000046.
constexpr uint32_t kHeaderSize = 0x4C;
// The first three groups of the identifier are stored little-endian, so 00021401 becomes 01 14 02
// 00, while the last eight bytes stand in written order.
constexpr std::array<uint8_t, 16> kLinkCLSID = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint32_t kHasLinkTargetIDList = 1u << 0;
constexpr uint32_t kHasLinkInfo = 1u << 1;
// Tested against the flags inside the link information, not the header's flags, so sharing a value
// with kHasLinkTargetIDList is no conflict.
constexpr uint32_t kVolumeIDAndLocalBasePath = 1u << 0;
constexpr uint32_t kLinkInfoHeaderWithUnicode = 0x24;

// A bounds-checked little-endian reader over one byte range.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  std::optional<uint32_t> U32(size_t at) const {
    // The first test keeps the unsigned subtraction from wrapping. Writing it as at + 4 > size
    // could itself overflow for a huge offset.
    if (at > data_.size() || data_.size() - at < 4) return std::nullopt;
    return uint32_t(data_[at]) | uint32_t(data_[at + 1]) << 8 | uint32_t(data_[at + 2]) << 16 |
           uint32_t(data_[at + 3]) << 24;
  }
  std::optional<uint16_t> U16(size_t at) const {
    if (at > data_.size() || data_.size() - at < 2) return std::nullopt;
    return uint16_t(data_[at] | data_[at + 1] << 8);
  }
  // The NUL-terminated byte string at `at`; none when no NUL comes before the end.
  std::optional<std::string> CString(size_t at) const {
    if (at >= data_.size()) return std::nullopt;
    for (size_t i = at; i < data_.size(); ++i) {
      if (data_[i] == 0) return std::string(reinterpret_cast<const char*>(&data_[at]), i - at);
    }
    return std::nullopt;
  }
  // The NUL-terminated UTF-16LE string at `at`, as UTF-8; none when cut short or malformed.
  std::optional<std::string> WString(size_t at) const {
    std::string out;
    for (size_t i = at;; i += 2) {
      auto unit = U16(i);
      if (!unit) return std::nullopt;
      if (*unit == 0) return out;
      uint32_t cp = *unit;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate must be followed by a low one. For example, D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        auto low = U16(i + 2);
        if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        i += 2;
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return std::nullopt;
      }
      appendUTF8(out, cp);
    }
  }
  size_t size() const { return data_.size(); }
  // The caller must have checked the range: subspan does no bounds check of its own.
  std::span<const uint8_t> Sub(size_t at, size_t n) const { return data_.subspan(at, n); }

 private:
  static void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      // The lead byte holds the top bits and each following byte six more: 0xE9 becomes C3 A9.
      out.push_back(char(0xC0 | cp >> 6));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | cp >> 12));
      out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | cp >> 18));
      out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }

  std::span<const uint8_t> data_;
};

}  // namespace

base::Result<std::string> ParseLocalBasePath(std::span<const uint8_t> data) {
  const Reader file(data);
  auto headerSize = file.U32(0);
  // The size test must come before memcmp, which reads bytes 4 to 19 directly. It also guarantees
  // that the flags at offset 20 exist.
  if (!headerSize || *headerSize != kHeaderSize || file.size() < kHeaderSize ||
      std::memcmp(data.data() + 4, kLinkCLSID.data(), kLinkCLSID.size()) != 0) {
    return base::Fail(ErrNotShellLink);
  }
  const uint32_t flags = *file.U32(20);
  size_t at = kHeaderSize;
  if (flags & kHasLinkTargetIDList) {
    auto idListSize = file.U16(at);
    // A successful U16 proves that two bytes remain after at, so the subtraction cannot wrap.
    if (!idListSize || file.size() - at - 2 < *idListSize) return base::Fail(ErrCorruptShellLink);
    // The stored size does not count its own two bytes: a size of 4 at offset 76 moves on to 82.
    at += 2 + size_t(*idListSize);
  }
  if (!(flags & kHasLinkInfo)) return base::Fail(ErrNoLocalBasePath);

  auto infoSize = file.U32(at);
  // 0x1C bytes hold the seven 32-bit fields of the smallest header. Since at is at most the file
  // size here, the subtraction cannot wrap.
  if (!infoSize || *infoSize < 0x1C || file.size() - at < *infoSize) {
    return base::Fail(ErrCorruptShellLink);
  }
  // Offsets inside the link information are relative to its start and must stay inside it.
  const Reader info(file.Sub(at, *infoSize));
  auto infoHeaderSize = info.U32(4);
  auto infoFlags = info.U32(8);
  auto baseOffset = info.U32(16);
  if (!infoHeaderSize || !infoFlags || !baseOffset || *infoHeaderSize < 0x1C ||
      *infoHeaderSize > *infoSize) {
    return base::Fail(ErrCorruptShellLink);
  }
  if (!(*infoFlags & kVolumeIDAndLocalBasePath)) return base::Fail(ErrNoLocalBasePath);
  // The Unicode offset at byte 28 lies just past a 0x1C-byte header, so a shorter header must not
  // be asked for it. An offset of zero falls through to the ANSI path.
  if (*infoHeaderSize >= kLinkInfoHeaderWithUnicode) {
    auto unicodeOffset = info.U32(28);
    if (!unicodeOffset) return base::Fail(ErrCorruptShellLink);
    if (*unicodeOffset != 0) {
      auto path = info.WString(*unicodeOffset);
      if (!path) return base::Fail(ErrCorruptShellLink);
      if (path->empty()) return base::Fail(ErrNoLocalBasePath);
      return *path;
    }
  }
  auto path = info.CString(*baseOffset);
  if (!path) return base::Fail(ErrCorruptShellLink);
  if (path->empty()) return base::Fail(ErrNoLocalBasePath);
  return *path;
}

base::Result<std::string> ReadLocalBasePath(int fd, const std::string& path) {
  std::vector<uint8_t> data;
  std::array<uint8_t, 8192> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before any data came, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return base::Fail(base::Errorf("lnk: cannot read {}: {}", path, std::strerror(errno)));
    }
    if (n == 0) break;
    data.insert(data.end(), buf.data(), buf.data() + n);
    // Checked after each block, so at most one buffer beyond the limit is held in memory. A file
    // of exactly the limit passes.
    if (data.size() > kMaxLinkFileSize) return base::Fail(ErrCorruptShellLink);
  }
  return ParseLocalBasePath(data);
}

base::Result<std::string> ReadLocalBasePath(const std::string& path) {
  auto fd = base::fs::OpenRegularFile(path);
  if (!fd) return base::Fail(fd.error());
  // Takes over the descriptor, so it is closed on each way out, after the parse result has been
  // made.
  const base::fs::Fd owned(*fd);
  return ReadLocalBasePath(owned.Get(), path);
}

}  // namespace platform::lnk
