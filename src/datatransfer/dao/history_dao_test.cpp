/*
 * Tests the history store against a real database file in a temporary folder. The fixture opens
 * the store and inserts entries through it, while Sqlite works on the same file directly, to fill
 * it in bulk or to check what is stored without relying on the store's own queries. The tests
 * cover id assignment, the trim at opening, listing with its filters, and clearing by time range.
 * Cases that need an empty history remove the user folder before opening.
 */
#include "datatransfer/dao/history_dao.h"

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "base/log/log.h"
#include "datatransfer/dao/dao_test_support.h"
#include "support/assertions.h"

namespace datatransfer::dao {
namespace {

using model::HistoryEntry;
using model::Time;
using testing::Sqlite;

const base::Context ctx;

// The times differ in their seconds alone, so range and order checks turn on that one number.
Time At(int64_t seconds) { return Time{{seconds, 0}, 8 * 3600}; }

class HistoryDaoTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The store is opened on the folder "user" and keeps its table in the file "history" inside
    // it.
    file_ = Path("user/history");
  }
  std::unique_ptr<HistoryDao> Open() {
    // The trim logs on the default logger, not the one passed in, so the memory log must be the
    // default while the store opens. Afterwards a new stdout logger takes its place.
    base::log::SetDefaultLogger(log_.logger);
    auto dao = NewHistoryDao(Path("user"), log_.logger);
    base::log::SetDefaultLogger(base::log::NewStdoutLogger());
    EXPECT_OK(dao);
    return dao ? std::move(*dao) : nullptr;
  }
  // Returns the stored entry with its ID, or the entry as built when the insert fails.
  HistoryEntry Insert(HistoryDao& dao, const std::string& name, int64_t end, int64_t size = 0) {
    HistoryEntry h;
    h.FileName = name;
    h.EndTime = At(end);
    h.FileSize = size;
    h.State = 4;
    auto got = dao.InsertHistory(ctx, h);
    EXPECT_TRUE(got);
    return got ? *got : h;
  }
  std::vector<std::string> Names(HistoryDao& dao, const ListHistoryOption& o) {
    std::vector<std::string> out;
    auto got = dao.ListHistory(ctx, o);
    EXPECT_OK(got);
    if (got) {
      for (const auto& h : *got) out.push_back(h.FileName);
    }
    return out;
  }
  // Fills the table by hand with ids first..last.
  void Fill(int64_t first, int64_t last) {
    // The recursive query counts from first to last: 1 and 3 give ids 1, 2, 3 named f1, f2, f3.
    // The rows share one end time, as the trim looks only at ids.
    Sqlite(file_, "WITH RECURSIVE c(x) AS (SELECT " + std::to_string(first) +
                      " UNION ALL SELECT x+1 FROM c WHERE x<" + std::to_string(last) +
                      ") INSERT INTO history (id, file_name, end_time) SELECT x, 'f'||x, "
                      "'2022-08-31 09:30:00+08:00' FROM c;");
  }
  std::string file_;
};

TEST_F(HistoryDaoTest, InsertGivesConsecutiveIDsAndStartsAgainWhenCleared) {
  auto dao = Open();
  EXPECT_EQ(Insert(*dao, "a", 1).ID, 1u);
  EXPECT_EQ(Insert(*dao, "b", 2).ID, 2u);
  ASSERT_FALSE(dao->DeleteHistory(ctx, 1));
  ASSERT_FALSE(dao->DeleteHistory(ctx, 99));
  // With id 1 deleted the largest is still 2, so the next is 3; the gap is not filled.
  EXPECT_EQ(Insert(*dao, "c", 3).ID, 3u);
  ASSERT_FALSE(dao->ClearHistory(ctx, "dom", "user", ClearOption{}));
  EXPECT_EQ(Sqlite(file_, "SELECT count(*) FROM history;"), "0");
  // Ids are not remembered across an emptied table.
  EXPECT_EQ(Insert(*dao, "d", 4).ID, 1u);
}

