// The disk list: ordering, partition events, counters, hostile commands, and the
// single-disk commands (information, initialise, zero, blink, partitions, convert).

#include "tool/disks/disk_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/volume_state.h"
#include "tool/disks/testing/apple_raid_writer.h"
#include "tool/disks/testing/disk_fakes.h"
#include "tool/disks/testing/map_fixture.h"

namespace mv_test {
namespace {

// Size of most test disks: 64 MiB is 131072 blocks of 512 bytes, the unit the partition map
// layouts below count in.
constexpr uint64_t kDiskBytes = 64 * kMiB;

// Packs each word in host byte order, four bytes apiece, so {1, 2} gives eight bytes; the
// parameter records below are assembled from these pieces.
std::vector<uint8_t> Bytes(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out(words.size() * 4);
  size_t i = 0;
  for (uint32_t w : words) std::memcpy(out.data() + 4 * i++, &w, 4);
  return out;
}

// Writes the count word exactly as given, not refs.size(), then the raw bytes of each reference,
// so the hostile cases can claim more or fewer references than actually follow.
std::vector<uint8_t> RefsParams(uint32_t count, const std::vector<DriverObjectRef>& refs) {
  std::vector<uint8_t> out = Bytes({count});
  for (const DriverObjectRef& r : refs) {
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    out.insert(out.end(), p, p + sizeof(r));
  }
  return out;
}

// Adds two readers over the fixture: the listed disks' names in list order, and a disk's record as
// the list reply would carry it.
class DiskListTest : public DiskListFixture {
 protected:
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    // Walks by index through ReturnDiskAtIndex, so the names come out in the list's own order,
    // which the ordering test compares against.
    for (uint32_t i = 0; i < list_->ReturnDiskCount(); ++i) {
      names.push_back(list_->ReturnDiskAtIndex(i)->ReturnBSDName());
    }
    return names;
  }
  DiskRec Record(TDisk* disk) {
    // Zero-initialised, so any field the disk leaves unset reads as zero rather than as stack
    // garbage.
    DiskRec rec{};
    disk->FillInDiskRec(&rec);
    return rec;
  }
};

TEST_F(DiskListTest, DisksAreListedInBusOrderWhateverTheOrderTheyAppear) {
  AppearDisk(4, kDiskBytes, {kBusTypeATA, 1, 0, 0});
  AppearDisk(5, kDiskBytes, {kBusTypeSCSI, 0, 3, 1});
  AppearDisk(6, kDiskBytes, {kBusTypeATA, 0, 1, 0});
  AppearDisk(7, kDiskBytes, {kBusTypeATA, 1, 0, 0});  // same identity: after the first
  // The ATA disk at 0,1,0 comes first although it appeared third; the two ATA disks sharing 1,0,0
  // keep their arrival order; the SCSI disk comes last although it appeared second.
  EXPECT_EQ(Names(), (std::vector<std::string>{"disk6", "disk4", "disk7", "disk5"}));
}

TEST_F(DiskListTest, ASecondLogicalUnitOfATargetMarksBothDisksMultiLUN) {
  // Disks 2 and 4 share bus 0 and target 3 and differ only in the last identity field; disk3 sits
  // at target 4 and must stay unmarked.
  TDisk* first = AppearDisk(2, kDiskBytes, {kBusTypeSCSI, 0, 3, 0});
  TDisk* other = AppearDisk(3, kDiskBytes, {kBusTypeSCSI, 0, 4, 0});
  EXPECT_FALSE(first->IsMultiLUN());
  TDisk* second = AppearDisk(4, kDiskBytes, {kBusTypeSCSI, 0, 3, 1});
  // The earlier disk is marked once the later one arrives, not only the newcomer.
  EXPECT_TRUE(first->IsMultiLUN());
  EXPECT_TRUE(second->IsMultiLUN());
  EXPECT_FALSE(other->IsMultiLUN());
  // The unary plus makes a temporary integer of the field, so the assertion, which binds its
  // arguments by reference, never binds to the record field itself; the same idiom recurs below.
  EXPECT_EQ(+Record(second).multiLUNFlag, 1);
}

TEST_F(DiskListTest, PartitionEventsBeforeTheirDiskAreAttachedInArrivalOrder) {
  list_->HandleDiskAppearedEvent(DiskEvent("disk3s2", 2 * kMiB, {}, true));
  list_->HandleDiskAppearedEvent(DiskEvent("disk3s1", 1 * kMiB, {}, true));
  // disk30s1 begins with "disk3" but belongs to disk30, so disk3 must not take it.
  list_->HandleDiskAppearedEvent(DiskEvent("disk30s1", 5 * kMiB, {}, true));
  EXPECT_EQ(list_->ReturnCachedEventCount(), 3u);
  // Appearing disk3 drains its two cached events into partitions in arrival order; disk30s1 stays
  // behind, leaving one cached event.
  TDisk* disk = AppearDisk(3, kDiskBytes);
  ASSERT_EQ(disk->ReturnPartitionCount(), 2u);
  ASSERT_NE(disk->FindPartitionRec("disk3s2"), nullptr);
  EXPECT_EQ(disk->FindPartitionRec("disk3s2")->size, 2 * kMiB);
  EXPECT_STREQ(disk->FindPartitionRec("disk3s1")->devicePath, "/dev/disk3s1");
  EXPECT_EQ(list_->ReturnCachedEventCount(), 1u);  // disk30s1 waits for disk30
}

TEST_F(DiskListTest, CachedPartitionsOfADiskThatWentNeverAttachToTheNextDiskOfThatName) {
  list_->HandleDiskAppearedEvent(DiskEvent("disk3s1", kMiB, {}, true));
  list_->HandleDiskAppearedEvent(DiskEvent("disk3s2", kMiB, {}, true));
  // A disappearing partition whose disk is not listed withdraws its own cached appear event, so
  // two cached events become one.
  list_->HandleDiskDisappearedEvent(MakeDiskDisappearedEvent("disk3s2", true, kMiB));
  EXPECT_EQ(list_->ReturnCachedEventCount(), 1u);
  // The disk's own disappear event, although that disk was never listed, drops every remaining
  // cached event of that name, so a later disk3 starts with no partitions.
  list_->HandleDiskDisappearedEvent(MakeDiskDisappearedEvent("disk3", false, kDiskBytes));
  EXPECT_EQ(list_->ReturnCachedEventCount(), 0u);
  TDisk* disk = AppearDisk(3, kDiskBytes);
  EXPECT_EQ(disk->ReturnPartitionCount(), 0u);
}

TEST_F(DiskListTest, OnlyAnEventOfTheDisksOwnNameAddsOrRemovesTheDisk) {
  TDisk* disk = AppearDisk(3, kDiskBytes);
  // Partition names whose flag says "disk" are partitions all the same.
  list_->HandleDiskAppearedEvent(DiskEvent("disk3s2", kMiB, {}, false));
  EXPECT_EQ(disk->ReturnPartitionCount(), 1u);
  // A disappear event for disk3s2 with its disk flag clear removes only the partition and never
  // disk3 itself.
  list_->HandleDiskDisappearedEvent(MakeDiskDisappearedEvent("disk3s2", false, kMiB));
  EXPECT_EQ(list_->ReturnDiskCount(), 1u);
  // disk4s1 neither creates disk4 nor attaches to disk3; it waits in the cache for disk4.
  list_->HandleDiskAppearedEvent(DiskEvent("disk4s1", kMiB, {}, false));
  EXPECT_EQ(list_->ReturnDiskCount(), 1u);
  EXPECT_EQ(list_->ReturnCachedEventCount(), 1u);
}

TEST_F(DiskListTest, APartitionLeavingADiskOfThisSystemKeepsItsRecord) {
  TDisk* plain = AppearDisk(2, kDiskBytes);
  TDisk* ours = AppearDisk(3, kDiskBytes);
  // Initialising makes this disk one of this system's, which is the only difference between the
  // two disks below.
  ASSERT_EQ(Command(kCmdInitializeDisk, RefParams(ours->ReturnObjectRef())), 0);
  ASSERT_TRUE(WaitIdle(ours));
  ASSERT_TRUE(ours->IsMirovane());
  // Each disk gets an s3 partition that appears and then leaves at once; the plain disk drops it,
  // while the initialised disk keeps its record.
  for (TDisk* disk : {plain, ours}) {
    const std::string partition = std::string(disk->ReturnBSDName()) + "s3";
    list_->HandleDiskAppearedEvent(DiskEvent(partition, kMiB, {}, true));
    list_->HandleDiskDisappearedEvent(MakeDiskDisappearedEvent(partition, true, kMiB));
  }
  EXPECT_EQ(plain->ReturnPartitionCount(), 0u);
  EXPECT_EQ(ours->ReturnPartitionCount(), 1u);
}

TEST_F(DiskListTest, InitialiseShowsItsStepsAndLeavesTheFreshLayout) {
  TDisk* disk = AppearDisk(2, kDiskBytes);
  // Before initialising, the fresh image has no driver type and its whole capacity free.
  EXPECT_EQ(+Record(disk).driverType, kDriverTypeNone);
  EXPECT_EQ(+Record(disk).freeBytes, kDiskBytes);
  // The steps the record shows: at the save, at the writable open, at each write.
  std::vector<std::pair<uint32_t, uint32_t>> steps;
  // Captures the pair (state, progress) the disk shows at the moment of each hook.
  auto note = [&] { steps.emplace_back(disk->ReturnState(), disk->ReturnProgress()); };
  volumes_.on_save = note;
  faults_.on_open = [&](const std::string&, int flags) {
    if (flags & platform::kBsdOpenReadWrite) note();
  };
  faults_.on_write = note;
  // The remounter's restore must find the new map already on the disk.
  std::string mapAtRestore;
  // Reads the two bytes at offset 512, the start of block 1, at the moment the remounter restores
  // volumes, proving the map was written before the restore.
  volumes_.on_restore = [&] { mapAtRestore = ReadImage(2, 512, 2); };
  ASSERT_EQ(Command(kCmdInitializeDisk, RefParams(disk->ReturnObjectRef())), 0);
  ASSERT_TRUE(WaitIdle(disk));
  EXPECT_EQ(mapAtRestore, "PM");
  // At least the save, the writable open, and two clearing writes.
  ASSERT_GE(steps.size(), 4u);
  // The save happens while unmounting at progress 0, and the writable open happens while deleting
  // volume partitions at progress 10.
  EXPECT_EQ(steps[0], std::make_pair(uint32_t{kDiskUnmountingVolumes}, 0u));
  EXPECT_EQ(steps[1], std::make_pair(uint32_t{kDiskDeletingVolumePartitions}, 10u));
  // Collects only the progress values seen while clearing scratch space; they start at 20 and
  // never go down.
  std::vector<uint32_t> clearing;
  for (const auto& [state, progress] : steps) {
    if (state == kDiskClearingScratch) clearing.push_back(progress);
  }
  ASSERT_FALSE(clearing.empty());
  EXPECT_EQ(clearing.front(), 20u);
  EXPECT_TRUE(std::is_sorted(clearing.begin(), clearing.end()));
  const DiskRec rec = Record(disk);
  EXPECT_EQ(+rec.driverType, kDriverTypeMirovane);
  EXPECT_EQ(+rec.mapBlockSize, 512u);
  EXPECT_EQ(+rec.diskState, kDiskIdle);
  EXPECT_EQ(+rec.progress, 100u);
  // The fresh layout uses some space but leaves one free run larger than half the disk.
  EXPECT_LT(+rec.freeBytes, kDiskBytes);
  EXPECT_GT(+rec.largestFreeBytes, kDiskBytes / 2);
  EXPECT_TRUE(disk->IsMirovane());
  // Initialise posts no event to the application.
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(DiskListTest, CountersAreAskedForDisksOfThisSystemOnly) {
  TDisk* plain = AppearDisk(2, kDiskBytes);
  TDisk* ours = AppearDisk(3, kDiskBytes);
  DiskVolumeListHeaderRec header{};
  DiskRec* records = nullptr;
  // Neither disk is of this system yet, so building the list must not ask the driver for counters
  // at all.
  ASSERT_EQ(list_->CreateDiskList(&header, &records), noErr);
  EXPECT_EQ(header.diskCount, 2u);
  EXPECT_TRUE(driver_.counter_names().empty());  // no disk of this system: no call

  ASSERT_EQ(Command(kCmdInitializeDisk, RefParams(ours->ReturnObjectRef())), 0);
  ASSERT_TRUE(WaitIdle(ours));
  ASSERT_EQ(list_->CreateDiskList(&header, &records), noErr);
  // After initialising disk3, the driver is asked for that one name only; disk2 is left out.
  EXPECT_EQ(driver_.counter_names(), std::vector<std::string>{"disk3"});
  // Records follow list order: the plain disk2 keeps a zero count, and disk3 carries the count the
  // fake driver returns for it.
  EXPECT_EQ(records[0].object, plain->ReturnObjectRef());
  EXPECT_EQ(+records[0].ioRequests, 0u);
  EXPECT_EQ(+records[1].ioRequests, 1000u);
  // Releases the records of the last reply, which CreateDiskList handed out through records.
  list_->ReleaseDiskList();
}

TEST_F(DiskListTest, AnEmptyListHasNoDiskRecords) {
  DiskVolumeListHeaderRec header{};
  // Both outputs are preset to non-empty values, so the assertions prove the call overwrites them
  // rather than leaving them alone.
  header.diskCount = 99;
  // Any non-null pointer serves here; it is only compared, never read.
  DiskRec* records = reinterpret_cast<DiskRec*>(this);
  ASSERT_EQ(list_->CreateDiskList(&header, &records), noErr);
  EXPECT_EQ(header.diskCount, 0u);
  EXPECT_EQ(records, nullptr);
}

TEST_F(DiskListTest, QuickZeroClearsTheFirst51200BytesAndTheDiskForgetsItsLayout) {
  TDisk* disk = AppearDisk(2, kDiskBytes);
  ASSERT_EQ(Command(kCmdInitializeDisk, RefParams(disk->ReturnObjectRef())), 0);
  ASSERT_TRUE(WaitIdle(disk));
  // Keeps the 4096 bytes just past the cleared range to prove that the quick zero leaves them
  // intact.
  const std::string after = ReadImage(2, 51200, 4096);
  const int writesBefore = images_.writes();
  // The trailing word 1 selects the quick zero; the hostile cases show that leaving this word out
  // is refused.
  ASSERT_EQ(Command(kCmdZeroDisk, RefParams(disk->ReturnObjectRef(), {1})), 0);
  ASSERT_TRUE(WaitIdle(disk));
  // The first 51200 bytes become zeros in a single write, and nothing after them changes.
  EXPECT_EQ(ReadImage(2, 0, 51200), std::string(51200, '\0'));
  EXPECT_EQ(ReadImage(2, 51200, 4096), after);
  EXPECT_EQ(images_.writes() - writesBefore, 1);
  const DiskRec rec = Record(disk);
  EXPECT_EQ(+rec.driverType, kDriverTypeNone);
  EXPECT_EQ(+rec.freeBytes, kDiskBytes);
  // The whole disk counts as free, but the largest free run reads 0 and the status version 0: the
  // disk no longer describes a layout.
  EXPECT_EQ(+rec.largestFreeBytes, 0u);
  EXPECT_EQ(+rec.statusRecVersion, 0u);
  EXPECT_FALSE(disk->IsMirovane());
  // Unlike the full zero, the quick zero reports no completion event.
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(DiskListTest, FullZeroWritesEveryByteInAHundredChunksAndReportsCompletion) {
  TDisk* disk = AppearDisk(2, 100 * kMiB);
  // Marks to be zeroed at the start, the middle and the last byte.
  for (uint64_t at : {uint64_t{0}, 50 * kMiB + 7, 100 * kMiB - 1}) {
    WriteImage(2, at, "\xFF");
  }
  std::vector<uint32_t> progress;
  // Records the progress the disk shows at each write.
  faults_.on_write = [&] { progress.push_back(disk->ReturnProgress()); };
  ASSERT_EQ(Command(kCmdZeroDisk, RefParams(disk->ReturnObjectRef(), {0})), 0);
  ASSERT_TRUE(WaitIdle(disk));
  for (uint64_t at : {uint64_t{0}, 50 * kMiB + 7, 100 * kMiB - 1}) {
    EXPECT_EQ(ReadImage(2, at, 1), std::string(1, '\0')) << at;
  }
  // 51200 bytes, then chunks of 1 MiB: 8 writes of 128 KiB each.
  EXPECT_EQ(*std::max_element(progress.begin(), progress.end()), 99u);
  // Write-time progress never decreases and never reaches 100; only the finished disk shows 100.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(disk->ReturnProgress(), 100u);
  const std::vector<MirovaneEventRec> events = TakeEvents();
  // Exactly one event: the completion code for the zero command, naming the disk.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].command, kCmdZeroDisk);
  EXPECT_EQ(events[0].error, kMirovaneZeroComplete);
  EXPECT_EQ(events[0].first, disk->ReturnObjectRef());
}

TEST_F(DiskListTest, ACancelledFullZeroStopsWithinAChunkAndReportsNoCompletion) {
  TDisk* disk = AppearDisk(2, 100 * kMiB);
  WriteImage(2, 100 * kMiB - 1, "\xFF");
  int writes = 0;
  faults_.on_write = [&] {
    // Cancels from inside the 20th write, as another thread would while the zero runs.
    if (++writes == 20) disk->ReturnThreadControl()->Cancel();
  };
  ASSERT_EQ(Command(kCmdZeroDisk, RefParams(disk->ReturnObjectRef(), {0})), 0);
  ASSERT_TRUE(WaitIdle(disk));
  // At most one write follows the cancel, and the last byte keeps its mark, so the zero stopped
  // long before the end.
  EXPECT_LE(writes, 21);
  EXPECT_EQ(ReadImage(2, 100 * kMiB - 1, 1), "\xFF");
  // A cancelled zero posts neither completion nor error.
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(DiskListTest, AShortWriteWhileZeroingIsReportedAsAFailedWrite) {
  TDisk* disk = AppearDisk(2, 100 * kMiB);
  // Makes a write to the raw device path come back short; the fault then fires exactly once.
  faults_.ShortWriteOf("/dev/rdisk2", 3);
  ASSERT_EQ(Command(kCmdZeroDisk, RefParams(disk->ReturnObjectRef(), {0})), 0);
  ASSERT_TRUE(WaitIdle(disk));
  EXPECT_EQ(faults_.fired, 1);
  const std::vector<MirovaneEventRec> events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  // The single event carries the write-failure code rather than the completion code.
  EXPECT_EQ(events[0].error, kMirovaneErrWriteFailed);
}

TEST_F(DiskListTest, ACommandToABusyDiskIsAnsweredInTheReplyAndLeavesTheThreadAlone) {
  TDisk* disk = AppearDisk(2, kDiskBytes);
  const int reads = static_cast<int>(faults_.read_lengths().size());
  // Blink parameters lead with a zeroed reference, followed by the count and the references.
  ASSERT_EQ(Command(kCmdBlinkDisks, RefParams({}, RefsParams(1, {disk->ReturnObjectRef()}))), 0);
  // Waits for one more read, so the blink thread is surely running before the other commands
  // arrive.
  ASSERT_TRUE(faults_.WaitForReads(reads + 1));
  ASSERT_EQ(disk->ReturnState(), kDiskBlinking);
  // Both commands are refused with paramErr in the reply word, and the disk stays blinking: the
  // running thread is not disturbed.
  EXPECT_EQ(Command(kCmdZeroDisk, RefParams(disk->ReturnObjectRef(), {1})), paramErr);
  EXPECT_EQ(Command(kCmdInitializeDisk, RefParams(disk->ReturnObjectRef())), paramErr);
  EXPECT_EQ(disk->ReturnState(), kDiskBlinking);
  EXPECT_EQ(Command(kCmdStopBlinkingDisks, {}), 0);
  EXPECT_TRUE(WaitIdle(disk));
  // No byte was written: the refused commands did nothing.
  EXPECT_EQ(ReadImage(2, 0, 51200), std::string(51200, '\0'));
  EXPECT_EQ(images_.writes(), 0);
}

TEST_F(DiskListTest, BlinkingReadsWholeBuffersUntilStopped) {
  TDisk* a = AppearDisk(2, kDiskBytes);
  TDisk* b = AppearDisk(3, kDiskBytes);
  const int readsBefore = images_.reads();
  ASSERT_EQ(Command(kCmdBlinkDisks, RefParams({}, RefsParams(2, {a->ReturnObjectRef(),
                                                                b->ReturnObjectRef()}))),
            0);
  EXPECT_EQ(list_->ReturnBlinkingCount(), 2u);
  // Lets the blinkers read twenty more times before stopping them.
  ASSERT_TRUE(faults_.WaitForReads(static_cast<int>(faults_.read_lengths().size()) + 20));
  // The stop returns only after both disks are idle and the blinking set is empty, so the checks
  // right after it need no wait.
  Command(kCmdStopBlinkingDisks, {});
  EXPECT_EQ(list_->ReturnBlinkingCount(), 0u);
  EXPECT_EQ(a->ReturnState(), kDiskIdle);
  EXPECT_EQ(b->ReturnState(), kDiskIdle);
  EXPECT_GT(images_.reads(), readsBefore);
  const std::vector<size_t> lengths = faults_.read_lengths();
  // Each of the last twenty reads is a whole buffer of kIOBufferBytes.
  EXPECT_EQ(std::count(lengths.end() - 20, lengths.end(), size_t{TDisk::kIOBufferBytes}), 20);
}

TEST_F(DiskListTest, HostileReferenceArraysAreRefusedBeforeAnythingStarts) {
  TDisk* a = AppearDisk(2, kDiskBytes);
  TDisk* b = AppearDisk(3, kDiskBytes);
  const DriverObjectRef ra = a->ReturnObjectRef(), rb = b->ReturnObjectRef();
  // Same token as disk2's reference, but a number 100 higher, so the reference names no listed
  // disk.
  const DriverObjectRef stale{ra.objectToken, ra.objectNumber + 100};
  struct Case {
    const char* name;
    ApplicationCommandID command;
    std::vector<uint8_t> params;
    int32_t word;
  };
  // Malformed arrays (count 0, count 17, 2^32-1, more references claimed than sent, a duplicate, a
  // record cut short, level 5, a missing flag) get paramErr; well-formed arrays that name an
  // unlisted disk get kMirovaneErrNotFound instead.
  const std::vector<Case> cases = {
      {"blink count 0", kCmdBlinkDisks, RefParams({}, RefsParams(0, {})), paramErr},
      {"blink count 17", kCmdBlinkDisks, RefParams({}, RefsParams(17, {ra})), paramErr},
      {"blink count 2^32-1", kCmdBlinkDisks, RefParams({}, RefsParams(0xFFFFFFFF, {ra})), paramErr},
      {"blink count beyond payload", kCmdBlinkDisks, RefParams({}, RefsParams(2, {ra})), paramErr},
      {"blink duplicate", kCmdBlinkDisks, RefParams({}, RefsParams(2, {ra, ra})), paramErr},
      {"blink stale", kCmdBlinkDisks, RefParams({}, RefsParams(2, {ra, stale})), kMirovaneErrNotFound},
      {"blink empty payload", kCmdBlinkDisks, {}, paramErr},
      {"update count 0", kCmdUpdateStatusRecords, RefsParams(0, {}), paramErr},
      {"update count 17", kCmdUpdateStatusRecords, RefsParams(17, {ra, rb}), paramErr},
      {"update beyond payload", kCmdUpdateStatusRecords, RefsParams(3, {ra, rb}), paramErr},
      {"update duplicate", kCmdUpdateStatusRecords, RefsParams(2, {rb, rb}), paramErr},
      {"update stale", kCmdUpdateStatusRecords, RefsParams(2, {stale, rb}), kMirovaneErrNotFound},
      {"create count 0", kCmdCreateVolume, NewVolumeParams(1, kDiskBytes / 4, "V", {}, 0xFFFFFFFF),
       paramErr},
      {"create count 17", kCmdCreateVolume, NewVolumeParams(1, kDiskBytes / 4, "V", {ra, rb}, 17),
       paramErr},
      {"create beyond payload", kCmdCreateVolume, NewVolumeParams(1, kDiskBytes / 4, "V", {ra}, 2),
       paramErr},
      {"create duplicate", kCmdCreateVolume, NewVolumeParams(1, kDiskBytes / 4, "V", {ra, ra}),
       paramErr},
      {"create stale", kCmdCreateVolume, NewVolumeParams(0, kDiskBytes / 4, "V", {ra, stale}),
       kMirovaneErrNotFound},
      {"create level 5", kCmdCreateVolume, NewVolumeParams(5, kDiskBytes / 4, "V", {ra, rb}), paramErr},
      {"create short record", kCmdCreateVolume, RefParams({}, Bytes({1, 2, 3})), paramErr},
      {"zero without its flag", kCmdZeroDisk, RefParams(ra), paramErr},
      {"disk command to a stale disk", kCmdInitializeDisk, RefParams(stale), kMirovaneErrNotFound},
      {"reference cut short", kCmdInitializeDisk, Bytes({ra.objectToken}), paramErr},
  };
  for (const Case& c : cases) {
    // After each case neither disk is busy, so no thread was started even for an array whose first
    // reference was good.
    EXPECT_EQ(Command(c.command, c.params), c.word) << c.name;
    EXPECT_FALSE(a->IsBusy()) << c.name;
    EXPECT_FALSE(b->IsBusy()) << c.name;
  }
  // Across all cases: no write, no blinking entry, no file system call and no event.
  EXPECT_EQ(images_.writes(), 0);
  EXPECT_EQ(list_->ReturnBlinkingCount(), 0u);
  EXPECT_TRUE(file_system_.calls().empty());
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(DiskListTest, PartitionListIsFetchedAfterThePartitionsCommand) {
  TDisk* disk = AppearDisk(2, kDiskBytes);
  std::vector<uint8_t> reply;
  // Asking for the result before the partitions command has run finds nothing.
  EXPECT_EQ(Command(kCmdGetPartitionInfoResult, RefParams(disk->ReturnObjectRef()), 4, &reply),
            kMirovaneErrNotFound);  // nothing listed yet
  ASSERT_EQ(Command(kCmdInitializeDisk, RefParams(disk->ReturnObjectRef())), 0);
  ASSERT_TRUE(WaitIdle(disk));
  // A single-disk volume of 8 MiB with no RAID level gives the disk at least one partition to
  // list.
  ASSERT_EQ(Command(kCmdCreateVolume,
                    NewVolumeParams(kRAIDLevelNone, 8 * kMiB, "One", {disk->ReturnObjectRef()})),
            0);
  ASSERT_TRUE(WaitIdle(disk));
  TakeEvents();
  // The partitions command runs on the disk's thread and announces completion with a ready event;
  // the result is then fetched by a separate command.
  ASSERT_EQ(Command(kCmdGetPartitionInfo, RefParams(disk->ReturnObjectRef())), 0);
  ASSERT_TRUE(WaitIdle(disk));
  const std::vector<MirovaneEventRec> events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].error, kMirovanePartitionInfoReady);

  // Too small a reply carries the count; enough room carries the records.
  ASSERT_EQ(Command(kCmdGetPartitionInfoResult, RefParams(disk->ReturnObjectRef()), 8, &reply), 0);
  // An 8-byte reply holds only the header; the word at offset 4 is the record count.
  ASSERT_EQ(reply.size(), 8u);
  uint32_t count = 0;
  std::memcpy(&count, reply.data() + 4, 4);
  ASSERT_GE(count, 1u);
  // Room for the header plus 40 bytes per record: with a count of 1 that is 48 bytes, and the
  // reply fills all of it.
  ASSERT_EQ(Command(kCmdGetPartitionInfoResult, RefParams(disk->ReturnObjectRef()),
                    8 + 40 * count, &reply),
            0);
  ASSERT_EQ(reply.size(), 8 + 40 * count);
  PartitionInfoRec first;
  // The first record begins right after the 8-byte header.
  std::memcpy(&first, reply.data() + 8, sizeof(first));
  EXPECT_GT(first.blockCount, 0u);
}

TEST_F(DiskListTest, ConvertingADiskOfThisSystemIsRefusedAndChangesNothing) {
  TDisk* disk = AppearDisk(2, kDiskBytes);
  ASSERT_EQ(Command(kCmdInitializeDisk, RefParams(disk->ReturnObjectRef())), 0);
  ASSERT_TRUE(WaitIdle(disk));
  // Snapshot of the first 2 MiB, which covers the map and the status area, to prove that the
  // refused conversion writes nothing.
  const std::string before = ReadImage(2, 0, 2 * kMiB);
  ASSERT_EQ(Command(kCmdConvertDisk, RefParams(disk->ReturnObjectRef())), 0);
  ASSERT_TRUE(WaitIdle(disk));
  EXPECT_EQ(ReadImage(2, 0, 2 * kMiB), before);
  EXPECT_TRUE(disk->IsMirovane());
  const std::vector<MirovaneEventRec> events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].command, kCmdConvertDisk);
  // The refusal arrives as one event carrying the conversion-failed code, while the command word
  // itself was 0.
  EXPECT_EQ(events[0].error, kMirovaneErrConversionFailed);
}

// The conversion compares a mirror member with its partner on the other listed disk:
// the stale member converted first does not become the primary by its index, and
// the fresh one converted after it does.
TEST_F(DiskListTest, ConvertingAStaleAppleRAIDMirrorMemberFirstLeavesItOutOfSync) {
  TDisk* disks[2] = {AppearDisk(2, kDiskBytes), AppearDisk(3, kDiskBytes, {kBusTypeATA, 0, 1, 0})};
  // 131072 blocks on a 64 MiB disk.
  const uint32_t end = static_cast<uint32_t>(kDiskBytes / 512);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(WaitIdle(disks[i]));
    // Map at block 1 for 63 blocks, free space up to block 2048, a RAID partition of 6416 blocks,
    // then free space to the end: 131072 - 8464 = 122608 blocks.
    WriteApplePartitionMap(ImageOf(2 + i), kDiskBytes,
                           {{1, 63, "Apple_partition_map", "Apple"},
                            {64, 2048 - 64, "Apple_Free", ""},
                            {2048, 6416, "Apple_RAID", "RAID"},
                            {2048 + 6416, end - 2048 - 6416, "Apple_Free", ""}});
    AppleRAIDMemberSpec spec;
    spec.memberIndex = static_cast<uint32_t>(i);
    spec.sequence = i == 0 ? 5 : 6;  // index 0 is stale
    spec.chunkCount = 100;
    // 2048 * 512 = 1048576, plus 6416 * 512 = 3284992 rounded down to 4096 (unchanged), minus 4096
    // gives 4329472: the start of the partition's last whole 4096-byte block, where the member
    // header goes.
    WriteImage(2 + i, 2048 * 512 + 6416 * 512 / 4096 * 4096 - 4096,
               AppleRAIDTailHeader(spec, AppleRAIDPList(spec)));
    // Rereads the disk's information so the disk records the RAID type that the conversion
    // requires.
    ASSERT_EQ(Command(kCmdGetDiskInfo, RefParams(disks[i]->ReturnObjectRef())), 0);
    ASSERT_TRUE(WaitIdle(disks[i]));
    ASSERT_EQ(disks[i]->ReturnDriverType(), kDriverTypeAppleRAID);
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Command(kCmdConvertDisk, RefParams(disks[i]->ReturnObjectRef())), 0);
    ASSERT_TRUE(WaitIdle(disks[i]));
    ASSERT_TRUE(disks[i]->IsMirovane());
  }
  // Both conversions succeed silently: no failure events.
  EXPECT_TRUE(TakeEvents().empty());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("member " + std::to_string(i));
    // Opens the image anew through a separate map, so the checks see what reached the disk rather
    // than the disk object's memory.
    FakeDisk disk(disks[i]->ReturnBSDPathname(), kDiskBytes);
    TPartitionMap map(&disk, nullptr);
    ASSERT_EQ(map.Open(true), 0);
    ASSERT_EQ(map.Read(false), 0);
    bool found = false;
    for (uint32_t e = 0; e < map.ReturnEntryCount(); ++e) {
      if (!PartitionTypeIs(*map.GetPartitionMapEntryAtIndex(e), kTypeVolume)) continue;
      // The status record shares the map entry's index.
      const VolumeState state = map.ReturnWorkingStatus()->records[e].partitionState.get();
      // Only member 1, the one with the higher sequence, is the primary, and only member 0 is out
      // of sync.
      EXPECT_EQ(IsMirrorPrimaryDisk(&state) != 0, i == 1);
      EXPECT_EQ(IsMirrorOutOfSync(&state) != 0, i == 0);
      found = true;
    }
    EXPECT_TRUE(found);
  }
}

