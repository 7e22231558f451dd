/*
 * Tests TDriverInterface against a fake host whose driver clients record every selector call, with
 * its input bytes and reply capacity. Each test scripts those clients to answer, refuse, shorten a
 * reply or be absent, then drives the interface and checks both its result and what reached the
 * driver. The tests cover the use-counted connection bracket, batching of volume IDs, rejection of
 * wrong-sized replies, termination of returned names, and argument bounds checked before anything
 * is sent. The fixture is rebuilt for each test, so the use count and the recorded calls start
 * empty.
 */
#include "tool/driver/driver_interface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/fake_host.h"
#include "tool/driver/testing/fake_driver_clients.h"

namespace {

using driver_testing::FakeDriverClients;

// A fresh host, fake driver and interface per test, so use counts and recorded calls never leak
// between tests.
class DriverInterfaceTest : public ::testing::Test {
 protected:
  // Hands the fake clients to the fake host so that driver calls made by the interface land in
  // driver_ and can be inspected.
  DriverInterfaceTest() { host_.SetDriverClients(&driver_); }
  // Reads a record out of raw bytes by copying rather than casting, so a packed or misaligned
  // record is never accessed through a bad pointer.
  template <typename T>
  static T As(const std::string& bytes) {
    // Value-initialised, so input shorter than T leaves the remaining fields zero instead of
    // garbage.
    T value{};
    // Copies at most sizeof T bytes, so a longer input is truncated and cannot overrun value.
    std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
    return value;
  }

