// Builds shell-link files for tests: a header, a target ID list and link information that
// records a local base path.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace platform::lnk::testing {

inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A shell link with a target ID list, and link information holding `path` as its local base
// path (ANSI, or UTF-16 when `unicode`).
inline std::vector<uint8_t> makeLink(const std::string& path, bool unicode = false) {
  std::vector<uint8_t> b(0x4C, 0);
  put32(b, 0, 0x4C);
  const uint8_t clsid[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  std::copy(std::begin(clsid), std::end(clsid), b.begin() + 4);
  put32(b, 20, 0x3);  // HasLinkTargetIDList | HasLinkInfo
  // An ID list of 4 bytes: one empty item and the terminator.
  b.insert(b.end(), {0x04, 0x00, 0x00, 0x00, 0x00, 0x00});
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
  b.insert(b.end(), 4, 0);  // terminal block
  return b;
}

}  // namespace platform::lnk::testing