// Two members of one mirror on disks 2 and 3, written behind the disks' backs (their
// recorded type stays what their last information read found).
class MirrorConversionTest : public DiskListTest {
 protected:
  // Lays out the same map and member header as the stale-member test above.
  void WriteMember(int i, uint32_t sequence) {
    const uint32_t end = static_cast<uint32_t>(kDiskBytes / 512);
    WriteApplePartitionMap(ImageOf(2 + i), kDiskBytes,
                           {{1, 63, "Apple_partition_map", "Apple"},
                            {64, 2048 - 64, "Apple_Free", ""},
                            {2048, 6416, "Apple_RAID", "RAID"},
                            {2048 + 6416, end - 2048 - 6416, "Apple_Free", ""}});
    AppleRAIDMemberSpec spec;
    spec.memberIndex = static_cast<uint32_t>(i);
    spec.sequence = sequence;
    spec.chunkCount = 100;
    // Same offset as above: 4329472, the last whole 4096-byte block of the RAID partition.
    WriteImage(2 + i, 2048 * 512 + 6416 * 512 / 4096 * 4096 - 4096,
               AppleRAIDTailHeader(spec, AppleRAIDPList(spec)));
  }
  // The state of the converted member on a disk; nullopt when it has none.
  std::optional<VolumeState> ConvertedState(TDisk* disk) {
    // Reads the image through its own map; yields nullopt when the open or the read fails, or when
    // no volume-type entry exists.
    FakeDisk image(disk->ReturnBSDPathname(), kDiskBytes);
    TPartitionMap map(&image, nullptr);
    if (map.Open(true) != 0 || map.Read(false) != 0) return std::nullopt;
    for (uint32_t e = 0; e < map.ReturnEntryCount(); ++e) {
      if (!PartitionTypeIs(*map.GetPartitionMapEntryAtIndex(e), kTypeVolume)) continue;
      // Only the first volume-type entry counts.
      return map.ReturnWorkingStatus()->records[e].partitionState.get();
    }
    return std::nullopt;
  }
};

