/*
 * Checks that a transfer record's speed comes from its unfinished parts alone and is 0 while no
 * sampler is set.
 */
#include "datatransfer/singlefiletransfer/event/file_transfer_event.h"

#include <gtest/gtest.h>

namespace datatransfer::singlefiletransfer::event {
namespace {

// Only the parts still in progress count towards the speed.
TEST(FileTransferEventTest, SpeedOfThePartsInProgress) {
  FileTransferEvent e;
  EXPECT_EQ(e.GetSpeed(), 0);
  e.SpeedSampling = std::make_shared<util::SpeedSampling>(20, 0.05);
  auto running = std::make_shared<model::TransferPart>();
  running->Speed = 100;
  auto done = std::make_shared<model::TransferPart>();
  done->Speed = 900;
  done->Completed = true;
  e.ProgressingPartMap.Store(1, running);
  e.ProgressingPartMap.Store(2, done);
  int64_t speed = 0;
  // Only the running part's 100 enters each sum; if the completed part's 900 counted too, each
  // sample would be 1000.
  for (int i = 0; i < 10; ++i) speed = e.GetSpeed();
  EXPECT_EQ(speed, 100);
}

}  // namespace
}  // namespace datatransfer::singlefiletransfer::event
