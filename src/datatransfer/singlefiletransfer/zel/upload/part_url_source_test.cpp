/*
 * Tests the shared refresh and expiry rules of partUrlSource against a fake form whose check and
 * ask answer from public fields. A test fills reply or refusal, calls the public methods, then
 * compares the part numbers recorded by ask and the URLs and expiry times written into the parts.
 * Expiry times and expected values are both built from one fake clock, so the results do not
 * depend on the wall clock.
 */
#include "datatransfer/singlefiletransfer/zel/upload/part_url_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/time/time.h"

namespace datatransfer::singlefiletransfer::zel::upload {
namespace {

using namespace std::chrono_literals;

// The refresh and expiry rules over a service that answers as it is told.
class scriptedUrls final : public partUrlSource {
 public:
  // A null service is enough because neither override below touches zel_. The clock is held by
  // reference, so it must outlive this object.
  explicit scriptedUrls(const base::Clock& clock) : partUrlSource(nullptr, clock) {}

  // Returned whole whatever number of parts is asked for, so a test can make it shorter or longer
  // than the request.
  grants reply;
  base::Error refusal;
  mutable std::vector<int64_t> asked;  // the part numbers of the last call
  mutable int calls = 0;

 private:
  base::Error check(const model::TransferTask&) const override { return refusal; }
  base::Result<grants> ask(const base::Context&, const model::TransferTask&,
                           const model::PartList& parts, bool) const override {
    ++calls;
    asked.clear();
    for (const model::PartPtr& p : parts) asked.push_back(p->PartNumber);
    return reply;
  }
};

model::Time at(const base::Clock& clock, std::chrono::seconds later) {
  return model::Time::Local(base::FromSysTime(clock.Now() + later));
}

// Puts the expiry into the query as whole seconds since the epoch: an absolute time, not a
// lifetime.
std::string expiringUrl(const base::Clock& clock, std::chrono::seconds later, int n) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>((clock.Now() + later).time_since_epoch());
  return "https://storage.example.com/p" + std::to_string(n) +
         "?x-ymt-expires=" + std::to_string(secs.count());
}

TEST(PartUrlSource, ExpiryFollowsTheInjectedClock) {
  base::FakeClock clock;
  scriptedUrls urls(clock);
  struct Case {
    const char* url;
    std::chrono::seconds expiresIn;
    bool want;
  };
  // The margin is ten seconds and strict: 10s left still counts as usable, 9s does not. The empty
  // URL is paired with a full hour to show that a missing URL alone is enough.
  const Case cases[] = {
      {"", 3600s, true},  // no URL yet
      {"https://storage.example.com/p", 3600s, false},
      {"https://storage.example.com/p", 11s, false},
      {"https://storage.example.com/p", 10s, false},  // at the margin's edge
      {"https://storage.example.com/p", 9s, true},    // within the margin
      {"https://storage.example.com/p", -1s, true},
  };
  for (const Case& c : cases) {
    model::TransferPart part;
    part.Url = c.url;
    part.UrlExpireTime = at(clock, c.expiresIn);
    EXPECT_EQ(urls.IsExpired(part), c.want) << c.url << " " << c.expiresIn.count();
  }
  model::TransferPart part;
  part.Url = "https://storage.example.com/p";
  part.UrlExpireTime = at(clock, 60s);
  EXPECT_FALSE(urls.IsExpired(part));
  // 60s less 51s leaves 9s, inside the margin. The part itself is unchanged; only the clock moved.
  clock.Advance(51s);
  EXPECT_TRUE(urls.IsExpired(part));
}

TEST(PartUrlSource, RefreshAsksForItsSliceAndGivesEveryPartTheFirstExpiry) {
  base::FakeClock clock;
  using grant = partUrlSource::grant;
  struct Case {
    const char* name;
    size_t parts;  // to-do parts, numbered from 1
    size_t index;
    size_t most;
    bool onePart;    // RefreshPart of the part at `index`
    size_t replied;  // entries in the reply; entry 1 (0-based) left empty when above 2
    bool useInternal;
    int64_t askedFrom;  // the first part number asked for
    size_t askedCount;  // how many, in order; 0: no call
  };
  // The first row asks for parts 3, 4 and 5; entry 1 of its reply is empty, so part 4 keeps its
  // old URL while 3 and 5 change. In the row with the longer reply only part 4 is asked for, and
  // entries 1 and 2 have no part to go to.
  const Case cases[] = {
      {"from the index on", 5, 2, kMaxPartsPerUrlRequest, false, 3, false, 3, 3},
      {"at most `most`", 5, 1, 2, false, 2, false, 2, 2},
      {"never more than the limit", 150, 0, 500, false, 3, false, 1, kMaxPartsPerUrlRequest},
      {"a reply longer than the slice", 5, 3, 1, false, 3, true, 4, 1},
      {"past the end: no call", 3, 3, kMaxPartsPerUrlRequest, false, 0, false, 0, 0},
      {"an empty reply changes nothing", 3, 0, kMaxPartsPerUrlRequest, false, 0, false, 1, 3},
      {"one part", 4, 2, 1, true, 1, true, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedUrls urls(clock);
    model::TransferTask task;
    task.UseInternalUrl = c.useInternal;
    // One second differs from the 300s in the reply, so an untouched part can be told from a
    // refreshed one.
    const model::Time before = at(clock, 1s);
    for (size_t i = 0; i < c.parts; ++i) {
      auto p = std::make_shared<model::TransferPart>();
      p->PartNumber = static_cast<int64_t>(i + 1);
      p->Url = "old";
      p->UrlExpireTime = before;
      task.ToDoPartList.push_back(p);
    }
    for (size_t j = 0; j < c.replied; ++j) {
      if (j == 1 && c.replied > 2) {
        urls.reply.emplace_back();
        continue;
      }
      // Only the first entry's URL says when it expires.
      const int n = static_cast<int>(j);
      urls.reply.push_back(grant{j == 0 ? expiringUrl(clock, 300s, n)
                                        : "https://storage.example.com/p" + std::to_string(n),
                                 "https://internal.example.com/p" + std::to_string(n)});
    }
    const base::Error err =
        c.onePart ? urls.RefreshPart(base::Context(), task, task.ToDoPartList[c.index])
                  : urls.Refresh(base::Context(), task, c.index, c.most);
    ASSERT_FALSE(err) << err.Text();
    std::vector<int64_t> wantAsked;
    for (size_t k = 0; k < c.askedCount; ++k) {
      wantAsked.push_back(c.askedFrom + static_cast<int64_t>(k));
    }
    EXPECT_EQ(urls.calls, c.askedCount == 0 ? 0 : 1);
    EXPECT_EQ(urls.asked, wantAsked);
    // Entry j of the reply belongs to the j-th part asked for; the rest stay as they were.
    const size_t first = c.askedCount == 0 ? 0 : static_cast<size_t>(c.askedFrom - 1);
    for (size_t i = 0; i < c.parts; ++i) {
      const model::TransferPart& p = *task.ToDoPartList[i];
      // The test i >= first comes before the subtractions, which are unsigned and would wrap for
      // parts ahead of the slice.
      const bool given = c.askedCount > 0 && i >= first &&
                         i - first < std::min(c.askedCount, c.replied) &&
                         !(i - first == 1 && c.replied > 2);
      if (!given) {
        EXPECT_EQ(p.Url, "old") << i;
        EXPECT_EQ(p.UrlExpireTime.instant.seconds, before.instant.seconds) << i;
        continue;
      }
      const grant& g = *urls.reply[i - first];
      // The fake's ask hands over both URLs, so the choice by UseInternalUrl is made in the shared
      // code; InternalUrl is stored either way.
      EXPECT_EQ(p.Url, c.useInternal ? g.internalUrl : g.url) << i;
      EXPECT_EQ(p.InternalUrl, g.internalUrl) << i;
      // Later entries carry no expiry in their URLs, so 300s on their parts can only come from the
      // first entry.
      EXPECT_EQ(p.UrlExpireTime.instant.seconds, at(clock, 300s).instant.seconds) << i;
    }
  }
}

TEST(PartUrlSource, ARefusedRefreshMakesNoCallAndAFirstEntryWithoutExpiryGivesTenMinutes) {
  base::FakeClock clock;
  scriptedUrls urls(clock);
  model::TransferTask task;
  auto p = std::make_shared<model::TransferPart>();
  p->PartNumber = 1;
  task.ToDoPartList.push_back(p);
  urls.refusal = base::NewError("UploadIDIsEmpty");
  EXPECT_EQ(urls.Refresh(base::Context(), task, 0).Text(), "UploadIDIsEmpty");
  EXPECT_EQ(urls.calls, 0);
  // The single-part form is not refused.
  urls.reply.push_back(partUrlSource::grant{"https://storage.example.com/p", ""});
  ASSERT_FALSE(urls.RefreshPart(base::Context(), task, p));
  EXPECT_EQ(p->UrlExpireTime.instant.seconds, at(clock, 600s).instant.seconds);
}

}  // namespace
}  // namespace datatransfer::singlefiletransfer::zel::upload