  // Fake host that the interface reaches the driver through.
  platform::testing::FakeHost host_;
  // Records each selector call and plays whatever responder, refusal or short reply a test has
  // set.
  FakeDriverClients driver_;
  // The object under test.
  TDriverInterface driver_interface_;
};

// The second connect only raises the count: open stays at one and close is not called until the
// count returns to zero.
TEST_F(DriverInterfaceTest, NestedBracketsShareOneConnectionOpenedByTheFirstAndClosedByTheLast) {
  driver_interface_.ConnectToDriver();
  driver_interface_.ConnectToDriver();
  driver_interface_.DisconnectFromDriver();
  EXPECT_TRUE(driver_interface_.IsConnected());
  EXPECT_EQ(driver_.opens(), 1);
  EXPECT_TRUE(driver_.CallsOf(kDriverSelectorClose).empty());
  driver_interface_.DisconnectFromDriver();
  EXPECT_FALSE(driver_interface_.IsConnected());
  EXPECT_EQ(driver_.CallsOf(kDriverSelectorOpen).size(), 1u);
  EXPECT_EQ(driver_.CallsOf(kDriverSelectorClose).size(), 1u);
  EXPECT_EQ(driver_.closes(), 1);
}

// An unmatched disconnect must not drive the count below zero, or the next bracket
// would never open (or close) the connection.
TEST_F(DriverInterfaceTest, TheUseCountNeverGoesBelowZero) {
  // Two unmatched disconnects on a fresh interface must leave the count at zero rather than minus
  // two.
  driver_interface_.DisconnectFromDriver();
  driver_interface_.DisconnectFromDriver();
  EXPECT_EQ(driver_interface_.ReturnUseCount(), 0);
  driver_interface_.ConnectToDriver();
  EXPECT_TRUE(driver_interface_.IsConnected());
  driver_interface_.DisconnectFromDriver();
  EXPECT_FALSE(driver_interface_.IsConnected());
  EXPECT_EQ(driver_interface_.ReturnUseCount(), 0);
}

// A failed open still counts as a use, so the count is 1 while disconnected; the retry raises it
// to 2, which is why two disconnects follow.
TEST_F(DriverInterfaceTest, AFailedOpenKeepsTheCountAndTheNextConnectRetries) {
  driver_.SetNoDriver(true);
  driver_interface_.ConnectToDriver();
  EXPECT_EQ(driver_.open_failures_fired(), 1);
  EXPECT_FALSE(driver_interface_.IsConnected());
  EXPECT_EQ(driver_interface_.ReturnUseCount(), 1);
  EXPECT_FALSE(driver_interface_.IsDriverRunning());
  driver_.SetNoDriver(false);
  driver_interface_.ConnectToDriver();
  EXPECT_TRUE(driver_interface_.IsConnected());
  driver_interface_.DisconnectFromDriver();
  driver_interface_.DisconnectFromDriver();
  EXPECT_FALSE(driver_interface_.IsConnected());
}

// With no open connection the call reports kKernFailure, sets the reply size to zero and makes no
// driver call at all; SendApplicationIsActive reports paramErr instead.
TEST_F(DriverInterfaceTest, ACallBeforeAnyConnectionFailsWithoutReachingTheDriver) {
  uint32_t word = 0;
  size_t size = sizeof word;
  EXPECT_EQ(driver_interface_.SendCommandToDriver(kDriverSelectorGetVersion, nullptr, 0, &word, &size),
            platform::kKernFailure);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(driver_.calls().empty());
  EXPECT_EQ(driver_interface_.SendApplicationIsActive(1), paramErr);
  EXPECT_TRUE(driver_.calls().empty());
}

// The IDs go out 16 at a time, and each reply record lands at its ID's position.
TEST_F(DriverInterfaceTest, VolumeCountersAreAskedInBatchesOfSixteenAndFilledInOrder) {
  // Writes one record for each requested ID, with ioRequests set to the ID times ten, so for IDs 1
  // to 20 record i must read (i + 1) * 10.
  driver_.SetResponder(kDriverSelectorGetVolumeIOCountAndState, [](const std::string& in, std::string* out) {
    const auto request = As<DriverVolumeCountsRequest>(in);
    for (uint32_t i = 0; i < request.count; ++i) {
      VolumeIOCountAndStateRec rec{};
      rec.ioRequests = request.volumeIDs[i] * 10;
      rec.progress = 100;
      std::memcpy(out->data() + i * sizeof rec, &rec, sizeof rec);
    }
    return platform::kIOReturnSuccess;
  });
  std::vector<MVUID> ids;
  for (MVUID id = 1; id <= 20; ++id) ids.push_back(id);
  std::vector<VolumeIOCountAndStateRec> records(20);
  driver_interface_.ConnectToDriver();
  ASSERT_EQ(driver_interface_.GetVolumeIOCountAndState(ids.data(), records.data(), 20), noErr);
  driver_interface_.DisconnectFromDriver();
  const auto calls = driver_.CallsOf(kDriverSelectorGetVolumeIOCountAndState);
  // 20 IDs split into one full batch of 16 and one batch of 4.
  ASSERT_EQ(calls.size(), 2u);
  // Packed fields are read by value: a reference to one may be misaligned.
  EXPECT_EQ(uint32_t{As<DriverVolumeCountsRequest>(calls[0].input).count}, 16u);
  EXPECT_EQ(uint32_t{As<DriverVolumeCountsRequest>(calls[1].input).count}, 4u);
  // The second batch starts at ID 17, the first ID after the sixteen already sent.
  EXPECT_EQ(uint64_t{As<DriverVolumeCountsRequest>(calls[1].input).volumeIDs[0]}, 17u);
  // Size of the request record for a full batch of sixteen; capacity is the room the call gave the
  // reply.
  EXPECT_EQ(calls[0].input.size(), 132u);
  EXPECT_EQ(calls[0].capacity, 512u);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(records[i].ioRequests, (i + 1) * 10) << i;
}

// The responder fills the whole reply with 0x77, but the fake shortens it to 480 bytes. The
// records start as 0xEE, so reading zero proves that neither the stale bytes nor the partial reply
// survive.
TEST_F(DriverInterfaceTest, AShortCounterReplyFailsTheBatchAndLeavesEveryRecordZero) {
  driver_.SetResponder(kDriverSelectorGetVolumeIOCountAndState, [](const std::string&, std::string* out) {
    std::memset(out->data(), 0x77, out->size());
    return platform::kIOReturnSuccess;
  });
  driver_.ShortReply(kDriverSelectorGetVolumeIOCountAndState, 480);
  std::vector<MVUID> ids(3, 9);
  std::vector<VolumeIOCountAndStateRec> records(3);
  std::memset(records.data(), 0xEE, records.size() * sizeof records[0]);
  driver_interface_.ConnectToDriver();
  EXPECT_EQ(driver_interface_.GetVolumeIOCountAndState(ids.data(), records.data(), 3), paramErr);
  driver_interface_.DisconnectFromDriver();
  EXPECT_EQ(driver_.short_replies_fired(), 1);
  for (const auto& r : records) {
    EXPECT_EQ(r.ioRequests, 0u);
    EXPECT_EQ(r.state, 0u);
    EXPECT_EQ(r.progress, 0u);
  }
}

// Twenty names take more than one batch, yet only one refusal fires. The loop stops at the first
// refused batch, still returns noErr and closes the connection it opened for itself.
TEST_F(DriverInterfaceTest, ClearingDiskCountersReportsSuccessEvenWhenRefused) {
  driver_.RefuseSelector(kDriverSelectorClearDiskIOAndErrorCounts, platform::kIOReturnError);
  std::vector<DriverBSDName> names(20);
  for (size_t i = 0; i < names.size(); ++i) SetDriverBSDName(names[i], ("disk" + std::to_string(i)).c_str());
  EXPECT_EQ(driver_interface_.ClearDiskIOAndErrorCounts(names.data(), 20), noErr);
  EXPECT_EQ(driver_.refusals_fired(), 1) << "the loop stops at the first refused batch";
  EXPECT_FALSE(driver_interface_.IsConnected());
}

// Every request/reply selector: a reply of the wrong size is a failure, and the
// caller's output is zero rather than stale bytes of an earlier answer.
TEST_F(DriverInterfaceTest, AReplyOfTheWrongSizeFailsEverySelectorAndLeavesNoStaleBytes) {
  // One row per selector: the call under test writes into a caller buffer of exactly size bytes.
  struct Case {
    uint32_t selector;
    std::function<OSErr(TDriverInterface&, uint8_t* output, size_t size)> call;
    size_t size;
  };
  const Case cases[] = {
      {kDriverSelectorGetNewVolumeID,
       [](TDriverInterface& d, uint8_t* out, size_t) { return d.GetNewVolumeID(7, reinterpret_cast<MVUID*>(out)); },
       sizeof(MVUID)},
      {kDriverSelectorGetDiskVolumeStates,
       [](TDriverInterface& d, uint8_t* out, size_t) {
         DriverGetDiskVolumeStateInputRec in{};
         return d.GetDiskVolumeStates(in, reinterpret_cast<DriverGetDiskVolumeStateOutputRec*>(out));
       },
       sizeof(DriverGetDiskVolumeStateOutputRec)},
      {kDriverSelectorConvertReadOnlySecondary,
       [](TDriverInterface& d, uint8_t* out, size_t) {
         DriverConvertReadOnlySecondaryInputRec in{};
         return d.ConvertReadOnlySecondary(in, reinterpret_cast<DriverConvertReadOnlySecondaryOutputRec*>(out));
       },
       sizeof(DriverConvertReadOnlySecondaryOutputRec)},
      {kDriverSelectorGetVolumeLoadedDiskList,
       [](TDriverInterface& d, uint8_t* out, size_t) {
         return d.GetVolumeLoadedDiskList(7, reinterpret_cast<DriverVolumeLoadedDiskListRec*>(out));
       },
       sizeof(DriverVolumeLoadedDiskListRec)},
      {kDriverSelectorGetBSDNameForVolumeID,
       [](TDriverInterface& d, uint8_t* out, size_t) {
         // The name call is mapped so that this row passes only when the call reports noErr with
         // an empty name; any other result becomes noErr and fails the expectation.
         return d.GetBSDNameForVolumeID(7, reinterpret_cast<char*>(out)) == noErr && out[0] == 0 ? paramErr
                                                                                                 : noErr;
       },
       kDriverBSDNameBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    // The reply is filled with 'A' bytes so that stale reply data would be visible in the output.
    driver_.SetResponder(c.selector, [](const std::string&, std::string* out) {
      std::memset(out->data(), 0x41, out->size());
      return platform::kIOReturnSuccess;
    });
    // One byte short of the record size the call expects.
    driver_.ShortReply(c.selector, c.size - 1);
    // Pre-filled with 0xEE, so the zero check below proves that the output was cleared.
    std::vector<uint8_t> output(c.size, 0xEE);
    EXPECT_EQ(c.call(driver_interface_, output.data(), c.size), paramErr);
    EXPECT_EQ(output, std::vector<uint8_t>(c.size, 0));
    // Each wrapper brackets its own connection, so even a failed call must leave it closed.
    EXPECT_FALSE(driver_interface_.IsConnected());
  }
  // One short reply per row confirms that every selector actually reached the driver.
  EXPECT_EQ(driver_.short_replies_fired(), static_cast<int>(std::size(cases)));
}

// Names and paths in replies are read as C strings: a full 16-byte field gets its
// terminator before anyone reads it.
TEST_F(DriverInterfaceTest, NamesInRepliesAreAlwaysTerminated) {
  // Fills all 16 bytes with 'x' and no terminator, so strlen can only stop at the terminator that
  // the interface writes.
  driver_.SetResponder(kDriverSelectorGetBSDNameForVolumeID, [](const std::string&, std::string* out) {
    std::memset(out->data(), 'x', out->size());
    return platform::kIOReturnSuccess;
  });
  char name[kDriverBSDNameBytes];
  ASSERT_EQ(driver_interface_.GetBSDNameForVolumeID(7, name), noErr);
  EXPECT_EQ(std::strlen(name), kDriverBSDNameBytes - 1);

  driver_.SetResponder(kDriverSelectorGetVolumeLoadedDiskList, [](const std::string&, std::string* out) {
    std::memset(out->data(), 'y', out->size());
    return platform::kIOReturnSuccess;
  });
  DriverVolumeLoadedDiskListRec list{};
  ASSERT_EQ(driver_interface_.GetVolumeLoadedDiskList(7, &list), noErr);
  // Each name in the list gets the same treatment: 15 'y' characters followed by a terminator.
  for (const DriverBSDName& n : list.bsdNames) EXPECT_EQ(std::strlen(n), kDriverBSDNameBytes - 1);
}

TEST_F(DriverInterfaceTest, SplitAndAddSecondaryCountsOutsideOneToSixteenAreRefusedBeforeSending) {
  // Zero, one past sixteen and the largest 32-bit value are refused for both calls; the empty call
  // log shows that no connection was even attempted.
  for (uint32_t count : {0u, 17u, 0xFFFFFFFFu}) {
    DriverSplitMirrorRec split{};
    split.volumeID = 1;
    split.diskCount = count;
    EXPECT_EQ(driver_interface_.SplitMirrorVolume(split), paramErr) << count;
    EXPECT_EQ(driver_interface_.AddSecondaryDisks(1, count), paramErr) << count;
  }
  EXPECT_TRUE(driver_.calls().empty());
  // Sixteen, the upper bound, passes. The volume ID is left zero here, so it is not part of the
  // check.
  DriverSplitMirrorRec split{};
  split.diskCount = 16;
  EXPECT_EQ(driver_interface_.SplitMirrorVolume(split), noErr);
  EXPECT_EQ(driver_interface_.AddSecondaryDisks(1, 16), noErr);
  EXPECT_EQ(driver_.CallsOf(kDriverSelectorSplitMirrorVolume).size(), 1u);
  EXPECT_EQ(driver_.CallsOf(kDriverSelectorAddSecondaryDisks).size(), 1u);
}

TEST_F(DriverInterfaceTest, SingleRecordWrappersSendTheirRecordAndReportRefusals) {
  // The wrapper packs volume ID, command and parameter into one DriverObjectCommand record and
  // asks for no reply, hence the zero capacity.
  ASSERT_EQ(driver_interface_.SendDriverObjectCommand(0xABC, kDriverObjectRebuildMirror, 1), noErr);
  const auto sent = driver_.CallsOf(kDriverSelectorObjectCommand);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].input.size(), sizeof(DriverObjectCommand));
  const auto command = As<DriverObjectCommand>(sent[0].input);
  EXPECT_EQ(command.volumeID, 0xABCu);
  // The value that kDriverObjectRebuildMirror carries on the wire.
  EXPECT_EQ(command.command, 2u);
  EXPECT_EQ(command.parameter, 1u);
  EXPECT_EQ(sent[0].capacity, 0u);