TEST_F(HistoryDaoTest, TrimAtOpenAroundItsBounds) {
  struct Case {
    std::string name;
    int64_t first, last;
    int64_t deleted;        // -1: no trim record
    std::string remaining;  // min|max|count
  };
  // In the last case the largest id is 150,000, so ids up to 140,000 go: 100,001 to 140,000 is
  // 40,000 rows. It shows that the cut follows the largest id, not a fixed number.
  const Case cases[] = {
      {"49,999 rows are left alone", 1, 49'999, -1, "1|49999|49999"},
      {"50,000 rows keep the last 10,000 ids", 1, 50'000, 40'000, "40001|50000|10000"},
      {"ids far from 1", 100'001, 150'000, 40'000, "140001|150000|10000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Path("user"));
    { auto dao = Open(); }  // makes the file
    // The rows go in between two openings, because the count is taken only when the store opens.
    Fill(c.first, c.last);
    // A fresh log drops the records of earlier cases, so exactly one trim record can be expected
    // below.
    log_ = testing::MemoryLog{};
    auto dao = Open();
    EXPECT_EQ(Sqlite(file_, "SELECT min(id)||'|'||max(id)||'|'||count(*) FROM history;"),
              c.remaining);
    const auto trims = log_.Matching("Deleted history Count");
    if (c.deleted < 0) {
      EXPECT_TRUE(trims.empty());
    } else {
      ASSERT_EQ(trims.size(), 1u);
      EXPECT_NE(trims[0].find("\"DeleteRows\":" + std::to_string(c.deleted)), std::string::npos)
          << trims[0];
    }
    // The trim removes the low ids and keeps the largest, so numbering carries on from it.
    EXPECT_EQ(Insert(*dao, "next", 1).ID, static_cast<uint32_t>(c.last + 1));
  }
}

TEST_F(HistoryDaoTest, ListFiltersOrdersAndPages) {
  auto dao = Open();
  // The sizes 3, 1, 2 give an order unlike that of ids and end times, so sorting by size cannot
  // pass by accident.
  Insert(*dao, "old", 100, 3);
  Insert(*dao, "mid", 200, 1);
  Insert(*dao, "new", 300, 2);
  struct Case {
    std::string name;
    ListHistoryOption option;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  auto with = [](auto f) {
    ListHistoryOption o;
    f(o);
    return o;
  };
  cases.push_back({"newest first",
                   with([](auto& o) { o.SetOrderBy("end_time desc"); }),
                   {"new", "mid", "old"}});
  cases.push_back(
      {"by size", with([](auto& o) { o.SetOrderBy("file_size"); }), {"mid", "new", "old"}});
  cases.push_back(
      {"default id desc", with([](auto& o) { o.SetOrderBy("id desc"); }), {"new", "mid", "old"}});
  cases.push_back({"from includes its bound",
                   with([](auto& o) {
                     o.FromTime = At(200);
                     o.SetOrderBy("id");
                   }),
                   {"mid", "new"}});
  cases.push_back({"to excludes its bound",
                   with([](auto& o) {
                     o.FromTime = At(200);
                     o.ToTime = At(300);
                   }),
                   {"mid"}});
  // The range from 200 up to but excluding 200 holds nothing, not even the entry at 200.
  cases.push_back({"equal bounds",
                   with([](auto& o) {
                     o.FromTime = At(200);
                     o.ToTime = At(200);
                   }),
                   {}});
  // Insert gives each entry state 4, so asking for 3 matches none.
  cases.push_back({"state", with([](auto& o) { o.State = 3; }), {}});
  cases.push_back({"page",
                   with([](auto& o) {
                     o.SetOrderBy("id");
                     o.Limit = 1;
                     o.Offset = 1;
                   }),
                   {"mid"}});
  // Limit stays 0, which sets no limit: skipping two of three rows leaves the last.
  cases.push_back({"offset alone",
                   with([](auto& o) {
                     o.SetOrderBy("id");
                     o.Offset = 2;
                   }),
                   {"new"}});
  for (const auto& c : cases) EXPECT_EQ(Names(*dao, c.option), c.want) << c.name;

  // Each differs from a known column with an optional single direction: a second column, a nulls
  // clause, a doubled space, an unknown name, a second statement, capitals.
  for (const char* bad : {"end_time desc, id", "end_time desc nulls last", "end_time  desc",
                          "completetime", "id desc; DELETE FROM history", "END_TIME"}) {
    ListHistoryOption o;
    o.SetOrderBy(bad);
    auto got = dao->ListHistory(ctx, o);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidOrderBy)) << bad;
  }
  // One record for each refused ordering; the valid listings above added none.
  EXPECT_EQ(log_.Matching("FailToListHistory").size(), 6u);
  // The three rows are still there, so the DELETE inside an ordering never ran.
  EXPECT_EQ(Sqlite(file_, "SELECT count(*) FROM history;"), "3");
}

TEST_F(HistoryDaoTest, ClearByTimeRange) {
  struct Case {
    std::string name;
    std::optional<int64_t> from, to;
    std::string kept;
  };
  // Entries end at 100, 200 and 300. For "both", 100 is included and 300 is not, so only "new" is
  // kept.
  const Case cases[] = {
      {"only to", std::nullopt, 200, "mid,new"},
      {"only from", 200, std::nullopt, "old"},
      {"both", 100, 300, "new"},
      {"neither", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(Path("user"));
    auto dao = Open();
    Insert(*dao, "old", 100);
    Insert(*dao, "mid", 200);
    Insert(*dao, "new", 300);
    ClearOption o;
    if (c.from) o.SetFromTime(At(*c.from));
    if (c.to) o.SetToTime(At(*c.to));
    ASSERT_FALSE(dao->ClearHistory(ctx, "dom", "user", o)) << c.name;
    // The inner query fixes the order in which names are joined. With no rows group_concat gives
    // NULL, which coalesce turns into the empty text.
    EXPECT_EQ(Sqlite(file_,
                     "SELECT coalesce(group_concat(file_name, ','), '') FROM (SELECT * FROM "
                     "history ORDER BY id);"),
              c.kept)
        << c.name;
  }
}

}  // namespace
}  // namespace datatransfer::dao
