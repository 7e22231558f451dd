/*
 * Tests TMKextCacheBuffer against caches that the bootmedia_testing helpers write and read back as
 * JSON: count, length, cputype, contiguous, and per extension its id, version, and part hashes,
 * times, sizes and stored flags. MKextCacheTest builds a System/Library/Extensions tree in a
 * temporary folder, writes a starting cache, and makes bundles on disk. Each test drives load,
 * add, remove and write, then compares the read-back JSON with the one from before. Other cases
 * corrupt a valid cache's bytes, or break bundles and write targets, and check that each is
 * refused and leaves bytes and files unchanged.
 */
#include "tool/bootmedia/mkext_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/big_endian.h"
#include "platform/testing/temp_dir.h"
#include "tool/bootmedia/testing/mkext_python.h"

namespace {

using bootmedia_testing::InfoPlist;
using bootmedia_testing::ReadCacheWithPython;
using bootmedia_testing::RunMKextTool;
using bootmedia_testing::WriteCacheWithPython;
using nlohmann::json;
using platform::testing::ReadFile;
using platform::testing::TempDir;
using platform::testing::WriteFile;

constexpr char kDriverId[] = "com.mirovane.driver.Mirovane";

// Runs RunMKextTool's sha1 command and strips trailing newlines, so the result compares directly
// with the sha1 strings in the read-back JSON.
std::string Sha1(const std::string& path) {
  int status = -1;
  std::string out = RunMKextTool({"sha1", path}, &status);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Returns the entries sorted and without . and ..; comparing the whole list catches a temporary
// file left beside the cache. A folder that cannot be opened gives an empty list.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

void SetTimes(const std::string& path, time_t atime, time_t mtime, long nsec) {
  // Both times get the same nanoseconds; AT_SYMLINK_NOFOLLOW dates a link itself rather than its
  // target.
  struct timespec times[2] = {{atime, nsec}, {mtime, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Identifiers in table order (null for an entry whose property list cannot be read).
std::vector<json> Ids(const json& cache) {
  std::vector<json> ids;
  // value() yields null JSON for an entry without an id.
  for (const json& k : cache["kexts"]) ids.push_back(k.value("id", json()));
  return ids;
}

// A disc's library folder in a temporary folder: System/Library/Extensions and the
// cache beside it, and extension bundles made on disk.
class MKextCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdir makes a single level, so each folder is created in order.
    ASSERT_EQ(::mkdir(dir_.Sub("System").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(library_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(extensions_.c_str(), 0755), 0);
  }

  void WriteCache(const json& kexts, int cputype = -1) {
    std::string out;
    // cputype defaults to -1; the helper's output is printed when writing fails.
    ASSERT_TRUE(WriteCacheWithPython(cache_, {{"kexts", kexts}, {"cputype", cputype}}, &out)) << out;
  }
  json ReadBack() {
    std::string out;
    json read = ReadCacheWithPython(cache_, &out);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function returning a value; a
    // null result then fails the comparisons that follow.
    EXPECT_FALSE(read.is_null()) << out;
    return read;
  }

  // A bundle at extensions_/name with a property list naming `executable` in
  // Contents/MacOS, holding `module` beside two decoy files; dated plistTime and
  // moduleTime.
  std::string MakeBundle(const std::string& name, const std::string& id, const std::string& version,
                         const std::string& module, time_t plistTime = 1111111111,
                         time_t moduleTime = 1122334455) {
    const std::string bundle = extensions_ + "/" + name;
    const std::string plist = bundle + "/Contents/Info.plist";
    // The property list names the executable Mirovane only when there is a module; an empty module
    // gives a list naming none.
    EXPECT_TRUE(WriteFile(plist, InfoPlist(id, version, module.empty() ? "" : "Mirovane")));
    SetTimes(plist, plistTime, plistTime, 0);
    if (!module.empty()) {
      EXPECT_TRUE(WriteFile(bundle + "/Contents/MacOS/Mirovane", module));
      // The decoys sort before and after Mirovane, so taking the first or last file of a listing
      // instead of the named executable would pick a decoy.
      EXPECT_TRUE(WriteFile(bundle + "/Contents/MacOS/Aaa-notes", "decoy"));
      EXPECT_TRUE(WriteFile(bundle + "/Contents/MacOS/zzz", "decoy"));
      // Only the property list and the executable are dated, and these are the times the cache
      // must record.
      SetTimes(bundle + "/Contents/MacOS/Mirovane", moduleTime, moduleTime, 0);
    }
    return bundle;
  }

  static std::string CodeLike(size_t size, uint32_t seed) {
    // Seeded, so each size and seed pair gives the same bytes. About a quarter of the steps append
    // 4 to 23 zero bytes; the rest append a big-endian 4-byte word drawn from 24 * 64 values. The
    // repetition makes the result compress, unlike random noise, and it is cut to exactly size
    // bytes.
    std::mt19937 rng(seed);
    std::string out;
    while (out.size() < size) {
      if (rng() % 4 == 0) {
        out.append(4 + rng() % 20, '\0');
      } else {
        const uint32_t op = 0x38000000u + (rng() % 24) * 0x04000000u + (rng() % 64);
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(op >> s));
      }
    }
    out.resize(size);
    return out;
  }

  std::string Bytes() {
    size_t len = 0;
    const uint8_t* data = cache.GetBufferAndSize(&len);
    // Returns an empty string when nothing is loaded, so tests can check both an unchanged block
    // and an emptied one.
    return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), len);
  }

  TempDir dir_;
  // Members initialise in declaration order, so dir_ exists before library_ and the paths built
  // from it.
  const std::string library_ = dir_.Sub("System/Library");
  const std::string extensions_ = library_ + "/Extensions";
  const std::string cache_ = library_ + "/Extensions.mkext";
  TMKextCacheBuffer cache;
};

TEST_F(MKextCacheTest, TheDriverJoinsAnotherWritersCacheWhichKeepsEveryOtherExtension) {
  // Another writer's cache with a compressed entry, a fully stored one and one without executable;
  // these three must keep their JSON exactly.
  WriteCache(json::array({
      {{"id", "com.example.a"}, {"module_seed", 1}, {"module_size", 30000}},
      {{"id", "com.example.b"}, {"store_plist", true}, {"store_module", true},
       {"module_seed", 2}, {"module_size", 500}},
      {{"id", "com.example.codeless"}},
  }));
  const json before = ReadBack();
  const std::string module = CodeLike(60000, 3);
  const std::string bundle = MakeBundle("Mirovane.kext", kDriverId, "1.2.3", module);
  // Set after MakeBundle, because creating the bundle inside Extensions changes the folder's
  // times.
  SetTimes(extensions_, 1500000000, 1500000100, 123456789);

  ASSERT_TRUE(cache.InitWithPathname(cache_));
  // The trailing slash checks that a bundle path ending in one is accepted.
  ASSERT_TRUE(cache.AddKextToCacheWithPathname(bundle + "/"));
  ASSERT_TRUE(cache.WriteCacheToPathname(cache_));

  // Dated one second after the extensions folder, to the microsecond, with the
  // folder's access time (looked at before anything reads the file); no file left
  // beside it.
  struct stat st {};
  ASSERT_EQ(::stat(cache_.c_str(), &st), 0);
  // 1500000100 plus one second; 123456789 ns truncated to the microsecond gives 123456000 on the
  // next line.
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000101);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456000);
  EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
  EXPECT_EQ(Names(library_), (std::vector<std::string>{"Extensions", "Extensions.mkext"}));

