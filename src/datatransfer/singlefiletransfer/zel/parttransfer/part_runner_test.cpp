#include "datatransfer/singlefiletransfer/zel/parttransfer/part_runner.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace datatransfer::singlefiletransfer::zel::parttransfer {
namespace {

model::PartPtr part(int64_t number) {
  auto p = std::make_shared<model::TransferPart>();
  p->PartNumber = number;
  return p;
}

std::vector<int64_t> numbers(const model::PartList& parts) {
  std::vector<int64_t> out;
  for (const model::PartPtr& p : parts) out.push_back(p->PartNumber);
  return out;
}

// One worker takes the parts in the order they were queued, so the order in which they come
// back is the queue's.
TEST(PartRunner, EachDirectionEndsARunByItsOwnRule) {
  struct Case {
    const char* name;
    Direction direction;
    bool stoppedFirst;          // the run's context has ended before the parts are queued
    std::set<int64_t> wantRan;  // checked where the rule makes it certain
    bool ranIsCertain;
    int64_t wantFailed;  // the part whose error the run gives; 0 for none
    bool wantStopped;
    std::vector<int64_t> wantStored;  // checked where certain
  };
  // Parts 3, 1, 2 are queued in that order; 3 and 1 fail.
  const Case cases[] = {
      {"upload sends every part; the lowest-numbered failure counts",
       Direction::Upload,
       false,
       {1, 2, 3},
       true,
       1,
       false,
       {2}},
      {"upload ignores a stop", Direction::Upload, true, {1, 2, 3}, true, 1, false, {2}},
      {"download ends at the first failure back",
       Direction::Download,
       false,
       {},
       false,
       3,
       false,
       {}},
      {"download takes no part after a stop", Direction::Download, true, {}, true, 0, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context());
    if (c.stoppedFirst) cancel();
    model::TransferTask task;
    std::mutex mu;
    std::set<int64_t> ran;
    const std::map<int64_t, base::Error> failing = {{3, base::NewError("three")},
                                                    {1, base::NewError("one")}};
    {
      PartRunner runner(
          task, ctx, AbortRuleOf(c.direction), 1, 3, 3,
          [&](size_t, const model::PartPtr& p) -> base::Error {
            std::lock_guard lock(mu);
            ran.insert(p->PartNumber);
            auto it = failing.find(p->PartNumber);
            return it == failing.end() ? base::Error() : it->second;
          },
          [](size_t, const std::exception*) { return base::NewError("fault"); });
      for (int64_t n : {3, 1, 2}) ASSERT_TRUE(runner.TryPut(part(n)));
      const PartRunner::Outcome out = runner.Finish();
      if (c.wantFailed == 0) {
        EXPECT_FALSE(out.failed) << out.failed.Text();
      } else {
        EXPECT_TRUE(base::Is(out.failed, failing.at(c.wantFailed))) << out.failed.Text();
      }
      EXPECT_EQ(out.stopped, c.wantStopped);
      EXPECT_FALSE(runner.Finish().failed);  // a second Finish does nothing
    }
    if (c.ranIsCertain) {
      EXPECT_EQ(ran, c.wantRan);
      EXPECT_EQ(numbers(task.CompletedPartList), c.wantStored);
    }
    // Whatever the rule, only parts that ran and succeeded are stored, in part-number order,
    // marked Completed.
    int64_t last = 0;
    for (const model::PartPtr& p : task.CompletedPartList) {
      EXPECT_TRUE(ran.contains(p->PartNumber) && !failing.contains(p->PartNumber)) << p->PartNumber;
      EXPECT_TRUE(p->Completed);
      EXPECT_GT(p->PartNumber, last);
      last = p->PartNumber;
    }
  }
}

TEST(PartRunner, AFaultOfAWorkerBecomesThePartsErrorInBothDirections) {
  for (Direction d : {Direction::Upload, Direction::Download}) {
    SCOPED_TRACE(static_cast<int>(d));
    model::TransferTask task;
    std::vector<std::string> faults;  // the worker's thread alone, read after the join
    const model::PartPtr threw = part(1), threwOther = part(2), fine = part(3);
    {
      PartRunner runner(
          task, base::Context(), AbortRuleOf(d), 1, 3, 3,
          [&](size_t, const model::PartPtr& p) -> base::Error {
            if (p->PartNumber == 1) throw std::runtime_error("bad part");
            if (p->PartNumber == 2) throw 7;
            return {};
          },
          [&](size_t worker, const std::exception* fault) {
            EXPECT_EQ(worker, 0u);
            faults.push_back(fault ? fault->what() : "(none)");
            return base::NewError("fault");
          });
      // Upload goes on past the faults; download ends at the first.
      for (const model::PartPtr& p : {threw, threwOther, fine}) ASSERT_TRUE(runner.TryPut(p));
      EXPECT_EQ(runner.Finish().failed.Text(), "fault");
    }
    ASSERT_FALSE(faults.empty());
    EXPECT_EQ(faults.front(), "bad part");
    EXPECT_EQ(threw->Error.Text(), "fault");
    if (d == Direction::Upload) {
      EXPECT_EQ(faults, (std::vector<std::string>{"bad part", "(none)"}));
      EXPECT_EQ(threwOther->Error.Text(), "fault");
      EXPECT_EQ(numbers(task.CompletedPartList), std::vector<int64_t>{3});
    }
  }
}

}  // namespace
}  // namespace datatransfer::singlefiletransfer::zel::parttransfer