// Both members are converted by commands sent back to back: the second conversion
// sees the first one's result, so exactly one member is the in-sync primary.
TEST_F(MirrorConversionTest, MembersConvertedAtOnceNeverBothBecomeInSyncPrimaries) {
  TDisk* disks[2] = {AppearDisk(2, kDiskBytes), AppearDisk(3, kDiskBytes, {kBusTypeATA, 0, 1, 0})};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(WaitIdle(disks[i]));
    WriteMember(i, 7);  // equal sequence numbers
    ASSERT_EQ(Command(kCmdGetDiskInfo, RefParams(disks[i]->ReturnObjectRef())), 0);
    ASSERT_TRUE(WaitIdle(disks[i]));
    ASSERT_EQ(disks[i]->ReturnDriverType(), kDriverTypeAppleRAID);
  }
  // The second command is sent without waiting for the first to finish.
  ASSERT_EQ(Command(kCmdConvertDisk, RefParams(disks[0]->ReturnObjectRef())), 0);
  ASSERT_EQ(Command(kCmdConvertDisk, RefParams(disks[1]->ReturnObjectRef())), 0);
  for (TDisk* disk : disks) ASSERT_TRUE(WaitIdle(disk));
  EXPECT_TRUE(TakeEvents().empty());
  int primaries = 0;
  int outOfSync = 0;
  for (TDisk* disk : disks) {
    std::optional<VolumeState> state = ConvertedState(disk);
    ASSERT_TRUE(state.has_value());
    // Counts members that are primary and in sync; the next line counts the ones that are out of
    // sync.
    primaries += IsMirrorPrimaryDisk(&*state) != 0 && IsMirrorOutOfSync(&*state) == 0;
    outOfSync += IsMirrorOutOfSync(&*state) != 0;
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(outOfSync, 1);
}