  const json after = ReadBack();
  EXPECT_EQ(after["count"], 4);
  EXPECT_TRUE(after["contiguous"]);
  EXPECT_EQ(Ids(after), (std::vector<json>{"com.example.a", "com.example.b", "com.example.codeless",
                                           kDriverId}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(after["kexts"][i], before["kexts"][i]) << i;
  const json& driver = after["kexts"][3];
  EXPECT_EQ(driver["version"], "1.2.3");
  EXPECT_EQ(driver["plist"]["sha1"], Sha1(bundle + "/Contents/Info.plist"));
  EXPECT_EQ(driver["plist"]["time"], 1111111111);
  EXPECT_EQ(driver["module"]["sha1"], Sha1(bundle + "/Contents/MacOS/Mirovane"));
  EXPECT_EQ(driver["module"]["size"], module.size());
  EXPECT_EQ(driver["module"]["time"], 1122334455);
  // CodeLike data compresses, so the module is kept compressed.
  EXPECT_FALSE(driver["module"]["stored"]);

  std::string version;
  size_t index = 0;
  EXPECT_TRUE(cache.FindMKextWithBundleIdentifier(kDriverId, &version, &index));
  EXPECT_EQ(version, "1.2.3");
  // Index 3: the driver is appended after the three kept entries.
  EXPECT_EQ(index, 3u);
}

TEST_F(MKextCacheTest, AddingTheDriverAgainReplacesEveryEarlierEntryOfIt) {
  // An earlier entry of the driver in the middle, and a second one an older tool left.
  WriteCache(json::array({
      {{"id", "com.example.a"}, {"module_seed", 1}, {"module_size", 3000}},
      {{"id", kDriverId}, {"version", "1.0"}, {"module_seed", 2}, {"module_size", 3000}},
      {{"id", "com.example.c"}, {"module_seed", 3}, {"module_size", 3000}},
      {{"id", kDriverId}, {"version", "0.9"}, {"module_seed", 4}, {"module_size", 3000}},
  }));
  const json before = ReadBack();
  ASSERT_TRUE(cache.InitWithPathname(cache_));
  const std::string module = CodeLike(20000, 5);
  ASSERT_TRUE(cache.AddKextToCacheWithPathname(MakeBundle("M.kext", kDriverId, "2.0", module)));
  ASSERT_TRUE(cache.WriteCacheToPathname(cache_));

  const json after = ReadBack();
  // Both earlier driver entries are gone, the others keep their order, and the new entry comes
  // last.
  EXPECT_EQ(Ids(after), (std::vector<json>{"com.example.a", "com.example.c", kDriverId}));
  EXPECT_EQ(after["kexts"][0], before["kexts"][0]);
  EXPECT_EQ(after["kexts"][1], before["kexts"][2]);
  EXPECT_EQ(after["kexts"][2]["version"], "2.0");
  EXPECT_TRUE(after["contiguous"]);
}

TEST_F(MKextCacheTest, AnEntryThatCannotBeReadIsPassedOverSoTheDriverIsNeverAddedTwice) {
  WriteCache(json::array({
      {{"id", "com.example.broken"}, {"garbage_plist", true}, {"module_seed", 1}, {"module_size", 100}},
      {{"id", kDriverId}, {"version", "1.0"}, {"module_seed", 2}, {"module_size", 3000}},
  }));
  ASSERT_TRUE(cache.InitWithPathname(cache_));
  // 9 lies outside the table, so a match has to overwrite it.
  size_t index = 9;
  EXPECT_TRUE(cache.FindMKextWithBundleIdentifier(kDriverId, nullptr, &index));
  EXPECT_EQ(index, 1u);
  ASSERT_TRUE(cache.AddKextToCacheWithPathname(MakeBundle("M.kext", kDriverId, "2.0", CodeLike(5000, 1))));
  ASSERT_TRUE(cache.WriteCacheToPathname(cache_));
  const json after = ReadBack();
  // The unreadable entry is kept; only the readable driver entry was replaced.
  EXPECT_EQ(Ids(after), (std::vector<json>{nullptr, kDriverId}));
  EXPECT_EQ(after["kexts"][1]["version"], "2.0");
}

TEST_F(MKextCacheTest, RemovingLeavesTheOthersAndTheLastRemovalLeavesAHeaderOnly) {
  WriteCache(json::array({
      {{"id", "com.example.a"}, {"module_seed", 1}, {"module_size", 3000}},
      {{"id", kDriverId}, {"module_seed", 2}, {"module_size", 3000}, {"store_module", true}},
      {{"id", "com.example.c"}},
  }));
  const json before = ReadBack();
  ASSERT_TRUE(cache.InitWithPathname(cache_));
  const std::string original = Bytes();
  // Removing an absent identifier succeeds without touching the block.
  EXPECT_TRUE(cache.RemoveMKextFromCache("com.example.absent"));
  EXPECT_EQ(Bytes(), original);

  ASSERT_TRUE(cache.RemoveMKextFromCache(kDriverId));
  ASSERT_TRUE(cache.WriteCacheToPathname(cache_));
  json after = ReadBack();
  EXPECT_EQ(Ids(after), (std::vector<json>{"com.example.a", "com.example.c"}));
  EXPECT_EQ(after["kexts"][0], before["kexts"][0]);
  EXPECT_EQ(after["kexts"][1], before["kexts"][2]);
  EXPECT_FALSE(cache.FindMKextWithBundleIdentifier(kDriverId, nullptr, nullptr));

  ASSERT_TRUE(cache.RemoveMKextFromCache("com.example.a"));
  ASSERT_TRUE(cache.RemoveMKextFromCache("com.example.c"));
  ASSERT_TRUE(cache.WriteCacheToPathname(cache_));
  after = ReadBack();  // the reader checks the Adler-32 of bytes 16 to 31
  // A header-only cache of 32 bytes with no entries still carries the loaded header's CPU type.
  EXPECT_EQ(after["length"], 32);
  EXPECT_EQ(after["count"], 0);
  EXPECT_EQ(after["cputype"], -1);
}

TEST_F(MKextCacheTest, StoredPartsAreReadAndAPartCompressionCannotShrinkIsStored) {
  // Written with CPU type 18 and both parts stored, so the stored reading path is used.
  WriteCache(json::array({
      {{"id", kDriverId}, {"version", "0.5"}, {"store_plist", true}, {"store_module", true},
       {"module_seed", 1}, {"module_size", 700}},
  }), 18);
  ASSERT_TRUE(cache.InitWithPathname(cache_));
  std::string version;
  EXPECT_TRUE(cache.FindMKextWithBundleIdentifier(kDriverId, &version, nullptr));
  EXPECT_EQ(version, "0.5");

  // Random bytes do not shrink under compression, so this module must be stored as it is.
  std::mt19937 rng(3);
  std::string noise(4000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  const std::string bundle = MakeBundle("M.kext", kDriverId, "0.6", noise);
  ASSERT_TRUE(cache.AddKextToCacheWithPathname(bundle));
  ASSERT_TRUE(cache.WriteCacheToPathname(cache_));
  const json after = ReadBack();
  ASSERT_EQ(after["count"], 1);
  // The CPU type comes from the loaded header through Rebuild.
  EXPECT_EQ(after["cputype"], 18);
  EXPECT_TRUE(after["kexts"][0]["module"]["stored"]);
  EXPECT_EQ(after["kexts"][0]["module"]["sha1"], Sha1(bundle + "/Contents/MacOS/Mirovane"));
  EXPECT_EQ(after["kexts"][0]["version"], "0.6");
}

TEST_F(MKextCacheTest, ACacheOfSixtyFourExtensionsKeepsThemAllThroughAdditionAndRemoval) {
  json kexts = json::array();
  // Every fifth module is stored and the rest compressed, with sizes from 1500 to 1500 + 37 * 63 =
  // 3831 bytes.
  for (int i = 0; i < 64; ++i) {
    kexts.push_back({{"id", "com.example.k" + std::to_string(i)}, {"module_seed", i},
                     {"module_size", 1500 + 37 * i}, {"store_module", i % 5 == 0}});
  }
  WriteCache(kexts);
  const json before = ReadBack();
  ASSERT_TRUE(cache.InitWithPathname(cache_));
  ASSERT_TRUE(cache.AddKextToCacheWithPathname(MakeBundle("M.kext", kDriverId, "1", CodeLike(9000, 2))));
  ASSERT_TRUE(cache.RemoveMKextFromCache("com.example.k30"));
  // One added and one removed: 64 + 1 - 1.
  EXPECT_EQ(cache.ReturnExtensionCount(), 64u);
  ASSERT_TRUE(cache.WriteCacheToPathname(cache_));
  const json after = ReadBack();
  ASSERT_EQ(after["count"], 64);
  EXPECT_TRUE(after["contiguous"]);
  // j walks the new list while i skips the removed k30.
  for (int i = 0, j = 0; i < 64; ++i) {
    if (i == 30) continue;
    EXPECT_EQ(after["kexts"][j++], before["kexts"][i]) << i;
  }
  EXPECT_EQ(after["kexts"][63]["id"], kDriverId);
}

// Mutations of a valid cache that make it unacceptable; each keeps the checksum right
// unless the checksum is the fault.
struct HostileCase {
  const char* name;
  std::function<void(std::string*)> mutate;
  // When set, the Adler-32 is recomputed after mutating, so the intended check is the one that
  // refuses the cache.
  bool fixChecksum = true;
};

uint8_t* At(std::string* b, size_t offset) { return reinterpret_cast<uint8_t*>(b->data()) + offset; }

TEST_F(MKextCacheTest, HostileCachesAreRefusedAndLeaveNothingLoaded) {
  WriteCache(json::array({
      {{"id", "com.example.a"}, {"module_seed", 1}, {"module_size", 3000}},
      {{"id", kDriverId}, {"module_seed", 2}, {"module_size", 3000}},
  }));
  const std::string valid = ReadFile(cache_);
  // The header and two 32-byte table entries take 96 bytes, so the part data comes after that.
  ASSERT_GT(valid.size(), 96u);
  // Entry i's plist description at 32 + 32 i, its module's at 48 + 32 i.
  const HostileCase cases[] = {
      {"shorter than a header", [](std::string* b) { b->resize(31); }, false},
      {"length field one more than the file",
       [](std::string* b) { StoreBe32(At(b, 8), LoadBe32(At(b, 8)) + 1); }},
      {"checksum off by one", [](std::string* b) { StoreBe32(At(b, 12), LoadBe32(At(b, 12)) + 1); }, false},
      {"version 2", [](std::string* b) { StoreBe32(At(b, 16), 0x02008000); }},
      {"CPU type 7", [](std::string* b) { StoreBe32(At(b, 24), 7); }},
      {"wrong magic", [](std::string* b) { (*b)[0] = 'X'; }},
      {"table past the file", [](std::string* b) { StoreBe32(At(b, 20), 1000); }},
      {"count whose table wraps 32 bits", [](std::string* b) { StoreBe32(At(b, 20), 0x08000000); }},
      {"part inside the table", [](std::string* b) { StoreBe32(At(b, 32), 40); }},
      {"part past the end",
       [](std::string* b) { StoreBe32(At(b, 48 + 32), static_cast<uint32_t>(b->size() - 4)); }},
      {"offset and size wrapping 32 bits", [](std::string* b) {
         // Entry 0's module offset near 2^32 with a 0x200-byte compressed size: offset plus size
         // wraps 32 bits to 0x100.
         StoreBe32(At(b, 48), 0xFFFFFF00);
         StoreBe32(At(b, 52), 0x00000200);
       }},
      {"parts overlapping", [](std::string* b) { StoreBe32(At(b, 64), LoadBe32(At(b, 32)) + 1); }},
      {"real size above the limit", [](std::string* b) { StoreBe32(At(b, 56), 0x7FFFFFFF); }},
      {"present part of no size", [](std::string* b) {
         // compsize and realsize become 0 while the offset is left as it was.
         StoreBe32(At(b, 52), 0);
         StoreBe32(At(b, 56), 0);
       }},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = valid;
    c.mutate(&bytes);
    if (c.fixChecksum) {
      StoreBe32(At(&bytes, 12), static_cast<uint32_t>(adler32(
                                    adler32(0, nullptr, 0), At(&bytes, 16),
                                    static_cast<uInt>(bytes.size() - 16))));
    }
    // Loading the valid cache first shows that a refused cache also discards whatever was loaded.
    ASSERT_TRUE(cache.InitWithBuffer(reinterpret_cast<const uint8_t*>(valid.data()), valid.size()));
    EXPECT_FALSE(cache.InitWithBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_EQ(Bytes(), "");
    ASSERT_TRUE(WriteFile(cache_, bytes));
    EXPECT_FALSE(cache.InitWithPathname(cache_));
    // Nothing is loaded after the refusal, so adding and writing fail too and the file keeps the
    // mutated bytes.
    EXPECT_FALSE(cache.AddKextToCacheWithBuffers(reinterpret_cast<const uint8_t*>("x"), 1, 0, nullptr, 0, 0));
    EXPECT_FALSE(cache.WriteCacheToPathname(cache_));
    EXPECT_EQ(ReadFile(cache_), bytes);
  }
  // Its own CPU types are accepted.
  for (uint32_t cpu : {0xFFFFFFFFu, 18u}) {
    std::string bytes = valid;
    // 0xFFFFFFFF stored here is CPU type -1.
    StoreBe32(At(&bytes, 24), cpu);
    StoreBe32(At(&bytes, 12), static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), At(&bytes, 16),
                                                            static_cast<uInt>(bytes.size() - 16))));
    EXPECT_TRUE(cache.InitWithBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) << cpu;
  }
}

TEST_F(MKextCacheTest, WritingThatCannotBeDoneLeavesEveryFileAsItWas) {
  WriteCache(json::array({{{"id", "com.example.a"}}}));
  const std::string original = ReadFile(cache_);
  ASSERT_TRUE(cache.InitWithPathname(cache_));
  ASSERT_TRUE(cache.AddKextToCacheWithPathname(MakeBundle("M.kext", kDriverId, "1", CodeLike(900, 1))));

  // No file to rewrite: none is made.
  const std::string elsewhere = dir_.Sub("Other.mkext");
  ASSERT_EQ(::mkdir(dir_.Sub("Other").c_str(), 0755), 0);
  // Other exists but Other.mkext does not: the cache is only rewritten, never created.
  EXPECT_FALSE(cache.WriteCacheToPathname(elsewhere));
  EXPECT_NE(::access(elsewhere.c_str(), F_OK), 0);
  // No extensions folder beside it.
  const std::string lone = dir_.Sub("Lone.mkext");
  ASSERT_TRUE(WriteFile(lone, original));
  // Lone.mkext exists but there is no Lone folder to take its times from.
  EXPECT_FALSE(cache.WriteCacheToPathname(lone));
  EXPECT_EQ(ReadFile(lone), original);
  // A link at the path: neither followed nor replaced.
  const std::string victim = dir_.Sub("victim");
  ASSERT_TRUE(WriteFile(victim, "precious"));
  ASSERT_EQ(::unlink(cache_.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), cache_.c_str()), 0);
  // The cache path is now a link to victim: the write is refused, victim keeps its content and the
  // link stays.
  EXPECT_FALSE(cache.WriteCacheToPathname(cache_));
  EXPECT_EQ(ReadFile(victim), "precious");
  struct stat st {};
  ASSERT_EQ(::lstat(cache_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // No temporary file remains in the library folder.
  EXPECT_EQ(Names(library_), (std::vector<std::string>{"Extensions", "Extensions.mkext"}));
  // Nothing loaded: nothing written.
  TMKextCacheBuffer empty;
  EXPECT_FALSE(empty.WriteCacheToPathname(lone));
}

TEST_F(MKextCacheTest, ABundleThatCannotBeReadLeavesTheCacheUnchanged) {
  WriteCache(json::array({{{"id", kDriverId}, {"module_seed", 1}, {"module_size", 100}}}));
  ASSERT_TRUE(cache.InitWithPathname(cache_));
  const std::string original = Bytes();
  // A readable bundle used as a link target and as the place a property list tries to reach.
  const std::string target = MakeBundle("Real.kext", "com.example.real", "1", CodeLike(100, 1));

  struct BundleCase {
    const char* name;
    std::function<std::string()> make;
  };
  const BundleCase cases[] = {
      {"no property list", [&] {
         EXPECT_TRUE(WriteFile(extensions_ + "/A.kext/Contents/MacOS/Mirovane", "x"));
         return extensions_ + "/A.kext";
       }},
      {"property list through a link", [&] {
         EXPECT_TRUE(WriteFile(extensions_ + "/B.kext/Contents/MacOS/Mirovane", "x"));
         EXPECT_EQ(::symlink((target + "/Contents/Info.plist").c_str(),
                             (extensions_ + "/B.kext/Contents/Info.plist").c_str()), 0);
         return extensions_ + "/B.kext";
       }},
      {"executable outside the bundle", [&] {
         EXPECT_TRUE(WriteFile(extensions_ + "/C.kext/Contents/Info.plist",
                               InfoPlist(kDriverId, "9", "../../Real.kext/Contents/MacOS/Mirovane")));
         return extensions_ + "/C.kext";
       }},
      {"executable missing", [&] {
         EXPECT_TRUE(WriteFile(extensions_ + "/D.kext/Contents/Info.plist", InfoPlist(kDriverId, "9", "Gone")));
         return extensions_ + "/D.kext";
       }},
      {"property list without identifier", [&] {
         EXPECT_TRUE(WriteFile(extensions_ + "/E.kext/Contents/Info.plist",
                               "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>"));
         return extensions_ + "/E.kext";
       }},
      {"no bundle", [&] { return extensions_ + "/Missing.kext"; }},
  };
  for (const BundleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refusal leaves the loaded block byte for byte as it was.
    EXPECT_FALSE(cache.AddKextToCacheWithPathname(c.make()));
    EXPECT_EQ(Bytes(), original);
  }
}

TEST(MKextPlistTest, IdentityIsReadAsMacRomanText) {
  struct Case {
    const char* name;
    std::string identifier;
    bool ok;
    std::string expected;
  };
  // Identifiers enter the property list as UTF-8 and come back as single-byte Mac Roman text; a
  // character without a Mac Roman form fails.
  const Case cases[] = {
      {"plain", "com.example.plain", true, "com.example.plain"},
      {"accented letter", "com.exampl\xC3\xA9", true, "com.exampl\x8E"},
      {"apple sign", "a\xEF\xA3\xBF", true, "a\xF0"},
      {"no Mac Roman form", "com.\xC5\x82", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plist = InfoPlist(c.identifier, "1.0");
    ASSERT_FALSE(plist.empty());
    std::string identifier;
    std::string version;
    EXPECT_EQ(ExtractBundleIdentifierAndVersionFromPList(reinterpret_cast<const uint8_t*>(plist.data()),
                                                         plist.size(), &identifier, &version),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(identifier, c.expected);
      EXPECT_EQ(version, "1.0");
    }
  }
  const std::string junk = "not a property list";
  // With both outputs null, parsing alone still decides the result.
  EXPECT_FALSE(ExtractBundleIdentifierAndVersionFromPList(reinterpret_cast<const uint8_t*>(junk.data()),
                                                          junk.size(), nullptr, nullptr));
}

}  // namespace
