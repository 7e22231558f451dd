// What we write is what independent readers (GNU parted, util-linux partx) see,
// and a map labelled by parted reads as the Apple driver type with its entries.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>

#include "common/testing/script.h"
#include "tool/disks/partition_map.h"
#include "tool/disks/testing/map_fixture.h"

namespace mv_test {
namespace {

// One partition or free row in 512-byte sectors. Sorting uses the start only, while equality
// compares all three fields.
struct Row {
  uint32_t first, length;
  std::string type;  // empty where the reader does not say
  bool operator==(const Row&) const = default;
  bool operator<(const Row& o) const { return first < o.first; }
};
// Lets gtest print rows when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "[" << r.first << "+" << r.length << " " << r.type << "]";
}



// partx: every entry of the map with its type.
std::vector<Row> PartxRows(const std::string& image) {
  std::vector<Row> rows;
  // With -P, partx prints each entry as KEY="value" pairs, which the regex below picks apart.
  const auto out = common_testing::RunShell("partx -P -o START,SECTORS,TYPE '" + image + "'", false);
  EXPECT_TRUE(out.has_value());
  if (!out) return rows;
  const std::regex line(R"re(START="(\d+)" SECTORS="(\d+)" TYPE="([^"]*)")re");
  std::istringstream in(*out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) {
      rows.push_back({static_cast<uint32_t>(std::stoul(m[1])),
                      static_cast<uint32_t>(std::stoul(m[2])), m[3]});
    }
  }
  // Sorting by start makes the comparison ignore the reader's listing order.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// parted: numbered partitions and free space, in sectors; the type is "free" for
// free space and empty otherwise (parted does not print Apple types).
std::vector<Row> PartedRows(const std::string& image, std::string* table) {
  std::vector<Row> rows;
  // Machine-readable output of parted. "print free" adds free-space rows to the numbered
  // partitions.
  const auto out = common_testing::RunShell("parted -s -m '" + image + "' unit s print free", false);
  EXPECT_TRUE(out.has_value());
  if (!out) return rows;
  // Numbered row, in the form number:start:end:size:fs:name:flags. The length is taken from the
  // size field.
  const std::regex part(R"re(^(\d+):(\d+)s:(\d+)s:(\d+)s:[^:]*:[^:]*:[^;]*;)re");
  const std::regex space(R"re(^1:(\d+)s:(\d+)s:(\d+)s:free;)re");
  // Disk line; the captured group is the label type, which the tests expect to be "mac".
  const std::regex disk(R"re(^[^:]*:\d+s:[^:]*:\d+:\d+:([a-z]+):)re");
  std::istringstream in(*out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, space)) {
      rows.push_back({static_cast<uint32_t>(std::stoul(m[1])),
                      static_cast<uint32_t>(std::stoul(m[3])), "free"});
    } else if (std::regex_search(l, m, part)) {
      rows.push_back({static_cast<uint32_t>(std::stoul(m[2])),
                      static_cast<uint32_t>(std::stoul(m[4])), ""});
    } else if (std::regex_search(l, m, disk)) {
      *table = m[1];
    }
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

class InteropTest : public MapFixture {
 public:
  void SetUp() override {
    if (!common_testing::HaveTool("parted") || !common_testing::HaveTool("partx")) GTEST_SKIP() << "parted or partx is not installed";
  }

  // The map as the fixture reads it. In the parted style, types become "free" or empty, as parted
  // prints them.
  std::vector<Row> OurRows(bool partedStyle) {
    std::vector<Row> rows;
    for (const EntryView& e : Snapshot().entries) {
      if (!partedStyle) {
        rows.push_back({e.first, e.length, e.type});
      } else {
        rows.push_back({e.first, e.length, e.type == kTypeFree ? "free" : ""});
      }
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

TEST_F(InteropTest, ReadersSeeTheMapWeWrite) {
  Initialize();
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"fresh", [] {}},
      {"two volumes carved",
       [this] {
         ASSERT_EQ(CarveVolume(1, 5 * kMiB), 0);
         // The odd 1000 bytes are rounded down to whole blocks, so both readers must agree on the
         // truncated length.
         ASSERT_EQ(CarveVolume(2, 7 * kMiB + 1000), 0);
       }},
      {"one deleted", [this] { ASSERT_EQ(DeleteVolume(1), 0); }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    EXPECT_EQ(PartxRows(image()), OurRows(false));
    std::string table;
    EXPECT_EQ(PartedRows(image(), &table), OurRows(true));
    EXPECT_EQ(table, "mac");
  }
}

TEST_F(InteropTest, PartedLabelledDiskReadsAsAppleWithItsEntries) {
  // Labels the image with parted: a mac map with two hfs+ partitions, from 1 MiB to 20 MiB and
  // from 20 MiB to 40 MiB.
  ASSERT_TRUE(common_testing::RunShell("parted -s '" + image() +
                                           "' mklabel mac mkpart first hfs+ 1MiB 20MiB mkpart second hfs+ 20MiB 40MiB",
                                       false)
                  .has_value());
  TPartitionMap map(disk_.get(), &volumes_);
  ASSERT_EQ(map.Open(true), 0);
  ASSERT_EQ(map.Read(true), 0);
  EXPECT_EQ(map.ReturnDriverType(), kDriverTypeApple);
  EXPECT_EQ(map.ReturnDiskBlockSize(), 512u);
  EXPECT_EQ(OurRows(false), PartxRows(image()));
  EXPECT_EQ(map.ReturnNumberPartitions(), 2u);
  PartitionInfoRec info[2];
  map.FillInPartitionInfoArray(info, 2);
  EXPECT_STREQ(info[0].type, kTypeHFS);
  // 20 MiB − 1 MiB, since parted puts the first partition at 1 MiB.
  EXPECT_EQ(uint64_t{info[0].blockCount} * 512, 19 * kMiB);
  EXPECT_EQ(uint64_t{info[1].firstBlock} * 512, 20 * kMiB);
  // ReturnFreeBytes sums every free entry, so both the gap below the first partition and the tail
  // past 40 MiB count.
  EXPECT_EQ(map.ReturnFreeBytes(), 64 * kMiB - 40 * kMiB + 1 * kMiB - 64 * 512);
  // A map labelled by parted has no Mirovane volumes, so none are reported.
  EXPECT_TRUE(volumes_.added.empty());
}

}  // namespace
}  // namespace mv_test