// The fresher partner's disk was never read since its member was written: its map is
// read anyway, and the stale member converted first stays out of sync.
TEST_F(MirrorConversionTest, AStaleMemberIsComparedWithAPartnerWhoseDiskWasNotReadYet) {
  TDisk* disks[2] = {AppearDisk(2, kDiskBytes), AppearDisk(3, kDiskBytes, {kBusTypeATA, 0, 1, 0})};
  for (TDisk* disk : disks) ASSERT_TRUE(WaitIdle(disk));
  // The members are written after both disks went idle, and only disk 0 is then reread.
  WriteMember(0, 5);
  WriteMember(1, 6);
  ASSERT_EQ(Command(kCmdGetDiskInfo, RefParams(disks[0]->ReturnObjectRef())), 0);
  ASSERT_TRUE(WaitIdle(disks[0]));
  // Disk 1 still records a non-RAID type, so the partner's member can only be found by reading its
  // map from the image.
  ASSERT_NE(disks[1]->ReturnDriverType(), kDriverTypeAppleRAID);
  ASSERT_EQ(Command(kCmdConvertDisk, RefParams(disks[0]->ReturnObjectRef())), 0);
  ASSERT_TRUE(WaitIdle(disks[0]));
  EXPECT_TRUE(TakeEvents().empty());
  std::optional<VolumeState> state = ConvertedState(disks[0]);
  ASSERT_TRUE(state.has_value());
  // Neither primary nor in sync: the fresher partner on the unread disk won the comparison.
  EXPECT_EQ(IsMirrorPrimaryDisk(&*state), 0);
  EXPECT_NE(IsMirrorOutOfSync(&*state), 0);
}

