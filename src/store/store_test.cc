/*
 * Runs both state stores against real files and compares what is on disk afterwards (bytes,
 * permission bits, directory entries) and the exact log lines with what is expected, since the
 * stores return no reason for a failure. The fixture gives each test its own directory and log
 * capture; tests put files there directly, act through a store, then read back both through the
 * store and past it. Failures come from real file system states where possible, and from a
 * replacement file writer or a small mounted tmpfs where a full or read-only disk is needed. Logs
 * add up within a test, so a test that provokes several failures clears the capture between them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/fd.h"
#include "statefile/yaml_reader.h"
#include "statefile/yaml_writer.h"
#include "store/attachment_store.h"
#include "store/vm_store.h"
#include "support/example_state.h"
#include "support/fakes.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace compute::store {
namespace {

using domain::ComputeAttachment;
using domain::ComputeVM;
using statefile::MarshalList;
using testsupport::Loaded;
namespace fs = std::filesystem;

// The owner is the store's key, so two calls with the same owner make records that replace each
// other whatever their id. The password holds a colon and a space, which YAML cannot keep as plain
// text, so each written record also exercises quoting. The owner is moved last because the name
// and password are built from it first.
ComputeVM vm(std::string owner, std::string id, int64_t port = 0) {
  ComputeVM v;
  v.Spec.Name = owner + "-name";
  v.Spec.Password = "pw: " + owner;
  v.Status.ID = std::move(id);
  v.Status.Port = port;
  v.OwnerID = std::move(owner);
  return v;
}

// Here the key is the ID, not the disk: two attachments with the same disk and different IDs are
// separate records. The VM is the same in all of them, so records made here differ by ID and disk
// alone.
ComputeAttachment att(std::string id, std::string diskID) {
  ComputeAttachment a;
  a.Spec.VMID = "web-1";
  a.Spec.DiskID = std::move(diskID);
  a.Status.ID = std::move(id);
  return a;
}

// Shortens each record to owner/id in file order, so vm("b", "2") becomes "b/2". One comparison
// then checks which records are left, which version of each, and their order.
std::vector<std::string> owners(const std::vector<ComputeVM>& vms) {
  std::vector<std::string> out;
  for (const ComputeVM& v : vms) out.push_back(v.OwnerID + "/" + v.Status.ID);
  return out;
}

// A fresh directory per test, umask 022, and the log lines without their time.
class StoreTest : public testing::Test {
 protected:
  // The mask belongs to the whole process, so the old one is kept and put back afterwards. With
  // 022, a file created with 0666 gets 0644 and a directory created with 0777 gets 0755, whatever
  // mask the test run was started with.
  void SetUp() override { oldMask_ = umask(022); }
  void TearDown() override { umask(oldMask_); }

  std::string path(std::string_view name) const { return (fs::path(dir_) / name).string(); }

  static std::string read(const std::string& p) { return testsupport::ReadAll(p); }

  static void write(const std::string& p, std::string_view text, mode_t mode = 0600) {
    {
      // The inner block closes the stream, and so flushes the text, before the mode is set and
      // before a store reads the file.
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out << text;
    }
    // The mode has to be set by chmod: creation is subject to the umask, which would turn 0666
    // into 0644, and truncating an existing file leaves its old mode. A failed ASSERT here leaves
    // this helper only; the calling test goes on.
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
  }
  static mode_t modeOf(const std::string& p) { return testsupport::ModeOf(p); }
  // Names in the test directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted to compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> logs() const { return capture_.Lines(); }

  // Must stay declared before dir_, which is initialised from it: members are initialised in the
  // order of their declaration.
  testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  mode_t oldMask_ = 0;
  testsupport::LogCapture capture_;
};

TEST_F(StoreTest, LoadAllOfMissingEmptyOrBracketsFileIsEmptyWithoutLog) {
  VMStore store(path("vms.yml"));
  EXPECT_TRUE(Loaded(store).empty());
  // Each of these texts holds no record and counts as a good read of an empty list, so nothing may
  // be logged, unlike for a text that cannot be parsed.
  for (std::string_view text : {"", "[]", "[]\n", "null\n", "# nothing yet\n"}) {
    SCOPED_TRACE(testing::PrintToString(text));
    write(path("vms.yml"), text);
    EXPECT_TRUE(Loaded(store).empty());
  }
  EXPECT_TRUE(logs().empty());
  EXPECT_EQ(entries(), (std::vector<std::string>{"vms.yml"}));  // reads never write
}

// Reads of a settled file are kept: whatever way the file changes after such a
// read, the next read sees the change.
TEST_F(StoreTest, EveryChangeAfterAKeptReadIsSeen) {
  // Both records have the same owner, so they share a key: adding b through the store replaces a
  // and leaves one record, which is why that case below wants b alone.
  const ComputeVM a = vm("web-1", "vm-a");
  const ComputeVM b = vm("web-1", "vm-b");  // the same length as a
  const std::string textA = MarshalList<ComputeVM>({a}).value();
  const std::string textB = MarshalList<ComputeVM>({b}).value();
  ASSERT_EQ(textA.size(), textB.size());
  const std::string p = path("vms.yml");

  struct Case {
    std::string_view name;
    std::function<void()> change;
    std::vector<ComputeVM> want;
  };
  // Changes the file without a rename, so device and inode stay the same and only size or
  // timestamps can give the change away. With a text of the same size and the old times put back,
  // ctime is the one field of the identity left to differ, and futimens cannot set that one back.
  auto inPlace = [&](const std::string& text, bool keepTimes) {
    struct stat before {};
    ASSERT_EQ(stat(p.c_str(), &before), 0);
    base::UniqueFd fd(open(p.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(ftruncate(fd.get(), 0), 0);
    ASSERT_EQ(pwrite(fd.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    if (keepTimes) {  // an editor that puts the old times back: only ctime moves
      const timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(futimens(fd.get(), times), 0);
    }
  };
  // Each case changes a different part of the identity: the inode for a rename, the size for a
  // longer text, ctime alone for the restored times. The last two want an empty list, so records
  // kept from the earlier read must not stand in for a file that is broken or gone.
  const std::vector<Case> cases = {
      {"replaced by rename, same size",
       [&] {
         write(p + ".new", textB);
         fs::rename(p + ".new", p);
       },
       {b}},
      {"rewritten in place, other size",
       [&] {
         inPlace(MarshalList<ComputeVM>({a, b}).value(), false);
       },
       {a, b}},
      {"rewritten in place, same size, old times", [&] { inPlace(textB, true); }, {b}},
      {"changed by the store", [&] { VMStore(p).Add(b); }, {b}},
      {"replaced by something unreadable", [&] { write(p, "- {\n"); }, {}},
      {"removed", [&] { fs::remove(p); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts again from the one record a and with a new store, so neither the file nor
    // a kept read carries over from the case before.
    write(p, textA);
    // A settle time of zero lets a file written a moment ago be kept at once; with the default of
    // two seconds the second load would read the file again and the kept read would go untested.
    VMStore store(p, base::RealFileWriter(), std::chrono::nanoseconds(0));
    ASSERT_EQ(Loaded(store), (std::vector<ComputeVM>{a}));
    ASSERT_EQ(Loaded(store), (std::vector<ComputeVM>{a}));  // the kept read
    c.change();
    EXPECT_EQ(Loaded(store), c.want);
  }
}

// A file changed within the settle time of the read before may keep its size
// and times; with the default settle time that read is not kept.
TEST_F(StoreTest, ASameSizeChangeRightAfterAReadIsSeen) {
  const ComputeVM a = vm("web-1", "vm-a");
  const ComputeVM b = vm("web-1", "vm-b");
  const std::string p = path("vms.yml");
  write(p, MarshalList<ComputeVM>({a}).value());
  // The default settle time matters here: the file was written just now, well within two seconds,
  // so the load below must not be kept.
  VMStore store(p);
  ASSERT_EQ(Loaded(store), (std::vector<ComputeVM>{a}));
  struct stat before {};
  ASSERT_EQ(stat(p.c_str(), &before), 0);
  {
    base::UniqueFd fd(open(p.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const std::string text = MarshalList<ComputeVM>({b}).value();
    // No truncation is needed: both texts have the same length, so this overwrites every byte and
    // leaves the size as it was. With mtime put back below, a coarse ctime could be equal too, and
    // then the identity alone would not show the change.
    ASSERT_EQ(pwrite(fd.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(futimens(fd.get(), times), 0);
  }
  EXPECT_EQ(Loaded(store), (std::vector<ComputeVM>{b}));
}

// A list that held anything before holds the file's records after, as a
// fresh one does.
TEST_F(StoreTest, LoadIntoAListThatHeldRecordsGivesWhatAFreshListGets) {
  const std::string p = path("vms.yml");
  const ComputeVM a = vm("web-1", "vm-a", 2200);
  const ComputeVM b = vm("web-2", "vm-b");
  VMStore store(p, base::RealFileWriter(), std::chrono::nanoseconds(0));
  // Three old records against a file that is missing: the list has to shrink to nothing, and a
  // missing file still counts as a good read.
  std::vector<ComputeVM> held = {b, b, b};
  EXPECT_TRUE(store.Load(held));  // no file yet
  EXPECT_TRUE(held.empty());
  write(p, MarshalList<ComputeVM>({a, b}).value());
  // The first pass reads the file and the second is served from the kept records, so both ways of
  // filling the caller's list are covered.
  for (std::string_view read : {"the first read", "the kept read"}) {
    SCOPED_TRACE(read);
    // One old record against two in the file, so the list has to grow as well as have its first
    // element overwritten, including a port that b does not set.
    held = {b};
    EXPECT_TRUE(store.Load(held));
    EXPECT_EQ(held, (std::vector<ComputeVM>{a, b}));
    EXPECT_EQ(Loaded(store), held);
  }
  // The store's own change replaces the file, so the records kept by the loop above no longer
  // stand for it.
  store.Delete(a);
  EXPECT_TRUE(store.Load(held));
  EXPECT_EQ(held, (std::vector<ComputeVM>{b}));
  EXPECT_TRUE(logs().empty());
}

// A failed read is told apart, logged once, and leaves the list empty.
TEST_F(StoreTest, LoadOfAFileThatCannotBeReadIsFalseAndEmpty) {
  struct Case {
    std::string_view name = {};
    std::function<void(const std::string&)> make = {};
  };
  const Case cases[] = {
      {"unreadable text", [](const std::string& p) { write(p, "- ownerid: a\n  ownerid: b\n"); }},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first letter of the case name makes the file name, "u.yml" and "a.yml", so the directory
    // is not created where the text file already stands. A new case needs a different first
    // letter.
    const std::string p = path(std::string(c.name.substr(0, 1)) + ".yml");
    c.make(p);
    VMStore store(p);
    capture_.Clear();
    // The list starts with a record so that an empty result shows Load cleared it.
    std::vector<ComputeVM> held = {vm("web-1", "vm-a")};
    EXPECT_FALSE(store.Load(held));
    EXPECT_TRUE(held.empty());
    const std::vector<std::string> got = logs();
    ASSERT_EQ(got.size(), 1u);
    // Only the start of the message is compared, because the two causes fail at different steps:
    // the text when it is parsed, the directory when it is read.
    EXPECT_NE(got[0].find(" msg=\"vm store "), std::string::npos) << got[0];
  }
}

// The parent directory "a" does not exist either, and it must still be missing after both
// constructors: directories are made by the first change.
TEST_F(StoreTest, CreatingAStoreTouchesNothing) {
  VMStore vms(path("a/vms.yml"));
  AttachmentStore atts(path("a/attachments.yml"));
  EXPECT_TRUE(entries().empty());
}

TEST_F(StoreTest, DeleteOnMissingFileMakesTheDirectoriesAndAnEmptyList) {
  std::string p = path("root/state/vms.yml");
  VMStore store(p);
  // No record has this key, as there is no file, yet a Delete still writes: it makes both
  // directory levels and then a file holding an empty list.
  store.Delete(vm("nobody", "x"));
  EXPECT_EQ(read(p), "[]\n");
  EXPECT_EQ(modeOf(path("root")), 0755u);
  EXPECT_EQ(modeOf(path("root/state")), 0755u);
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_TRUE(logs().empty());
}

TEST_F(StoreTest, AddOnMissingFileWritesOneRecord) {
  std::string p = path("work/vms.yml");
  VMStore store(p);
  ComputeVM v = vm("web-1", "vm-1", 2222);
  store.Add(v);
  EXPECT_EQ(read(p), MarshalList<ComputeVM>({v}).value());
  EXPECT_EQ(Loaded(store), (std::vector<ComputeVM>{v}));
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  EXPECT_TRUE(logs().empty());
}

TEST_F(StoreTest, VMAddReplacesEveryRecordOfTheOwnerAndAppendsIt) {
  VMStore store(path("vms.yml"));
  store.Add(vm("a", "1"));
  store.Add(vm("b", "2"));
  store.Add(vm("c", "3"));
  // Joins two list texts into one valid list, giving a/1, b/2, c/3, a/other-id. The store itself
  // would not produce two records of one owner, so the duplicate has to be written by hand; the
  // Add then drops both and appends a/4.
  write(path("vms.yml"),
        read(path("vms.yml")) + MarshalList<ComputeVM>({vm("a", "other-id")}).value());
  store.Add(vm("a", "4"));
  EXPECT_EQ(owners(Loaded(store)), (std::vector<std::string>{"b/2", "c/3", "a/4"}));
}

TEST_F(StoreTest, AttachmentAddReplacesByStatusIDOnly) {
  AttachmentStore store(path("attachments.yml"));
  store.Add(att("a1", "disk-7"));
  store.Add(att("a2", "disk-7"));  // same disk, other ID: both stay
  // Only the disk differs from the first a1, so the old record goes and the new one lands behind
  // a2, not in its former place.
  ComputeAttachment replaced = att("a1", "disk-9");
  store.Add(replaced);
  EXPECT_EQ(Loaded(store), (std::vector<ComputeAttachment>{att("a2", "disk-7"), replaced}));
  EXPECT_EQ(modeOf(path("attachments.yml")), 0644u);
}

TEST_F(StoreTest, DeleteRemovesEveryRecordWithTheKeyAndKeepsTheOrder) {
  write(path("vms.yml"),
        MarshalList<ComputeVM>({vm("a", "1"), vm("b", "2"), vm("a", "3"), vm("c", "4")}).value());
  VMStore vms(path("vms.yml"));
  // Just the owner counts for a VM, so a/1 and a/3 both go although the id given matches neither.
  // In the same way the disk passed to the attachment Delete below plays no part.
  vms.Delete(vm("a", "unrelated-id"));
  EXPECT_EQ(owners(Loaded(vms)), (std::vector<std::string>{"b/2", "c/4"}));

  AttachmentStore atts(path("attachments.yml"));
  atts.Add(att("a1", "d"));
  atts.Add(att("a2", "d"));
  atts.Add(att("a3", "d"));
  atts.Delete(att("a2", "whatever"));
  EXPECT_EQ(Loaded(atts), (std::vector<ComputeAttachment>{att("a1", "d"), att("a3", "d")}));
  EXPECT_TRUE(logs().empty());
}

// Pins the exact layout, key order and quoting of the written file, which a round trip through the
// store would not notice changing. Loading it again then shows that no field is lost.
TEST_F(StoreTest, WritesTheExampleAttachmentsFileByteForByte) {
  AttachmentStore store(path("attachments.yml"));
  ComputeAttachment first = {
      .Spec = {.VMID = "web-1", .DiskID = "disk-7", .DevicePath = "/dev/sdb"},
      .Status = {.ID = "att-42",
                 .CreatedAt = "2025-01-31T14:00:00Z",
                 .UpdatedAt = "2025-01-31T14:05:09.042000",
                 .Phase = "DONE"},
      .OwnerID = "tenant-3"};
  ComputeAttachment second = {
      .Spec = {.VMID = "web-2", .DiskID = "disk-8", .DevicePath = ""},
      .Status = {.ID = "att-43", .UpdatedAt = "2025-01-31T14:05:11.500000", .Phase = "DONE"},
      .OwnerID = "tenant-3"};
  store.Add(first);
  store.Add(second);
  EXPECT_EQ(read(path("attachments.yml")), testsupport::kExampleAttachments);
  EXPECT_EQ(Loaded(store), (std::vector<ComputeAttachment>{first, second}));
}

TEST_F(StoreTest, ExtraKeysAreGoneAfterTheNextWrite) {
  // The keys flavor and comment have no field in the record. Reading skips them without a log
  // line, and since a change writes the file anew from the records, they do not survive it; the
  // inline maps come back in the writer's own layout as well.
  write(path("vms.yml"),
        "- spec: {name: web, flavor: large}\n"
        "  status: {id: vm-1}\n"
        "  ownerid: a\n"
        "  comment: hand-made\n");
  VMStore store(path("vms.yml"));
  ComputeVM a;
  a.Spec.Name = "web";
  a.Status.ID = "vm-1";
  a.OwnerID = "a";
  EXPECT_EQ(Loaded(store), (std::vector<ComputeVM>{a}));
  store.Add(vm("b", "vm-2"));
  EXPECT_EQ(read(path("vms.yml")), MarshalList<ComputeVM>({a, vm("b", "vm-2")}).value());
  EXPECT_TRUE(logs().empty());
}

TEST_F(StoreTest, UnreadableFileLoadsEmptyWithTheReasonAndStaysUntouched) {
  struct Case {
    std::string_view text = {};
    std::string_view log = {};
  };
  // One failure for each stage: broken syntax, a repeated key, and a value of the wrong type.
  // Positions count from one: in the third text "lots" follows four spaces, the nine characters of
  // "memorymb:" and a space, so it starts at column 15.
  const Case cases[] = {
      {"- ownerid: a\n  notes: [1, 2\n",
       "level=ERROR msg=\"vm store unmarshal\" err=\"line 3 column 1: did not find expected ',' "
       "or ']' (while parsing a flow sequence at line 2 column 10)\""},
      {"- ownerid: a\n  ownerid: b\n",
       "level=ERROR msg=\"vm store unmarshal\" err=\"line 2 column 3: mapping key "
       "\\\"ownerid\\\" already defined\""},
      {"- spec:\n    memorymb: lots\n",
       "level=ERROR msg=\"vm store unmarshal\" err=\"line 2 column 15: record 1 "
       "spec.memorymb: expected an integer, found text \\\"lots\\\"\""},
  };
  VMStore store(path("vms.yml"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    capture_.Clear();
    write(path("vms.yml"), c.text);
    EXPECT_TRUE(Loaded(store).empty());
    EXPECT_EQ(logs(), (std::vector<std::string>{std::string(c.log)}));
    EXPECT_EQ(read(path("vms.yml")), c.text);
  }
  // Loading alone does not set a broken file aside; that happens when a change is about to replace
  // it.
  EXPECT_EQ(entries(), (std::vector<std::string>{"vms.yml"}));
}

TEST_F(StoreTest, UnreadableFileIsSetAsideBeforeItIsReplaced) {
  std::string p = path("vms.yml");
  const std::string broken = "- ownerid: precious\n  ownerid: twice\n";
  write(p, broken);
  VMStore store(p);
  // An unreadable file counts as an empty list for the change, so the new file will hold the new
  // record alone. The old bytes must therefore be moved away before the write, and the two log
  // lines appear in that order.
  store.Add(vm("new", "1"));
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "level=ERROR msg=\"vm store unmarshal\" err=\"line 2 column 3: mapping key "
                        "\\\"ownerid\\\" already defined\"",
                        "level=ERROR msg=\"vm store unreadable file set aside\" path=" + p +
                            " savedAs=" + p + ".unreadable.1",
                    }));
  EXPECT_EQ(read(p + ".unreadable.1"), broken);
  EXPECT_EQ(modeOf(p + ".unreadable.1"), 0600u);
  EXPECT_EQ(owners(Loaded(store)), (std::vector<std::string>{"new/1"}));

  // A second bad file goes to the next free name; the first stays as it was.
  write(p, "{{{");
  // A Delete replaces the file too, so it has to set the broken one aside just as an Add does. The
  // name ending in 1 is taken, so the number goes up to 2.
  store.Delete(vm("new", "1"));
  EXPECT_EQ(read(p + ".unreadable.1"), broken);
  EXPECT_EQ(read(p + ".unreadable.2"), "{{{");
  EXPECT_EQ(read(p), "[]\n");
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"vms.yml", "vms.yml.unreadable.1", "vms.yml.unreadable.2"}));
}

// Setting aside depends on whether the read failed, not on whether it found records: the emptied
// file is a good read, so record a is gone without a copy or a log line.
TEST_F(StoreTest, ReadableFilesAreNeverSetAside) {
  VMStore store(path("vms.yml"));
  store.Add(vm("a", "1"));
  write(path("vms.yml"), "");  // empty reads as an empty list
  store.Add(vm("b", "2"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"vms.yml"}));
  EXPECT_TRUE(logs().empty());
}

TEST_F(StoreTest, FilesAreWrittenWithTheirKindsPermissionBits) {
  VMStore vms(path("vms.yml"));
  AttachmentStore atts(path("attachments.yml"));
  // Leftovers with loose bits must not pass them on.
  write(path("vms.yml"), "[]\n", 0644);
  // The mode given at creation has no effect on a file that already exists, so reusing this
  // leftover would carry 0666 over to the state file through the rename. The expected 0600 and
  // 0644 require a newly created temp file or an explicit mode.
  write(path("vms.yml.tmp"), "stale", 0666);
  write(path("attachments.yml.tmp"), "stale", 0666);
  vms.Add(vm("a", "1"));
  atts.Add(att("a1", "d"));
  EXPECT_EQ(modeOf(path("vms.yml")), 0600u);
  EXPECT_EQ(modeOf(path("attachments.yml")), 0644u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"attachments.yml", "vms.yml"}));
}

TEST_F(StoreTest, ALeftoverTempFileLinkedElsewhereIsNotWrittenThrough) {
  write(path("other"), "keep me", 0666);
  // Both names now lead to the same inode, so truncating and writing the temp file would overwrite
  // the other file. The leftover name has to be removed and a new file created under it.
  ASSERT_EQ(link(path("other").c_str(), path("vms.yml.tmp").c_str()), 0);
  VMStore store(path("vms.yml"));
  store.Add(vm("a", "1"));
  EXPECT_EQ(read(path("other")), "keep me");
  EXPECT_EQ(owners(Loaded(store)), (std::vector<std::string>{"a/1"}));
}

TEST_F(StoreTest, FailedRenameLeavesTheTargetAndTheTempFile) {
  // Root ignores directory permissions, so a directory stands in the target's place.
  std::string p = path("vms.yml");
  // Makes two steps fail: reading a directory and renaming a file over one. Unlike a FIFO or a
  // file that is too long, a directory is not set aside, so the change goes on as far as the
  // rename.
  ASSERT_TRUE(fs::create_directory(p));
  write(p + "/inside", "untouched");
  write(p + ".tmp", "stale", 0666);
  VMStore store(p);
  store.Add(vm("a", "1"));
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "level=WARN msg=\"vm store read\" err=\"read " + p + ": Is a directory\"",
                        "level=ERROR msg=\"vm store rename\" err=\"" + p + ".tmp -> " + p +
                            ": rename " + p + ".tmp " + p + ": Is a directory\"",
                    }));
  EXPECT_TRUE(fs::is_directory(p));
  EXPECT_EQ(read(p + "/inside"), "untouched");
  // The failed rename leaves the complete new list in the temp file, with the mode of a state file
  // and nothing left of the stale text.
  EXPECT_EQ(read(p + ".tmp"), MarshalList<ComputeVM>({vm("a", "1")}).value());
  EXPECT_EQ(modeOf(p + ".tmp"), 0600u);

  // The next successful write replaces both.
  fs::remove_all(p);
  capture_.Clear();
  store.Add(vm("b", "2"));
  // The leftover temp file is not read back: it held a/1, yet the new file holds b/2 alone.
  EXPECT_EQ(read(p), MarshalList<ComputeVM>({vm("b", "2")}).value());
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  EXPECT_TRUE(logs().empty());
}

// The two stores word a rename failure differently: the VM store puts the temp and target paths in
// front of the error, and this one logs the error by itself. Shared code has to keep that
// difference.
TEST_F(StoreTest, AttachmentStoreLogsTheBareRenameError) {
  std::string p = path("attachments.yml");
  ASSERT_TRUE(fs::create_directory(p));
  AttachmentStore store(p);
  store.Delete(att("a1", "d"));
  EXPECT_EQ(logs(),
            (std::vector<std::string>{
                "level=WARN msg=\"attachment store read\" err=\"read " + p + ": Is a directory\"",
                "level=ERROR msg=\"attachment store rename\" err=\"rename " + p + ".tmp " + p +
                    ": Is a directory\"",
            }));
  EXPECT_EQ(read(p + ".tmp"), "[]\n");
  EXPECT_EQ(modeOf(p + ".tmp"), 0644u);
}

TEST_F(StoreTest, FailedTempWriteLeavesTheStateFile) {
  std::string p = path("vms.yml");
  VMStore store(p);
  store.Add(vm("a", "1"));
  const std::string before = read(p);
  ASSERT_TRUE(fs::create_directory(p + ".tmp"));
  // The entry inside keeps the directory from being empty, so not even a call that removes empty
  // directories could clear the temp name.
  write(p + ".tmp/x", "");
  store.Add(vm("b", "2"));
  EXPECT_EQ(logs(), (std::vector<std::string>{"level=ERROR msg=\"vm store write tmp\" "
                                              "err=\"remove " +
                                              p + ".tmp: Is a directory\""}));
  EXPECT_EQ(read(p), before);
}

TEST_F(StoreTest, FailedMkdirWritesNothing) {
  // A regular file stands where a directory is needed. The read then fails with "Not a directory"
  // rather than as a missing file, so it is logged, and the mkdir failure ends the change before
  // anything is written.
  write(path("file"), "not a directory");
  AttachmentStore store(path("file/sub/attachments.yml"));
  store.Add(att("a1", "d"));
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "level=WARN msg=\"attachment store read\" err=\"open " +
                            path("file/sub/attachments.yml") + ": Not a directory\"",
                        "level=ERROR msg=\"attachment store mkdir\" err=\"mkdir " + path("file") +
                            ": Not a directory\"",
                    }));
  EXPECT_EQ(read(path("file")), "not a directory");
}

TEST_F(StoreTest, RecordThatCannotBeWrittenLeavesTheFileAsItWas) {
  std::string p = path("vms.yml");
  VMStore store(p);
  store.Add(vm("a", "1"));
  const std::string before = read(p);
  ComputeVM bad = vm("b", "2");
  // The first byte opens a two-byte UTF-8 sequence and the second is no continuation byte. The log
  // counts records from one, so this one, appended after a/1, is record 2.
  bad.Spec.Password = "\xc3\x28";
  store.Add(bad);
  EXPECT_EQ(logs(), (std::vector<std::string>{"level=ERROR msg=\"vm store marshal\" "
                                              "err=\"record 2 spec.password: text is not "
                                              "valid UTF-8\""}));
  EXPECT_EQ(read(p), before);
  // The list is turned into text before any file is touched, so a record that cannot be written
  // leaves no temp file either.
  EXPECT_FALSE(fs::exists(p + ".tmp"));
}

TEST_F(StoreTest, StampsStayPlainAndZonedTimesAreQuoted) {
  AttachmentStore store(path("attachments.yml"));
  ComputeAttachment a = att("a1", "d");
  a.Status.CreatedAt = "2025-01-31T14:00:00Z";
  a.Status.UpdatedAt = "2025-01-31T14:05:09.042000";
  store.Add(a);
  std::string text = read(path("attachments.yml"));
  // The line breaks and the four spaces of indent in the pattern make it match the whole line, so
  // a value with other quoting would not be found.
  EXPECT_NE(text.find("\n    createdat: \"2025-01-31T14:00:00Z\"\n"), std::string::npos);
  EXPECT_NE(text.find("\n    updatedat: 2025-01-31T14:05:09.042000\n"), std::string::npos);
  EXPECT_EQ(Loaded(store), (std::vector<ComputeAttachment>{a}));
}

TEST_F(StoreTest, ConcurrentWritersLoseNoChange) {
  VMStore store(path("vms.yml"));
  constexpr int kThreads = 4;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each name is used once, "t0-0" to "t3-19", so no Add replaces another's record and all 4
        // * 20 = 80 must remain. Two changes that started from the same list would drop one of
        // them, so reading and writing have to happen under one exclusive lock.
        store.Add(vm(fmt::format("t{}-{}", t, i), "id"));
        // Nothing is deleted here, so after a thread's own Add every read must find something; an
        // empty result would mean it saw a file that was missing or half written.
        EXPECT_FALSE(Loaded(store).empty());
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(Loaded(store).size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_TRUE(logs().empty());
}

// A state file's path holding what is no regular file, or too much, is read as
// unreadable at once: no wait for a writer, no endless read.
TEST_F(StoreTest, WhatIsNoRegularFileOrTooLongIsUnreadableAndSetAside) {
  struct Case {
    std::string name = {};
    std::function<void(const std::string&)> make = {};
    std::string cause = {};  // after "read <path>: "
  };
  // Each kind would trap a careless read: opening a FIFO for reading normally blocks until a
  // writer comes, /dev/zero has no end, and the sparse file is one byte over the limit of
  // 268435456 while taking up almost no disk space.
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "not a regular file (FIFO)"},
      {"dev-zero", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
       "not a regular file (character device)"},
      {"sparse",
       [](const std::string& p) {
         write(p, "[]\n");
         fs::resize_file(p, kMaxStateFileBytes + 1);  // a hole: no data written
       },
       fmt::format("larger than {} bytes", kMaxStateFileBytes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory per case keeps the file names the same and lets the set-aside numbers start at 1
    // each time.
    fs::create_directory(path(c.name));
    const std::string vmsPath = path(c.name + "/vms.yml");
    const std::string attsPath = path(c.name + "/attachments.yml");
    c.make(vmsPath);
    c.make(attsPath);
    struct stat before {};
    // lstat looks at the symlink itself, not at the device behind it. The same inode under the
    // set-aside name later shows that the entry was renamed, neither copied nor followed.
    ASSERT_EQ(lstat(vmsPath.c_str(), &before), 0);
    VMStore vms(vmsPath);
    AttachmentStore atts(attsPath);
    capture_.Clear();
    EXPECT_TRUE(Loaded(vms).empty());
    EXPECT_TRUE(Loaded(atts).empty());
    EXPECT_EQ(logs(),
              (std::vector<std::string>{
                  "level=WARN msg=\"vm store read\" err=\"read " + vmsPath + ": " + c.cause + "\"",
                  "level=WARN msg=\"attachment store read\" err=\"read " + attsPath + ": " +
                      c.cause + "\"",
              }));

    // A change keeps what was there under another name and writes a good file.
    vms.Add(vm("a", "1"));
    atts.Add(att("a1", "d"));
    EXPECT_EQ(owners(Loaded(vms)), (std::vector<std::string>{"a/1"}));
    EXPECT_EQ(Loaded(atts), (std::vector<ComputeAttachment>{att("a1", "d")}));
    struct stat aside {};
    ASSERT_EQ(lstat((vmsPath + ".unreadable.1").c_str(), &aside), 0);
    EXPECT_EQ(aside.st_ino, before.st_ino);
    EXPECT_TRUE(fs::exists(attsPath + ".unreadable.1"));
  }
}

// Puts files in place through the real calls, but fails the step it is told
// to as a full disk fails it; the write step first puts half of the text in
// the file, as a disk that fills up during the write does.
struct FullDiskWriter final : base::FileWriter {
  std::string failing;  // "write", "sync", "rename", "sync dir" or "" for none

  // For "write", half of the text really reaches the file, 50 bytes of 100 for instance, before
  // the error is returned, so a cut-off temp file is left behind. For "sync", the text is complete
  // and only the result says it failed. Both must keep the store from renaming.
  Result<> WriteFile(const std::string& path, std::string_view data, mode_t mode,
                     base::WriteOptions options) override {
    if (failing == "write") {
      if (Result<> r = base::WriteFile(path, data.substr(0, data.size() / 2), mode,
                                       {.exclusive = options.exclusive});
          !r) {
        return r;
      }
      return SysError(ENOSPC, "write {}", path);
    }
    if (Result<> r = base::WriteFile(path, data, mode, options); !r) return r;
    if (failing == "sync") return SysError(ENOSPC, "sync {}", path);
    return {};
  }
  // Fails before the real call, so the target is untouched and the temp file stays.
  Result<> Rename(const std::string& from, const std::string& to) override {
    if (failing == "rename") return SysError(ENOSPC, "rename {} {}", from, to);
    return base::Rename(from, to);
  }
  // The store syncs the directory after the rename, so by the time this fails the new file is
  // already in place; that is the case marked as replaced below.
  Result<> SyncDir(const std::string& dir) override {
    if (failing == "sync dir") return SysError(ENOSPC, "sync {}", dir);
    return base::SyncDir(dir);
  }
};

TEST_F(StoreTest, AFullDiskKeepsTheOldFileWholeAndTheNextWriteLosesNothing) {
  const std::string p = path("vms.yml");
  const std::string tmp = p + ".tmp";
  struct Case {
    std::string step = {};
    std::string log = {};
    bool replaced = false;  // whether the new list is in place all the same
  };
  const Case cases[] = {
      {"write",
       "level=ERROR msg=\"vm store write tmp\" err=\"write " + tmp + ": No space left on device\""},
      {"sync",
       "level=ERROR msg=\"vm store write tmp\" err=\"sync " + tmp + ": No space left on device\""},
      {"rename", "level=ERROR msg=\"vm store rename\" err=\"" + tmp + " -> " + p + ": rename " +
                     tmp + " " + p + ": No space left on device\""},
      {"sync dir",
       "level=ERROR msg=\"vm store sync dir\" err=\"sync " + dir_ + ": No space left on device\"",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    fs::remove(p);
    // The store keeps a reference to the writer, so the writer is declared first and outlives it.
    // That reference also lets the test switch the failing step on and off while the store is in
    // use.
    FullDiskWriter disk;
    VMStore store(p, disk);
    store.Add(vm("a", "1"));
    store.Add(vm("b", "2"));
    const std::string before = read(p);
    capture_.Clear();

    // Set only after two good changes, so there is an older list to lose.
    disk.failing = c.step;
    store.Add(vm("c", "3"));
    EXPECT_EQ(logs(), (std::vector<std::string>{c.log}));
    if (c.replaced) {
      EXPECT_EQ(owners(Loaded(store)), (std::vector<std::string>{"a/1", "b/2", "c/3"}));
    } else {
      EXPECT_EQ(read(p), before);
      EXPECT_EQ(owners(Loaded(store)), (std::vector<std::string>{"a/1", "b/2"}));
    }

    // Space is back: the change is made again, and nothing stored before is lost.
    disk.failing.clear();
    capture_.Clear();
    // After a failed directory sync c is already stored, and the repeat replaces it by its key
    // instead of adding a second one. All four cases therefore end with the same list, so a change
    // that was logged as failed can simply be made again.
    store.Add(vm("c", "3"));
    store.Add(vm("d", "4"));
    EXPECT_EQ(owners(Loaded(store)), (std::vector<std::string>{"a/1", "b/2", "c/3", "d/4"}));
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_TRUE(logs().empty());
  }
}

// A small tmpfs on dir, for as long as the object lives. Mounting needs root;
// Mounted() tells whether it worked.
class ScopedTmpfs {
 public:
  ScopedTmpfs(std::string dir, std::string options)
      : dir_(std::move(dir)), options_(std::move(options)) {
    fs::create_directories(dir_);
    // errno is taken directly after the failed call, before another call can change it, so that
    // the skip message can name the reason.
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options_.c_str()) == 0;
    if (!mounted_) error_ = errno;
  }
  ~ScopedTmpfs() {
    // A plain unmount fails while something on the mount is still in use; the lazy one then
    // detaches it from the tree anyway. The object is local to a test body, so it is gone before
    // the fixture's temporary directory is.
    if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same directory a second time.
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  bool Mounted() const { return mounted_; }
  std::string Error() const { return strerror(error_); }
  // Remounts it read-only or writable again; true when that worked.
  bool SetReadOnly(bool readOnly) const {
    // A remount sets the flags anew instead of adding to them, so those of the first mount are
    // repeated here.
    unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", flags, options_.c_str()) == 0;
  }

 private:
  std::string dir_;
  std::string options_;
  bool mounted_ = false;
  int error_ = 0;
};

// Writes blocks to path until the file system has no room left.
void fillUp(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  int err = 0;
  while (err == 0) err = base::WriteAll(fd, block);
  ::close(fd);
  // The loop ends at any error, so this makes sure it was lack of space. On a tmpfs of 64k at most
  // 16 blocks of 4096 bytes fit, so it ends quickly; on an ordinary disk it would fill the disk.
  ASSERT_EQ(err, ENOSPC);
}

TEST_F(StoreTest, AFullFileSystemKeepsBothFilesWholeUntilSpaceReturns) {
  ScopedTmpfs small(path("small"), "size=64k,mode=0755");
  // Mounting needs privileges the test run may not have, so a refusal skips the test instead of
  // failing it.
  if (!small.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.Error();
  VMStore vms(path("small/vms.yml"));
  AttachmentStore atts(path("small/attachments.yml"));
  vms.Add(vm("a", "1"));
  atts.Add(att("a1", "d"));
  const std::string vmsBefore = read(path("small/vms.yml"));
  const std::string attsBefore = read(path("small/attachments.yml"));
  fillUp(path("small/filler"));

  // The expected log names the write, not the open: the temp file can still be created on the full
  // tmpfs, but there is no room for its data. The state files are not opened for writing, so they
  // keep their bytes.
  vms.Add(vm("b", "2"));
  atts.Add(att("a2", "d"));
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "level=ERROR msg=\"vm store write tmp\" err=\"write " +
                            path("small/vms.yml.tmp") + ": No space left on device\"",
                        "level=ERROR msg=\"attachment store write tmp\" err=\"write " +
                            path("small/attachments.yml.tmp") + ": No space left on device\"",
                    }));
  EXPECT_EQ(read(path("small/vms.yml")), vmsBefore);
  EXPECT_EQ(read(path("small/attachments.yml")), attsBefore);
  EXPECT_EQ(owners(Loaded(vms)), (std::vector<std::string>{"a/1"}));

  ASSERT_TRUE(fs::remove(path("small/filler")));
  capture_.Clear();
  vms.Add(vm("b", "2"));
  atts.Add(att("a2", "d"));
  EXPECT_EQ(owners(Loaded(vms)), (std::vector<std::string>{"a/1", "b/2"}));
  EXPECT_EQ(Loaded(atts), (std::vector<ComputeAttachment>{att("a1", "d"), att("a2", "d")}));
  // The failed changes may have left temp files behind; the changes made once there is room again
  // must leave none.
  EXPECT_FALSE(fs::exists(path("small/vms.yml.tmp")));
  EXPECT_FALSE(fs::exists(path("small/attachments.yml.tmp")));
  EXPECT_TRUE(logs().empty());
}

TEST_F(StoreTest, AReadOnlyDirectoryNamesTheFailedCreateAndKeepsTheFile) {
  ScopedTmpfs work(path("work"), "size=64k,mode=0755");
  if (!work.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << work.Error();
  const std::string p = path("work/vms.yml");
  VMStore store(p);
  store.Add(vm("a", "1"));
  const std::string before = read(p);
  ASSERT_TRUE(work.SetReadOnly(true));

  // Reading still works on a read-only mount, so the change gets as far as creating the temp file.
  // The error names the open, one step earlier than on a full disk.
  store.Add(vm("b", "2"));
  EXPECT_EQ(logs(), (std::vector<std::string>{"level=ERROR msg=\"vm store write tmp\" err=\"open " +
                                              p + ".tmp: Read-only file system\""}));
  EXPECT_EQ(read(p), before);

  ASSERT_TRUE(work.SetReadOnly(false));
  capture_.Clear();
  // The failed Add is not remembered by the store, so the caller has to make it again once the
  // mount can be written.
  store.Add(vm("b", "2"));
  EXPECT_EQ(owners(Loaded(store)), (std::vector<std::string>{"a/1", "b/2"}));
  EXPECT_TRUE(logs().empty());
}

}  // namespace
}  // namespace compute::store