  // A refused selector surfaces as paramErr, and the wrapper still closes its connection.
  driver_.RefuseSelector(kDriverSelectorSetVolumeOptimization, platform::kIOReturnNotFound);
  EXPECT_EQ(driver_interface_.SetVolumeOptimization(0xABC, 2), paramErr);
  EXPECT_EQ(driver_.refusals_fired(), 1);
  EXPECT_FALSE(driver_interface_.IsConnected());

  // A name that cannot be terminated in 16 bytes is not sent cut.
  EXPECT_EQ(driver_interface_.SetMirrorPrimaryDisk(0xABC, "disk123456789012"), paramErr);
  // Sixteen characters leave no room for a terminator in a 16-byte field, so the call fails before
  // sending.
  EXPECT_TRUE(driver_.CallsOf(kDriverSelectorSetMirrorPrimaryDisk).empty());
}

TEST_F(DriverInterfaceTest, RelatedVolumeAnswerAndRunningVersion) {
  // The first reply byte is taken as the related flag.
  driver_.SetResponder(kDriverSelectorTestForRelatedVolume, [](const std::string&, std::string* out) {
    (*out)[0] = 1;
    return platform::kIOReturnSuccess;
  });
  Boolean related = 0;
  EXPECT_EQ(driver_interface_.TestForRelatedVolume(5, &related), noErr);
  EXPECT_EQ(related, 1);
  EXPECT_FALSE(driver_interface_.IsDriverRunning()) << "a zero version is no running driver";
  // The version is asked anew on each call: once the responder changes, IsDriverRunning turns true
  // without any reconnect.
  driver_.SetResponder(kDriverSelectorGetVersion, [](const std::string&, std::string* out) {
    (*out)[0] = 0x03;
    (*out)[1] = 0x20;
    (*out)[2] = static_cast<char>(0x80);
    return platform::kIOReturnSuccess;
  });
  EXPECT_TRUE(driver_interface_.IsDriverRunning());
  // The first reply byte is read as majorRev.
  EXPECT_EQ(driver_interface_.GetRunningDriverVersion().majorRev, 0x03);
}

}  // namespace
