// Small helpers shared by the tests of the transfer core (the rest comes from tests/support).
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include "datatransfer/model/transfer_part.h"

namespace datatransfer::singlefiletransfer::testing_support {

// Part `number` of `size` bytes at `offset` of its file, moved to or from `url`.
inline model::PartPtr MakePart(int64_t number, int64_t offset, int64_t size, std::string url) {
  auto p = std::make_shared<model::TransferPart>();
  p->PartNumber = number;
  p->Offset = offset;
  p->Size = size;
  p->Url = std::move(url);
  return p;
}

inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Waits until `pred` holds, checking every millisecond; false after 20 seconds.
template <typename Pred>
bool Eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace datatransfer::singlefiletransfer::testing_support