TEST_F(DiskListTest, UpdatingStatusRecordsOfADiskWithoutThemReportsWhy) {
  TDisk* ours = AppearDisk(2, kDiskBytes);
  TDisk* plain = AppearDisk(3, kDiskBytes);
  ASSERT_EQ(Command(kCmdInitializeDisk, RefParams(ours->ReturnObjectRef())), 0);
  ASSERT_TRUE(WaitIdle(ours));
  const std::string before = ReadImage(2, 0, 2 * kMiB);
  // One disk of this system and one plain disk in a single request; the command word is 0, and the
  // plain disk's problem comes later as an event.
  ASSERT_EQ(Command(kCmdUpdateStatusRecords,
                    RefsParams(2, {ours->ReturnObjectRef(), plain->ReturnObjectRef()})),
            0);
  ASSERT_TRUE(WaitAllIdle());
  EXPECT_EQ(ReadImage(2, 0, 2 * kMiB), before);  // the other member did not write alone
  const std::vector<MirovaneEventRec> events = TakeEvents();
  // Exactly one event, naming the plain disk with the not-found code.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, plain->ReturnObjectRef());
  EXPECT_EQ(events[0].error, kMirovaneErrNotFound);
}

TEST_F(DiskListTest, UpdatingStatusRecordsOfDisksOfThisSystemRewritesThem) {
  TDisk* a = AppearDisk(2, kDiskBytes);
  TDisk* b = AppearDisk(3, kDiskBytes);
  for (TDisk* d : {a, b}) {
    ASSERT_EQ(Command(kCmdInitializeDisk, RefParams(d->ReturnObjectRef())), 0);
    ASSERT_TRUE(WaitIdle(d));
  }
  const int writesBefore = images_.writes();
  // Both disks carry status records, so the request writes and reports nothing.
  ASSERT_EQ(Command(kCmdUpdateStatusRecords, RefsParams(2, {a->ReturnObjectRef(), b->ReturnObjectRef()})),
            0);
  ASSERT_TRUE(WaitAllIdle());
  EXPECT_GT(images_.writes(), writesBefore);
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(DiskListTest, ClearingIOCountersNamesTheDiskToTheDriver) {
  TDisk* disk = AppearDisk(2, kDiskBytes);
  // The clear is answered at once, and the driver receives the disk's name.
  EXPECT_EQ(Command(kCmdClearDiskIOCounters, RefParams(disk->ReturnObjectRef())), 0);
  EXPECT_EQ(driver_.cleared_names(), std::vector<std::string>{"disk2"});
}

TEST_F(DiskListTest, ADiskUnpluggedWhileBlinkingLeavesAListThatStillStops) {
  TDisk* a = AppearDisk(2, kDiskBytes);
  TDisk* b = AppearDisk(3, kDiskBytes);
  ASSERT_EQ(Command(kCmdBlinkDisks, RefParams({}, RefsParams(2, {a->ReturnObjectRef(),
                                                                b->ReturnObjectRef()}))),
            0);
  // disk2 leaves the list while its reference is still in the blinking set.
  list_->HandleDiskDisappearedEvent(MakeDiskDisappearedEvent("disk2", false, kDiskBytes));
  EXPECT_EQ(list_->ReturnDiskCount(), 1u);
  // The stale entry of the blinking set finds nothing; the other disk stops.
  EXPECT_EQ(Command(kCmdStopBlinkingDisks, {}), 0);
  // The remaining disk is idle once the stop returns.
  EXPECT_EQ(b->ReturnState(), kDiskIdle);
}

}  // namespace
}  // namespace mv_test
