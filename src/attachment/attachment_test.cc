/*
 * Tests attaching a disk to a VM, detaching it and asking whether it is plugged in, with a
 * scripted QMP peer in QEMU's place. Usually a test gives replies() a map from exact command text
 * to answers, starts a QmpPeer on the fixture's socket path, calls the operation and stops the
 * peer. It then compares the result with the commands received and often with the log lines and
 * the pauses noted by the fake clock. The constants at the top serve both as keys of that map and
 * as expected commands, so a change in the JSON that is sent has to be made there too. Loops over
 * cases put a new peer on the same path in each round, so they remove the socket file first, and
 * clear the log where its lines are compared.
 */
#include "attachment/attachment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/quote.h"
#include "host/observer.h"
#include "support/child.h"
#include "support/fake_clock.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/qmp_peer.h"
#include "support/sample_vm.h"

namespace compute::attachment {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::QmpAnswer;
using testsupport::QmpPeer;

// The command texts are compared as whole strings, so a changed space or key order is enough to
// miss them. Disk id d-1 gives the node name blk_d_1 and the device id hot_d_1. The node name ties
// the two steps together: drive_add creates blk_d_1 and device_add refers to it with
// drive=blk_d_1.
const std::string kDrive =
    R"({"execute": "human-monitor-command", "arguments": {"command-line": "drive_add 0 file=/images/hot.raw,if=none,format=raw,node-name=blk_d_1"}})";
const std::string kDevice =
    R"({"execute": "human-monitor-command", "arguments": {"command-line": "device_add driver=virtio-blk-pci,drive=blk_d_1,id=hot_d_1"}})";
// QEMU answers device_del before the guest has let go of the device. A good reply therefore does
// not mean that the node is free, which is why the node removal after it may be refused and tried
// again.
const std::string kDeviceDel = R"({"execute": "device_del", "arguments": {"id": "hot_d_1"}})";
const std::string kNodeDel =
    R"({"execute": "blockdev-del", "arguments": {"node-name": "blk_d_1"}})";
// Sent after drive_add has reported a duplicate node, to learn which file the existing blk_d_1
// holds.
const std::string kQueryNodes =
    R"({"execute": "query-named-block-nodes", "arguments": {"flat": true}})";
// Attach asks this first, to see whether the disk's device is still there, and again after a
// refused device, to find the drive it added. Detach asks it after giving up on the node, and
// IsPlugged sends nothing else.
const std::string kQueryBlock = R"({"execute": "query-block"})";
// As the QMP client sends a human-monitor command.
const std::string kDriveDel =
    R"({"arguments":{"command-line":"drive_del none0"},"execute":"human-monitor-command"})";
// A null-co node of size 0, to be put under a device that the guest does not release. Its name
// comes from the disk id as well, so a later detach of the same disk can meet the node of an
// earlier one as a duplicate.
const std::string kStandInAdd =
    R"({"execute": "blockdev-add", "arguments": {"driver": "null-co", "node-name": "nul_d_1", "size": 0}})";
// QEMU keeps devices that were given an id under /machine/peripheral and the others under
// /machine/peripheral-anon, as the VM's own disks in kVMDisks show. The path can thus be built
// from the device id alone.
const std::string kStandInSet =
    R"({"execute": "qom-set", "arguments": {"path": "/machine/peripheral/hot_d_1", "property": "drive", "value": "nul_d_1"}})";

// Replies as QEMU 7.2 gives them.
const std::string kDriveOK = R"({"return": "OK\r\n"})";
// In the human monitor device_add prints nothing when it succeeds, so the empty string is the good
// answer and printed text, even OK, is a refusal. The tests use the same reply as the good answer
// to drive_del.
const std::string kDeviceOK = R"({"return": ""})";
// The good answer to device_del, blockdev-del, blockdev-add and qom-set. For drive_add and
// device_add it counts as a refusal, because their outcome has to come as a string.
const std::string kEmpty = R"({"return": {}})";
// The answer to a node removal that makes detach pause and try again.
const std::string kInUse =
    R"({"error": {"class": "GenericError", "desc": "Node blk_d_1 is in use"}})";
// A refusal that comes as a plain return value, without an error member. It leads attach to look
// at the node already there instead of failing at once, provided that the name in it is blk_d_1
// exactly.
const std::string kDuplicateNode = R"({"return": "Duplicate nodes with node-name='blk_d_1'\r\n"})";
// An event can arrive between a command and its reply. The client has to pass over it and go on to
// the line that holds the return value.
const std::string kEvent =
    R"({"timestamp": {"seconds": 1, "microseconds": 2}, "event": "DEVICE_DELETED", "data": {"device": "hot_d_1", "path": "/machine/peripheral/hot_d_1"}})";
// query-block replies, shortened, as QEMU 7.2 lists the block backends. Every
// VM has its own disk and seed.
const std::string kVMDisks =
    R"({"device": "virtio0", "inserted": {"node-name": "#block161", "file": "disk.qcow2"}, )"
    R"("qdev": "/machine/peripheral-anon/device[0]/virtio-backend"}, )"
    R"({"device": "virtio1", "inserted": {"node-name": "#block390", "file": "cloudinit.iso"}, )"
    R"("qdev": "/machine/peripheral-anon/device[1]/virtio-backend"})";
// The drive of drive_add, and the backend of the device that uses its node.
const std::string kDriveBackend =
    R"({"device": "none0", "removable": true, "inserted": {"node-name": "blk_d_1", "file": "/images/hot.raw"}})";
// The device name is empty, so drive_del has nothing to call this backend by. What identifies it
// is the device id inside the qdev path.
const std::string kDeviceBackend =
    R"({"device": "", "inserted": {"node-name": "blk_d_1", "file": "/images/hot.raw"}, )"
    R"("qdev": "/machine/peripheral/hot_d_1/virtio-backend"})";
// Nothing of the disk.
const std::string kBlockVMOnly = R"({"return": [)" + kVMDisks + "]}";
// After a completed unplug: the drive alone keeps the node.
const std::string kBlockDriveLeft = R"({"return": [)" + kVMDisks + ", " + kDriveBackend + "]}";
// Plugged in, or an unplug the guest has not completed.
const std::string kBlockPlugged =
    R"({"return": [)" + kVMDisks + ", " + kDriveBackend + ", " + kDeviceBackend + "]}";

// Closes the connection instead of answering.
const std::string kHangUp = "<hang up>";

// Logged when detach stops trying to remove the node. In the tests it is the third line, after
// "detach disk" and "qmp connect", and the lines about the leftover drive and device follow it.
// Such a detach still succeeds but does not log "detach disk ok".
const std::string kDeferred =
    "level=WARN msg=\"blockdev still in use; treating as deferred cleanup (device_del queued, "
    "node will be freed on VM shutdown)\" vm=a1 node=blk_d_1\n";

// A query-named-block-nodes reply listing blk_d_1 with file, next to the
// nodes every VM has.
std::string nodesReply(const std::string& file) {
  // The file stands in two nodes, the raw one and the file node beside it, so a search by file
  // would not tell them apart; the node name does.
  return R"({"return": [{"node-name": "blk_d_1", "drv": "raw", "file": )" + base::Quote(file) +
         R"(}, {"node-name": "#block222", "drv": "file", "file": )" + base::Quote(file) +
         R"(}, {"node-name": "#block169", "drv": "qcow2", "file": "disk.qcow2"}]})";
}

// A text as a log line writes it: bare unless it needs quotes.
std::string logValue(const std::string& text) {
  // For example, [] has no space, equals sign or quote and stays bare, while {"return": {}} has a
  // space and quotes and is written through base::Quote. An empty text is quoted too, since a bare
  // one would leave nothing after the equals sign.
  bool bare = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c > ' ' && c != '=' && c != '"' && c != 0x7f;
  });
  return bare ? text : base::Quote(text);
}

// A peer session that answers each command with the next of its replies (the
// last one repeats) and anything unexpected with QEMU's CommandNotFound;
// query-block, unless given, with the VM's own disks only.
QmpPeer::Session replies(std::map<std::string, std::vector<std::string>> byCommand) {
  // try_emplace keeps a query-block entry that the test has given and fills in the default
  // otherwise. The default shows neither a drive nor a device of disk d-1, so an attach may go
  // ahead and a search for a leftover drive finds nothing.
  byCommand.try_emplace(kQueryBlock, std::vector<std::string>{kBlockVMOnly});
  // How many answers have been used up for a command text. The lambda below holds its own copy and
  // changes it from call to call, which is why it is mutable.
  std::map<std::string, size_t> used;
  return testsupport::Answering(
      [byCommand, used](const std::string& command, int) mutable -> QmpAnswer {
        // The lookup takes the full text, so a command that differs in one character counts as
        // unexpected. It gets an error reply and not a hang-up, so the code under test meets a
        // refusal rather than a broken connection.
        auto it = byCommand.find(command);
        if (it == byCommand.end()) {
          return std::vector<std::string>{
              R"({"error": {"class": "CommandNotFound", "desc": "unexpected"}})"};
        }
        // The index stops at the last reply. With {kInUse, kEmpty} the first call gives 0, the
        // second 1, and the third min(2, 1) = 1 again. A list needs at least one reply, because
        // size() - 1 on an empty one wraps round to a huge number and index 0 would then be read.
        size_t i = std::min(used[command]++, it->second.size() - 1);
        // Giving no answer makes the peer close the connection, which the operations report as
        // "qmp read: end of stream".
        if (it->second[i] == kHangUp) return std::nullopt;
        return std::vector<std::string>{it->second[i]};
      });
}

// Gives a test a temporary root with the directory of VM a1 in it, but without a socket. The
// socket appears when the test starts a QmpPeer or calls StaleSocket, so a test that does neither
// sees a VM without one. The order of the members matters: root_ is built from tmp_ and socket_
// from root_.
class AttachmentTest : public ::testing::Test {
 protected:
  // The directory has to be there before a peer starts, because binding a Unix socket does not
  // create the directories on its path.
  void SetUp() override { fs::create_directories(root_ + "/a1"); }

  std::vector<std::string> logs() const { return logs_.Untimed(); }

  // The line belongs to the attempt, not to its success: it is logged even when the connection is
  // refused, as StaleSocketFailsTheConnect expects.
  std::string connectLine() const {
    return "level=INFO msg=\"qmp connect\" path=" + socket_ + "\n";
  }

  // Waits until the peer has seen every connection end.
  static bool allClosed(const QmpPeer& peer) {
    // The peer notices the end of a connection on its own side, possibly after the operation has
    // returned, so one look could come too early. The 30 s are an upper limit for the wait.
    return testsupport::WaitFor([&] { return peer.AllClosed(); }, 30s);
  }

  // From now on, notes in commandsAtPause_ how many commands peer had
  // received when each pause began.
  void notePauses(const QmpPeer& peer) {
    // The hook stays in the clock and refers to peer, so peer has to live until the last pause.
    // The counts tell where a pause fell: a first entry of 2 means that two commands had arrived
    // when it began.
    clock_.OnSleep([this, &peer] { commandsAtPause_.push_back(peer.Commands().size()); });
  }

  testsupport::TempDir tmp_;
  const std::string root_ = tmp_.path();
  const std::string socket_ = root_ + "/a1/qmp.sock";
  testsupport::LogCapture logs_;
  testsupport::FakeClock clock_;  // every operation's pauses
  std::vector<size_t> commandsAtPause_;
};

// Disk d-1 of vm, the image /images/hot.raw.
AttachArgs hot(std::string vm) {
  return {.Disk = testsupport::DiskSpec(std::move(vm), "d-1", "/images/hot.raw")};
}

// The order counts, because the device refers to the node that the drive command creates.
TEST(BuildAttachCommands, GivesTheDriveThenTheDevice) {
  EXPECT_EQ(BuildAttachCommands(hot("a1")), (std::vector<std::string>{kDrive, kDevice}));
}

// Dashes turn into underscores in both names, so d-1 and d_1 give blk_d_1 and hot_d_1 alike. Two
// such disks on one VM would therefore meet each other's node and device.
TEST(BuildAttachCommands, DashAndUnderscoreGiveTheSameNames) {
  EXPECT_EQ(BuildAttachCommands({.Disk = testsupport::DiskSpec("a1", "d-1", "/x")}),
            BuildAttachCommands({.Disk = testsupport::DiskSpec("a1", "d_1", "/x")}));
  // Upper case and a trailing underscore are kept: Disk-2-b_ becomes Disk_2_b_. Index 1 is the
  // device command, which does not hold the path, so the empty path plays no part.
  EXPECT_EQ(
      BuildAttachCommands({.Disk = testsupport::DiskSpec("a1", "Disk-2-b_", "")})[1],
      R"({"execute": "human-monitor-command", "arguments": {"command-line": "device_add driver=virtio-blk-pci,drive=blk_Disk_2_b_,id=hot_Disk_2_b_"}})");
}

// The path passes through up to three layers, and each has its own escapes: commas are doubled for
// QEMU's option list, a text with white space is quoted for the monitor, and the whole command
// line is escaped for JSON. They have to be applied in that order, since the monitor's backslashes
// must themselves be escaped in the JSON.
TEST(BuildAttachCommands, KeepsTheDevicePathOneFileName) {
  struct Case {
    std::string path = {};
    std::string commandLine = {};  // as it stands in the JSON text
  };
  const std::string rest = ",if=none,format=raw,node-name=blk_d_1";
  const Case cases[] = {
      {"", "drive_add 0 file=" + rest},
      {"/img/a,b.raw", "drive_add 0 file=/img/a,,b.raw" + rest},
      {"/img/a,,b,", "drive_add 0 file=/img/a,,,,b,," + rest},
      {"/img/x,if=ide,format=qcow2", "drive_add 0 file=/img/x,,if=ide,,format=qcow2" + rest},
      {R"(/img/q"uote.raw)", R"(drive_add 0 file=/img/q\"uote.raw)" + rest},
      {R"(/img/back\slash.raw)", R"(drive_add 0 file=/img/back\\slash.raw)" + rest},
      {"/img/\x01\x1f\x7f.raw", "drive_add 0 file=/img/\\u0001\\u001f\x7f.raw" + rest},
      {"/img/\xc3\xa9.raw", "drive_add 0 file=/img/\xc3\xa9.raw" + rest},
      {"/img/a:b.raw", "drive_add 0 file=/img/a:b.raw" + rest},
      {"img/a:b.raw", "drive_add 0 file=img/a:b.raw" + rest},
      // The monitor splits at white space, so such a name goes in quotes.
      {"/img/a b.raw", R"(drive_add 0 \"file=/img/a b.raw)" + rest + R"(\")"},
      {"/img/a\tb", "drive_add 0 \\\"file=/img/a\\tb" + rest + "\\\""},
      {R"(/img/a b"c\d,e)", R"(drive_add 0 \"file=/img/a b\\\"c\\\\d,,e)" + rest + R"(\")"},
      {"/img/new\nline", R"(drive_add 0 \"file=/img/new\\nline)" + rest + R"(\")"},
      // QEMU would take these for a protocol or for inline block options.
      {"nbd:evil:10809", "drive_add 0 file=./nbd:evil:10809" + rest},
      {R"(json:{"driver":"file","filename":"/etc/x"})",
       R"(drive_add 0 file=./json:{\"driver\":\"file\",,\"filename\":\"/etc/x\"})" + rest},
      {"a:b/c.raw", "drive_add 0 file=./a:b/c.raw" + rest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> commands =
        BuildAttachCommands({.Disk = testsupport::DiskSpec("a1", "d-1", c.path)});
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0],
              R"({"execute": "human-monitor-command", "arguments": {"command-line": ")" +
                  c.commandLine + R"("}})");
    // The path belongs to the drive command alone, so the device command stays the same whatever
    // the path holds.
    EXPECT_EQ(commands[1], kDevice);
  }
}

// The peer listens in a1 throughout. An id such as "a1/" that got past the check would therefore
// reach a working socket and be counted as a connection, instead of failing for some other reason.
TEST_F(AttachmentTest, IDsBreakingTheRuleFailBeforeTheSocketIsTouched) {
  // The first three name a1's directory once the path is cleaned.
  struct Case {
    std::string vm = {};
    std::string disk = {};
    std::string error = {};
  };
  const std::string rule = ": only ASCII letters, digits, '-' and '_' are allowed";
  // A case breaks one id and leaves the other valid, so the prefix "vm id" or "disk id" shows
  // which check refused it. The id is quoted in the message: a quote mark and a newline come out
  // escaped, while the two bytes of the accented letter stay as they are.
  const Case cases[] = {
      {"./a1", "d-1", "vm id: invalid id \"./a1\"" + rule},
      {"a1/", "d-1", "vm id: invalid id \"a1/\"" + rule},
      {"a1/.", "d-1", "vm id: invalid id \"a1/.\"" + rule},
      {"", "d-1", "vm id: invalid id \"\": must not be empty"},
      {"a 1", "d-1", "vm id: invalid id \"a 1\"" + rule},
      {"a1", "", "disk id: invalid id \"\": must not be empty"},
      {"a1", "d.1", "disk id: invalid id \"d.1\"" + rule},
      {"a1", "d 1", "disk id: invalid id \"d 1\"" + rule},
      {"a1", "d,1", "disk id: invalid id \"d,1\"" + rule},
      {"a1", "../a1", "disk id: invalid id \"../a1\"" + rule},
      {"a1", "d\"1", "disk id: invalid id \"d\\\"1\"" + rule},
      {"a1", "d\n1", "disk id: invalid id \"d\\n1\"" + rule},
      {"a1", "d\xc3\xa9", "disk id: invalid id \"d\xc3\xa9\"" + rule},
  };
  QmpPeer peer(socket_, replies({}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vm + " " + c.disk);
    Result<> attached =
        AttachDisk(root_, {.Disk = testsupport::DiskSpec(c.vm, c.disk, "/x")}, clock_);
    ASSERT_FALSE(attached);
    EXPECT_EQ(attached.error().message(), c.error);
    Result<> detached = DetachDisk(root_, testsupport::DiskSpec(c.vm, c.disk), clock_);
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error().message(), c.error);
  }
  peer.Stop();
  EXPECT_EQ(peer.Connections(), 0);
  // An empty log shows that both operations check the ids before they log their first line.
  EXPECT_EQ(logs(), std::vector<std::string>{});
}

// The look for the socket comes before the "attach disk" line and the dial, so the log stays
// empty. A stale socket passes this step and leaves two lines.
TEST_F(AttachmentTest, AttachWithoutSocketFailsWithoutConnecting) {
  Result<> r = AttachDisk(root_, hot("a1"), clock_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp socket not found: " + socket_ + ": stat " + socket_ +
                                     ": No such file or directory");
  EXPECT_EQ(logs(), std::vector<std::string>{});

  r = AttachDisk(root_, hot("gone"), clock_);  // no VM directory either
  ASSERT_FALSE(r);
  const std::string gone = root_ + "/gone/qmp.sock";
  EXPECT_EQ(r.error().message(),
            "qmp socket not found: " + gone + ": stat " + gone + ": No such file or directory");
}

// Attach fails without a socket, but detach succeeds, so a caller can detach from a VM that has
// none. The function returns before its "detach disk" line, which leaves the warning as the sole
// entry.
TEST_F(AttachmentTest, DetachWithoutSocketSucceedsWithAWarningOnly) {
  Result<> r = DetachDisk(root_, testsupport::DiskSpec("a1", "d-1"), clock_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "level=WARN msg=\"qmp socket missing, skipping detach\" socket=" + socket_ +
                        "\n"}));
}

// The file exists, so detach does not take the early way out that it has for an absent socket. A
// refused connection is an error for both operations, and the disk is not reported as detached.
TEST_F(AttachmentTest, StaleSocketFailsTheConnect) {
  // A socket file nobody listens on, as a QEMU that died during start-up leaves it.
  ASSERT_TRUE(testsupport::StaleSocket(socket_));

  const std::string refused = "qmp connect: dial " + socket_ + ": connect: Connection refused";
  Result<> attached = AttachDisk(root_, hot("a1"), clock_);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().message(), refused);
  Result<> detached = DetachDisk(root_, testsupport::DiskSpec("a1", "d-1"), clock_);
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().message(), refused);
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "level=INFO msg=\"attach disk\" vm=a1 disk=d-1\n", connectLine(),
                        "level=INFO msg=\"detach disk\" vm=a1 disk=d-1\n", connectLine()}));
}

TEST_F(AttachmentTest, AttachSendsDriveThenDeviceInOneConversation) {
  // The event stands in front of the drive's reply. Were it taken for the reply, the step would
  // fail, as it holds no return value.
  QmpPeer peer(socket_, replies({{kDrive, {kEvent + "\r\n" + kDriveOK}}, {kDevice, {kDeviceOK}}}));
  notePauses(peer);
  Result<> r = AttachDisk(root_, hot("a1"), clock_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(allClosed(peer));
  peer.Stop();
  EXPECT_EQ(peer.Connections(), 1);
  // First the look for a device of the disk, then the two steps.
  EXPECT_EQ(peer.Commands(), (std::vector<std::string>{kQueryBlock, kDrive, kDevice}));
  // One pause of 50 ms between the steps: after the drive, before the device.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::nanoseconds>{50ms}));
  // By the time of the pause the peer has query-block and drive_add, which makes two.
  EXPECT_EQ(commandsAtPause_, (std::vector<size_t>{2}));
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "level=INFO msg=\"attach disk\" vm=a1 disk=d-1\n", connectLine(),
                        "level=INFO msg=\"attach disk ok\" vm=a1 disk=d-1\n"}));
}

// A refusal in QMP's own form. The returned error carries just the description, with the step's
// command in front, while the log line keeps the whole reply.
TEST_F(AttachmentTest, DriveReplyWithErrorMarkerSendsNoDevice) {
  const std::string reply =
      R"({"error": {"class": "GenericError", "desc": "JSON parse error, invalid keyword 'x'"}})";
  QmpPeer peer(socket_, replies({{kDrive, {reply}}, {kDevice, {kDeviceOK}}}));
  Result<> r = AttachDisk(root_, hot("a1"), clock_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "qmp sequence returned error response for attach d-1: drive_add: JSON parse error, "
            "invalid keyword 'x'");
  EXPECT_TRUE(allClosed(peer));
  peer.Stop();
  // The peer has a good answer ready for device_add, so nothing but the attach's own decision
  // keeps that command from being sent.
  EXPECT_EQ(peer.Commands(), (std::vector<std::string>{kQueryBlock, kDrive}));
  EXPECT_TRUE(clock_.Sleeps().empty());  // refused at the first step
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "level=INFO msg=\"attach disk\" vm=a1 disk=d-1\n", connectLine(),
                        "level=ERROR msg=\"qmp seq step returned error\" i=1 resp=" +
                            base::Quote(reply) + "\n"}));
}

TEST_F(AttachmentTest, MonitorRefusalsWithoutErrorMarkerFailTheAttach) {
  // The human monitor prints its errors into a plain return value.
  struct Case {
    std::string drive = {};
    std::string device = {};  // empty: no device message may be sent
    std::string reason = {};  // QEMU's, as the error gives it
  };
  // For the drive the outcome has to be the text OK and nothing more: a warning printed before the
  // OK is already a refusal. The line break at the end is cut from the reason, those inside stay.
  // The node blk_d_10 merely begins with blk_d_1, so its duplicate message must not start the
  // reuse of a leftover drive, which would show as a query-named-block-nodes command.
  const Case cases[] = {
      {R"({"return": "Could not open '/images/hot.raw': No such file or directory\r\n"})", "",
       "Could not open '/images/hot.raw': No such file or directory"},
      {R"({"return": "A block device must be specified for \"file\"\r\n"})", "",
       "A block device must be specified for \"file\""},
      {R"({"return": "drive_add: extraneous characters at the end of line\r\nTry \"help drive_add\" for more information\r\n"})",
       "",
       "drive_add: extraneous characters at the end of line\r\nTry \"help drive_add\" for more "
       "information"},
      {R"({"return": "Invalid node-name: '1bad'\r\n"})", "", "Invalid node-name: '1bad'"},
      {R"({"return": "Duplicate nodes with node-name='blk_d_10'\r\n"})", "",
       "Duplicate nodes with node-name='blk_d_10'"},
      {R"({"return": "warning: short-form boolean option 'ird.raw' deprecated\r\nOK\r\n"})", "",
       "warning: short-form boolean option 'ird.raw' deprecated\r\nOK"},
      // Nothing said: the reply itself.
      {R"({"return": ""})", "", R"({"return": ""})"},
      {kEmpty, "", kEmpty},
      {"[]", "", "[]"},
      {kDriveOK, R"({"return": "Error: Duplicate device ID 'hot_d_1'\r\n"})",
       "Error: Duplicate device ID 'hot_d_1'"},
      {kDriveOK,
       R"({"return": "Error: Property 'virtio-blk-device.drive' can't find value 'blk_d_1'\r\n"})",
       "Error: Property 'virtio-blk-device.drive' can't find value 'blk_d_1'"},
      {kDriveOK, kDriveOK, "OK"},
      {kDriveOK, kEmpty, kEmpty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drive + " " + c.device);
    // A Unix socket cannot be bound to a path that exists, so anything left by the round before
    // has to go. In the first round there is nothing to remove, and fs::remove simply returns
    // false.
    fs::remove(socket_);
    // The checks below go by position and number of lines, so lines of an earlier case would shift
    // them.
    logs_.Clear();
    QmpPeer peer(socket_, replies({{kDrive, {c.drive}},
                                   {kDevice, {c.device.empty() ? kDeviceOK : c.device}}}));
    Result<> r = AttachDisk(root_, hot("a1"), clock_);
    ASSERT_FALSE(r);
    // Empty marks a refusal at the drive step. The peer is given a good device answer all the
    // same, so a device_add sent by mistake would succeed and be noticed.
    const bool deviceStep = !c.device.empty();
    // A refused device's drive is looked for: this peer's VM has none left.
    EXPECT_EQ(r.error().message(),
              "qmp sequence returned error response for attach d-1: " +
                  (deviceStep ? "device_add: " + c.reason + "; no drive was left"
                              : "drive_add: " + c.reason));
    peer.Stop();
    std::vector<std::string> sent = {kQueryBlock, kDrive};
    // After a refused device, attach asks query-block a second time to find the drive it has just
    // added. The default reply lists none, hence "no drive was left" and no drive_del.
    if (deviceStep) sent.insert(sent.end(), {kDevice, kQueryBlock});
    EXPECT_EQ(peer.Commands(), sent);
    std::vector<std::string> lines = logs();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "level=ERROR msg=\"qmp seq step returned error\" i=" +
                            std::string(deviceStep ? "2" : "1") +
                            " resp=" + logValue(deviceStep ? c.device : c.drive) + "\n");
  }
}

// A device QEMU refuses (its disk locked by another user, say) leaves no
// drive behind holding the file; what cannot be removed is said.
TEST_F(AttachmentTest, ARefusedDeviceHasItsDriveRemoved) {
  const std::string locked =
      R"({"return": "Error: Failed to get \"write\" lock\r\nIs another process using the image [/images/hot.raw]?\r\n"})";
  // The reason keeps the line break in its middle and loses the one at its end.
  const std::string reason =
      "Error: Failed to get \"write\" lock\r\nIs another process using the image "
      "[/images/hot.raw]?";
  struct Case {
    std::string driveDel;
    std::string outcome;  // after QEMU's reason
    std::string warning;  // empty: none
  };
  // drive_del reports through the human monitor, so both replies are plain return values: an empty
  // text means removed and a printed text means it failed. Either way the attach fails with the
  // device's reason, and the drive's fate is added after it.
  const Case cases[] = {
      {R"({"return": ""})", "its drive was removed", ""},
      {R"({"return": "Device 'none0' not found\r\n"})", "its drive stays",
       "level=WARN msg=\"refused device's drive not removed\" vm=a1 node=blk_d_1 err=\"Device "
       "'none0' not found\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driveDel);
    fs::remove(socket_);
    logs_.Clear();
    // The first query-block finds no device, so the attach goes ahead; the second, after the
    // refusal, lists the new drive. The name none0 for drive_del comes from that second reply, as
    // drive_add was given a node name and no drive name.
    QmpPeer peer(socket_, replies({{kQueryBlock, {kBlockVMOnly, kBlockDriveLeft}},
                                   {kDrive, {kDriveOK}},
                                   {kDevice, {locked}},
                                   {kDriveDel, {c.driveDel}}}));
    Result<> r = AttachDisk(root_, hot("a1"), clock_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "qmp sequence returned error response for attach d-1: device_add: " + reason + "; " +
                  c.outcome);
    peer.Stop();
    EXPECT_EQ(peer.Commands(),
              (std::vector<std::string>{kQueryBlock, kDrive, kDevice, kQueryBlock, kDriveDel}));
    std::vector<std::string> lines = logs();
    // A successful removal adds no line to the three of start, connect and refused step. A failed
    // one adds its warning as the fourth.
    ASSERT_EQ(lines.size(), c.warning.empty() ? 3u : 4u);
    if (!c.warning.empty()) {
      EXPECT_EQ(lines[3], c.warning);
    }
  }
}

// The duplicate message is not final: if the node holds the file that this attach asked for,
// drive_add counts as done and device_add follows on the existing node. This lets an attach
// succeed after an earlier one that left its drive behind.
TEST_F(AttachmentTest, LeftoverNodeWithTheSameFileIsReused) {
  QmpPeer peer(socket_, replies({{kDrive, {kDuplicateNode}},
                                 {kQueryNodes, {nodesReply("/images/hot.raw")}},
                                 {kDevice, {kDeviceOK}}}));
  Result<> r = AttachDisk(root_, hot("a1"), clock_);
  ASSERT_TRUE(r) << r.error().message();
  peer.Stop();
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_EQ(peer.Commands(), (std::vector<std::string>{kQueryBlock, kDrive, kQueryNodes, kDevice}));
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "level=INFO msg=\"attach disk\" vm=a1 disk=d-1\n", connectLine(),
                        "level=INFO msg=\"leftover drive reused\" vm=a1 node=blk_d_1\n",
                        "level=INFO msg=\"attach disk ok\" vm=a1 disk=d-1\n"}));
}

TEST_F(AttachmentTest, LeftoverNodeOfAProtocolLikeNameIsComparedAsQemuGotIt) {
  // replies() would need the exact drive_add text for this path, so the peer here recognises the
  // command by a part of it. Any command other than the three tested for gets the good device
  // answer.
  QmpPeer peer(socket_, testsupport::Answering([](const std::string& command, int) -> QmpAnswer {
                 if (command.find("drive_add") != std::string::npos) {
                   return std::vector<std::string>{kDuplicateNode};
                 }
                 // The path a:b is sent as ./a:b, and that is the name the node reports. A
                 // comparison with the path as the caller gave it would find a different file and
                 // refuse the reuse.
                 if (command == kQueryNodes) return std::vector<std::string>{nodesReply("./a:b")};
                 if (command == kQueryBlock) return std::vector<std::string>{kBlockVMOnly};
                 return std::vector<std::string>{kDeviceOK};
               }));
  Result<> r = AttachDisk(root_, {.Disk = testsupport::DiskSpec("a1", "d-1", "a:b")}, clock_);
  ASSERT_TRUE(r) << r.error().message();
  peer.Stop();
  // query-block, drive_add, query-named-block-nodes and device_add. Without the reuse, device_add
  // would be absent and the count 3.
  EXPECT_EQ(peer.Commands().size(), 4u);
}

// Going on here would give the guest the contents of /images/old.raw under the name of the new
// disk. The error is the plain duplicate refusal; the file that was found appears in the log
// alone.
TEST_F(AttachmentTest, LeftoverNodeWithAnotherFileIsNotReused) {
  QmpPeer peer(socket_, replies({{kDrive, {kDuplicateNode}},
                                 {kQueryNodes, {nodesReply("/images/old.raw")}},
                                 {kDevice, {kDeviceOK}}}));
  Result<> r = AttachDisk(root_, hot("a1"), clock_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "qmp sequence returned error response for attach d-1: drive_add: Duplicate nodes "
            "with node-name='blk_d_1'");
  peer.Stop();
  EXPECT_EQ(peer.Commands(), (std::vector<std::string>{kQueryBlock, kDrive, kQueryNodes}));
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "level=INFO msg=\"attach disk\" vm=a1 disk=d-1\n", connectLine(),
                        "level=WARN msg=\"leftover drive holds another file\" vm=a1 node=blk_d_1 "
                        "file=/images/old.raw\n",
                        "level=ERROR msg=\"qmp seq step returned error\" i=1 resp=" +
                            base::Quote(kDuplicateNode) + "\n"}));
}

TEST_F(AttachmentTest, LeftoverNodeThatCannotBeReadIsNotReused) {
  // The replies are, in turn, an empty list, another node with the right file, the node without a
  // file, with a null file, entries of the wrong type, an error, and an object where a list
  // belongs. None proves that blk_d_1 holds the file, so each has to end in the refusal that
  // drive_add gave, not in an error about the query.
  const std::string cases[] = {
      R"({"return": []})",
      R"({"return": [{"node-name": "#block222", "file": "/images/hot.raw"}]})",
      R"({"return": [{"node-name": "blk_d_1", "drv": "raw"}]})",
      R"({"return": [{"node-name": "blk_d_1", "file": null}]})",
      R"({"return": [7, {"node-name": 1}]})",
      R"({"error": {"class": "GenericError", "desc": "boom"}})",
      R"({"return": {"node-name": "blk_d_1", "file": "/images/hot.raw"}})",
  };
  for (const std::string& query : cases) {
    SCOPED_TRACE(query);
    fs::remove(socket_);
    QmpPeer peer(
        socket_,
        replies({{kDrive, {kDuplicateNode}}, {kQueryNodes, {query}}, {kDevice, {kDeviceOK}}}));
    Result<> r = AttachDisk(root_, hot("a1"), clock_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "qmp sequence returned error response for attach d-1: drive_add: Duplicate nodes "
              "with node-name='blk_d_1'");
    peer.Stop();
    EXPECT_EQ(peer.Commands(), (std::vector<std::string>{kQueryBlock, kDrive, kQueryNodes}));
  }
}

// A broken conversation is told apart from a refusal. The message gives the step number, and a
// lost query-named-block-nodes counts under step 1, because it belongs to judging the drive's
// reply. The query-block before the steps is called by its name. When step 2 is cut off, nothing
// is said about the drive, as there is no connection left to look for it.
TEST_F(AttachmentTest, AttachExchangeFailuresNameTheStep) {
  struct Case {
    std::map<std::string, std::vector<std::string>> replies = {};
    std::string error = {};
  };
  const Case cases[] = {
      {{{kDrive, {kHangUp}}}, "qmp seq step 1: qmp read: end of stream"},
      {{{kDrive, {kDriveOK}}, {kDevice, {kHangUp}}}, "qmp seq step 2: qmp read: end of stream"},
      {{{kDrive, {kDuplicateNode}}, {kQueryNodes, {kHangUp}}},
       "qmp seq step 1: query-named-block-nodes: qmp read: end of stream"},
      {{{kQueryBlock, {kHangUp}}}, "query-block: qmp read: end of stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove(socket_);
    QmpPeer peer(socket_, replies(c.replies));
    Result<> r = AttachDisk(root_, hot("a1"), clock_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// What counts is the device id in the qdev path, whatever the device holds: the disk's node, the
// null-co node of an earlier detach, or no medium at all. The id hot_d_1 stays taken until the
// guest releases it, so the attach stops before drive_add and leaves no new drive behind.
TEST_F(AttachmentTest, AttachWhileTheDisksDeviceIsStillThereAddsNothing) {
  struct Case {
    std::string name = {};
    std::string block = {};
  };
  const Case cases[] = {
      {"plugged", kBlockPlugged},
      {"unplug pending, drive deleted",
       R"({"return": [)" + kVMDisks + ", " + kDeviceBackend + "]}"},
      {"holding the stand-in",
       R"({"return": [)" + kVMDisks +
           R"(, {"device": "", "inserted": {"node-name": "nul_d_1", "file": "json:{}"}, )"
           R"("qdev": "/machine/peripheral/hot_d_1/virtio-backend"}]})"},
      {"without a medium",
       R"({"return": [{"device": "", "qdev": "/machine/peripheral/hot_d_1/virtio-backend"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(socket_);
    logs_.Clear();
    QmpPeer peer(socket_,
                 replies({{kQueryBlock, {c.block}}, {kDrive, {kDriveOK}}, {kDevice, {kDeviceOK}}}));
    Result<> r = AttachDisk(root_, hot("a1"), clock_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "device hot_d_1 is still in the vm: the guest has not released it");
    EXPECT_TRUE(allClosed(peer));
    peer.Stop();
    // The peer would accept both attach steps, so the single command shows that the attach stopped
    // by itself.
    EXPECT_EQ(peer.Commands(), std::vector<std::string>{kQueryBlock});
    EXPECT_TRUE(clock_.Sleeps().empty());
    EXPECT_EQ(logs(), (std::vector<std::string>{"level=INFO msg=\"attach disk\" vm=a1 disk=d-1\n",
                                                connectLine()}));
  }
}

TEST_F(AttachmentTest, AttachGoesOnBesideOtherDisksDevices) {
  // The id must match as a whole part of the path: hot_d_10 begins with hot_d_1 and xhot_d_1 ends
  // with it, and neither may block the attach.
  const std::string block =
      R"({"return": [)" + kVMDisks +
      R"(, {"device": "", "inserted": {"node-name": "blk_d_10"}, )"
      R"("qdev": "/machine/peripheral/hot_d_10/virtio-backend"})"
      R"(, {"device": "", "qdev": "/machine/peripheral/xhot_d_1/virtio-backend"}]})";
  QmpPeer peer(socket_,
               replies({{kQueryBlock, {block}}, {kDrive, {kDriveOK}}, {kDevice, {kDeviceOK}}}));
  Result<> r = AttachDisk(root_, hot("a1"), clock_);
  ASSERT_TRUE(r) << r.error().message();
  peer.Stop();
  EXPECT_EQ(peer.Commands(), (std::vector<std::string>{kQueryBlock, kDrive, kDevice}));
}

// Without the list, attach cannot tell whether the old device is gone. It fails rather than assume
// so, and the message holds the full reply.
TEST_F(AttachmentTest, AttachFailsWhenTheDevicesCannotBeListed) {
  const std::string refused = R"({"error": {"class": "GenericError", "desc": "boom"}})";
  QmpPeer peer(socket_,
               replies({{kQueryBlock, {refused}}, {kDrive, {kDriveOK}}, {kDevice, {kDeviceOK}}}));
  Result<> r = AttachDisk(root_, hot("a1"), clock_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "query-block failed: " + refused);
  peer.Stop();
  EXPECT_EQ(peer.Commands(), std::vector<std::string>{kQueryBlock});
}

// The device goes first because it uses the node. When both commands succeed there is no pause and
// no query-block.
TEST_F(AttachmentTest, DetachRemovesDeviceThenNode) {
  QmpPeer peer(socket_, replies({{kDeviceDel, {kEmpty}}, {kNodeDel, {kEmpty}}}));
  Result<> r = DetachDisk(root_, testsupport::DiskSpec("a1", "d-1"), clock_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(allClosed(peer));
  peer.Stop();
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_EQ(peer.Commands(), (std::vector<std::string>{kDeviceDel, kNodeDel}));
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "level=INFO msg=\"detach disk\" vm=a1 disk=d-1\n", connectLine(),
                        "level=INFO msg=\"detach disk ok\" vm=a1 disk=d-1\n"}));
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(AttachmentTest, DeviceNotFoundStillRemovesTheNode) {
  // The error class DeviceNotFound is enough whatever the description says, and so is a
  // description with "not found" under another class. The device is then taken as gone and the
  // detach goes on, because the node may still be there.
  const std::string cases[] = {
      R"({"error": {"class": "DeviceNotFound", "desc": "Device 'hot_d_1' not found"}})",
      R"({"error": {"class": "DeviceNotFound", "desc": "gone"}})",
      R"({"error": {"class": "GenericError", "desc": "Device 'hot_d_1' not found"}})",
  };
  for (const std::string& reply : cases) {
    SCOPED_TRACE(reply);
    fs::remove(socket_);
    logs_.Clear();
    QmpPeer peer(socket_, replies({{kDeviceDel, {reply}}, {kNodeDel, {kEmpty}}}));
    Result<> r = DetachDisk(root_, testsupport::DiskSpec("a1", "d-1"), clock_);
    ASSERT_TRUE(r) << r.error().message();
    peer.Stop();
    EXPECT_EQ(peer.Commands(), (std::vector<std::string>{kDeviceDel, kNodeDel}));
    EXPECT_EQ(logs(), (std::vector<std::string>{
                          "level=INFO msg=\"detach disk\" vm=a1 disk=d-1\n", connectLine(),
                          "level=WARN msg=\"device already absent\" vm=a1 device=hot_d_1\n",
                          "level=INFO msg=\"detach disk ok\" vm=a1 disk=d-1\n"}));
  }
}

// After any other error the device may still be using the node, so the detach ends with its
// removal untried, although the peer would have accepted it.
TEST_F(AttachmentTest, OtherDeviceDelErrorFailsWithoutNodeRemoval) {
  const std::string reply =
      R"({"error": {"class": "GenericError", "desc": "Bus 'pci.0' does not support hotplugging"}})";
  QmpPeer peer(socket_, replies({{kDeviceDel, {reply}}, {kNodeDel, {kEmpty}}}));
  Result<> r = DetachDisk(root_, testsupport::DiskSpec("a1", "d-1"), clock_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "device_del failed: " + reply);
  EXPECT_TRUE(allClosed(peer));
  peer.Stop();
  EXPECT_EQ(peer.Commands(), std::vector<std::string>{kDeviceDel});
}

TEST_F(AttachmentTest, NodeInUseThreeTimesThenRemovedSendsFour) {
  QmpPeer peer(socket_,
               replies({{kDeviceDel, {kEmpty}}, {kNodeDel, {kInUse, kInUse, kInUse, kEmpty}}}));
  notePauses(peer);
  Result<> r = DetachDisk(root_, testsupport::DiskSpec("a1", "d-1"), clock_);
  ASSERT_TRUE(r) << r.error().message();
  peer.Stop();
  std::vector<std::string> commands = peer.Commands();
  EXPECT_EQ(commands,
            (std::vector<std::string>{kDeviceDel, kNodeDel, kNodeDel, kNodeDel, kNodeDel}));
  // A pause of 300 ms after each refused removal, none before the first.
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::nanoseconds>(3, 300ms));
  // The first pause comes after device_del and one node removal, so the count is 2, and one more
  // removal precedes each later pause.
  EXPECT_EQ(commandsAtPause_, (std::vector<size_t>{2, 3, 4}));
  std::vector<std::string> lines = logs();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "level=INFO msg=\"detach disk ok\" vm=a1 disk=d-1\n");
}

TEST_F(AttachmentTest, NodeAlwaysInUseEndsAfterTenAsDeferredCleanupAndDeletesTheDrive) {
  QmpPeer peer(socket_, replies({{kDeviceDel, {kEmpty}},
                                 {kNodeDel, {kInUse}},
                                 {kQueryBlock, {kBlockDriveLeft}},
                                 {kDriveDel, {kDeviceOK}}}));
  notePauses(peer);
  Result<> r = DetachDisk(root_, testsupport::DiskSpec("a1", "d-1"), clock_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(allClosed(peer));
  peer.Stop();
  std::vector<std::string> commands = peer.Commands();
  // One device_del, ten node removals, one query-block and one drive_del make 13, which puts the
  // last two at indexes 11 and 12.
  ASSERT_EQ(commands.size(), 13u);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), kNodeDel), 10);
  // Then the drive that holds the node, found by its node name, is deleted.
  EXPECT_EQ(commands[11], kQueryBlock);
  EXPECT_EQ(commands[12], kDriveDel);
  // Nine pauses of 300 ms, one between each two tries; none after the last.
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::nanoseconds>(9, 300ms));
  EXPECT_EQ(commandsAtPause_, (std::vector<size_t>{2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(logs(), (std::vector<std::string>{"level=INFO msg=\"detach disk\" vm=a1 disk=d-1\n",
                                              connectLine(), kDeferred,
                                              "level=WARN msg=\"leftover drive deleted\" vm=a1 "
                                              "drive=none0\n"}));
}

TEST_F(AttachmentTest, DrivePickedByTheNodeItHolds) {
  // Other disks' drives, one with a device, and this disk's drive as none3.
  const std::string block =
      R"({"return": [)" + kVMDisks +
      R"(, {"device": "none0", "inserted": {"node-name": "blk_d_10", "file": "/x"}})"
      R"(, {"device": "none1"})"
      R"(, {"device": "none2", "inserted": {"node-name": "blk_d_2", "file": "/y"}})"
      R"(, {"device": "", "inserted": {"node-name": "blk_d_2", "file": "/y"}, )"
      R"("qdev": "/machine/peripheral/hot_d_2/virtio-backend"})"
      R"(, {"device": "", "inserted": {"node-name": "blk_d_1", "file": "/z"}})"
      R"(, {"device": 7, "inserted": {"node-name": "blk_d_1"}})"
      R"(, "none9", {"device": "none3", "inserted": {"node-name": "blk_d_1", "file": "/z"}}]})";
  const std::string driveDel =
      R"({"arguments":{"command-line":"drive_del none3"},"execute":"human-monitor-command"})";
  QmpPeer peer(socket_, replies({{kDeviceDel, {kEmpty}},
                                 {kNodeDel, {kInUse}},
                                 {kQueryBlock, {block}},
                                 {driveDel, {kDeviceOK}}}));
  Result<> r = DetachDisk(root_, testsupport::DiskSpec("a1", "d-1"), clock_);
  ASSERT_TRUE(r) << r.error().message();
  peer.Stop();
  std::vector<std::string> commands = peer.Commands();
  ASSERT_EQ(commands.size(), 13u);
  EXPECT_EQ(commands.back(), driveDel);
  EXPECT_EQ(logs().back(), "level=WARN msg=\"leftover drive deleted\" vm=a1 drive=none3\n");
}

// The clean-up is an extra after the node was given up, so finding nothing to delete does not turn
// the detach into an error.
TEST_F(AttachmentTest, NoDriveHoldingTheNodeIsLoggedAndTheDetachSucceeds) {
  const std::string cases[] = {
      kBlockVMOnly,
      R"({"return": []})",
      // A device's own backend has no name to delete.
      R"({"return": [{"device": "", "inserted": {"node-name": "blk_d_1"}}]})",
      R"({"return": [{"device": "none0", "inserted": {"node-name": "blk_d_10"}}, {"device": "none1"}]})",
  };
  for (const std::string& block : cases) {
    SCOPED_TRACE(block);
    fs::remove(socket_);
    logs_.Clear();
    QmpPeer peer(socket_, replies({{kDeviceDel, {kEmpty}},
                                   {kNodeDel, {kInUse}},
                                   {kQueryBlock, {block}},
                                   {kDriveDel, {kDeviceOK}}}));
    Result<> r = DetachDisk(root_, testsupport::DiskSpec("a1", "d-1"), clock_);
    ASSERT_TRUE(r) << r.error().message();
    peer.Stop();
    std::vector<std::string> commands = peer.Commands();
    // One device_del, ten node removals and one query-block make 12; without a drive name no
    // drive_del can follow.
    ASSERT_EQ(commands.size(), 12u);
    EXPECT_EQ(commands.back(), kQueryBlock);
    EXPECT_EQ(logs(),
              (std::vector<std::string>{
                  "level=INFO msg=\"detach disk\" vm=a1 disk=d-1\n", connectLine(), kDeferred,
                  "level=WARN msg=\"leftover drive not found\" vm=a1 node=blk_d_1\n"}));
  }
}

// Once the node is given up, neither a refusal nor a lost connection in the drive clean-up fails
// the detach; it ends in one warning. The warning has drive=none0 if the drive was found, and
// node=blk_d_1 if the query itself failed and no drive name is known.
TEST_F(AttachmentTest, DriveThatCannotBeDeletedIsLoggedAndTheDetachSucceeds) {
  struct Case {
    std::string query = {};     // the query-block reply
    std::string driveDel = {};  // the drive_del reply, if one is sent
    std::string warning = {};   // the last log line
  };
  const std::string refused = R"({"error": {"class": "GenericError", "desc": "boom"}})";
  const Case cases[] = {
      // What the human monitor prints for a drive it does not have.
      {kBlockDriveLeft, R"({"return": "Device 'none0' not found\r\n"})",
       "level=WARN msg=\"leftover drive delete failed\" vm=a1 drive=none0 err=\"Device 'none0' "
       "not found\"\n"},
      {kBlockDriveLeft, R"({"return": "Node blk_d_1 is in use\r\n"})",
       "level=WARN msg=\"leftover drive delete failed\" vm=a1 drive=none0 err=\"Node blk_d_1 is "
       "in use\"\n"},
      {kBlockDriveLeft, refused,
       "level=WARN msg=\"leftover drive delete failed\" vm=a1 drive=none0 err=" +
           base::Quote("drive_del none0: unexpected reply " + refused) + "\n"},
      {kBlockDriveLeft, kHangUp,
       "level=WARN msg=\"leftover drive delete failed\" vm=a1 drive=none0 err=\"qmp read: end "
       "of stream\"\n"},
      {refused, "",
       "level=WARN msg=\"leftover drive delete failed\" vm=a1 node=blk_d_1 err=" +
           base::Quote("query-block failed: " + refused) + "\n"},
      {kHangUp, "",
       "level=WARN msg=\"leftover drive delete failed\" vm=a1 node=blk_d_1 err=\"query-block: "
       "qmp read: end of stream\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    fs::remove(socket_);
    logs_.Clear();
    std::map<std::string, std::vector<std::string>> answers = {
        {kDeviceDel, {kEmpty}}, {kNodeDel, {kInUse}}, {kQueryBlock, {c.query}}};
    // With an empty text drive_del gets no reply of its own, since none is expected once
    // query-block has failed.
    if (!c.driveDel.empty()) answers[kDriveDel] = {c.driveDel};
    QmpPeer peer(socket_, replies(answers));
    Result<> r = DetachDisk(root_, testsupport::DiskSpec("a1", "d-1"), clock_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(allClosed(peer));
    peer.Stop();
    std::vector<std::string> commands = peer.Commands();
    // A query-block that ends in a hang-up still counts among the 12, as the peer had received it.
    ASSERT_EQ(commands.size(), c.driveDel.empty() ? 12u : 13u);
    EXPECT_EQ(logs(), (std::vector<std::string>{"level=INFO msg=\"detach disk\" vm=a1 disk=d-1\n",
                                                connectLine(), kDeferred, c.warning}));
  }
}

// When the guest has not released the device, detach adds the null-co node and points the device's
// drive property at it, so that the device no longer holds the disk's file. This happens whether
// or not a named drive was found. A failure on the way is a warning and the detach still succeeds.
TEST_F(AttachmentTest, DeviceTheGuestKeepsIsLeftHoldingAnEmptyStandIn) {
  struct Case {
    std::string name = {};
    std::string drive = {};  // query-block's entry for the drive, if any
    std::string standInAdd = {};
    std::string standInSet = {};  // empty: no qom-set may be sent
    std::string last = {};        // the last log line
  };
  const std::string emptied = "level=WARN msg=\"unreleased device emptied\" vm=a1 device=hot_d_1\n";
  const std::string refused = R"({"error": {"class": "GenericError", "desc": "boom"}})";
  const std::string duplicate =
      R"({"error": {"class": "GenericError", "desc": "Duplicate nodes with node-name='nul_d_1'"}})";
  // A duplicate nul_d_1 means that the node is there from an earlier detach, so the swap goes on
  // with it. Any other refusal of blockdev-add ends the attempt before qom-set, since there would
  // be no node to point the device at.
  const Case cases[] = {
      {"emptied", kDriveBackend, kEmpty, kEmpty, emptied},
      {"no drive", "", kEmpty, kEmpty, emptied},
      {"stand-in of an earlier detach", kDriveBackend, duplicate, kEmpty, emptied},
      {"stand-in refused", kDriveBackend, refused, "",
       "level=WARN msg=\"unreleased device emptying failed\" vm=a1 device=hot_d_1 err=" +
           base::Quote("blockdev-add failed: " + refused) + "\n"},
      {"swap refused", kDriveBackend, kEmpty, refused,
       "level=WARN msg=\"unreleased device emptying failed\" vm=a1 device=hot_d_1 err=" +
           base::Quote("qom-set failed: " + refused) + "\n"},
      {"hang-up", kDriveBackend, kEmpty, kHangUp,
       "level=WARN msg=\"unreleased device emptying failed\" vm=a1 device=hot_d_1 "
       "err=\"qom-set: qmp read: end of stream\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(socket_);
    logs_.Clear();
    // The device's entry is in the list in all cases and the drive's in all but one. The single
    // reply serves the search for both.
    const std::string block = R"({"return": [)" + kVMDisks + ", " +
                              (c.drive.empty() ? "" : c.drive + ", ") + kDeviceBackend + "]}";
    QmpPeer peer(socket_, replies({{kDeviceDel, {kEmpty}},
                                   {kNodeDel, {kInUse}},
                                   {kQueryBlock, {block}},
                                   {kDriveDel, {kDeviceOK}},
                                   {kStandInAdd, {c.standInAdd}},
                                   {kStandInSet, {c.standInSet.empty() ? kEmpty : c.standInSet}}}));
    Result<> r = DetachDisk(root_, testsupport::DiskSpec("a1", "d-1"), clock_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(allClosed(peer));
    peer.Stop();
    std::vector<std::string> commands = peer.Commands();
    // The first 12 commands are device_del, ten node removals and query-block; the tail is what
    // the clean-up sent after them. The min keeps the start within the vector if fewer came, so
    // the comparison fails instead of reading past the end.
    std::vector<std::string> tail(commands.begin() + std::min<size_t>(commands.size(), 12),
                                  commands.end());
    // The drive is deleted before the device is emptied, and qom-set is expected unless the case
    // says that blockdev-add was refused for good.
    std::vector<std::string> want;
    if (!c.drive.empty()) want.push_back(kDriveDel);
    want.push_back(kStandInAdd);
    if (!c.standInSet.empty()) want.push_back(kStandInSet);
    EXPECT_EQ(tail, want);
    std::vector<std::string> lines = logs();
    // Start, connect, deferred clean-up, one line about the drive and one about the device.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], kDeferred);
    EXPECT_EQ(lines[3], c.drive.empty()
                            ? "level=WARN msg=\"leftover drive not found\" vm=a1 node=blk_d_1\n"
                            : "level=WARN msg=\"leftover drive deleted\" vm=a1 drive=none0\n");
    EXPECT_EQ(lines[4], c.last);
  }
}

TEST_F(AttachmentTest, DeviceOnTheNamedDriveItselfLosesItsMediumWithIt) {
  // A device made on the drive's own backend (drive=none0) has no other to empty.
  const std::string block =
      R"({"return": [)" + kVMDisks +
      R"(, {"device": "none0", "inserted": {"node-name": "blk_d_1", "file": "/images/hot.raw"}, )"
      R"("qdev": "/machine/peripheral/hot_d_1/virtio-backend"}]})";
  QmpPeer peer(socket_, replies({{kDeviceDel, {kEmpty}},
                                 {kNodeDel, {kInUse}},
                                 {kQueryBlock, {block}},
                                 {kDriveDel, {kDeviceOK}}}));
  Result<> r = DetachDisk(root_, testsupport::DiskSpec("a1", "d-1"), clock_);
  ASSERT_TRUE(r) << r.error().message();
  peer.Stop();
  std::vector<std::string> commands = peer.Commands();
  ASSERT_EQ(commands.size(), 13u);
  EXPECT_EQ(commands.back(), kDriveDel);
  EXPECT_EQ(logs().back(), "level=WARN msg=\"leftover drive deleted\" vm=a1 drive=none0\n");
}

TEST_F(AttachmentTest, OnlyTheDeferredCleanupDeletesTheDrive) {
  // A node removed, or already absent, leaves nothing to delete.
  const std::string cases[] = {
      kEmpty,
      R"({"error": {"class": "GenericError", "desc": "Failed to find node with node-name='blk_d_1'"}})",
  };
  for (const std::string& reply : cases) {
    SCOPED_TRACE(reply);
    fs::remove(socket_);
    // The first removal is refused as in use and the second gets the reply under test. The block
    // list shows both drive and device, so a clean-up started by mistake would find something to
    // do and add commands to the three expected.
    QmpPeer peer(socket_, replies({{kDeviceDel, {kEmpty}},
                                   {kNodeDel, {kInUse, reply}},
                                   {kQueryBlock, {kBlockPlugged}},
                                   {kDriveDel, {kDeviceOK}}}));
    Result<> r = DetachDisk(root_, testsupport::DiskSpec("a1", "d-1"), clock_);
    ASSERT_TRUE(r) << r.error().message();
    peer.Stop();
    EXPECT_EQ(peer.Commands(), (std::vector<std::string>{kDeviceDel, kNodeDel, kNodeDel}));
  }
}

TEST_F(AttachmentTest, NodeAlreadyAbsentEndsTheDetachAtOnce) {
  // The wordings differ, and a match on any of them ends the detach without a retry. The last one
  // speaks of "not found" and "in use" at once: absence has to be tested first, or it would lead
  // to ten tries. Unlike an absent device, an absent node is logged in place of "detach disk ok".
  const std::string cases[] = {
      // What QEMU 7.2 answers for a node it does not have.
      R"({"error": {"class": "GenericError", "desc": "Failed to find node with node-name='blk_d_1'"}})",
      R"({"error": {"class": "GenericError", "desc": "Cannot find node blk_d_1"}})",
      R"({"error": {"class": "GenericError", "desc": "Node 'blk_d_1' not found"}})",
      R"({"error": {"class": "GenericError", "desc": "Node blk_d_1 not found, or in use"}})",
  };
  for (const std::string& reply : cases) {
    SCOPED_TRACE(reply);
    fs::remove(socket_);
    logs_.Clear();
    QmpPeer peer(socket_, replies({{kDeviceDel, {kEmpty}}, {kNodeDel, {reply}}}));
    Result<> r = DetachDisk(root_, testsupport::DiskSpec("a1", "d-1"), clock_);
    ASSERT_TRUE(r) << r.error().message();
    peer.Stop();
    EXPECT_EQ(peer.Commands(), (std::vector<std::string>{kDeviceDel, kNodeDel}));
    EXPECT_EQ(logs(), (std::vector<std::string>{
                          "level=INFO msg=\"detach disk\" vm=a1 disk=d-1\n", connectLine(),
                          "level=WARN msg=\"blockdev already absent\" vm=a1 node=blk_d_1\n"}));
  }
}

// The words "in use" and "not found" have a meaning inside an error reply alone. Here they stand
// in a return value, so there is neither a retry nor a warning.
TEST_F(AttachmentTest, NodeReplyWithoutErrorMarkerIsSuccessWhateverItSays) {
  QmpPeer peer(socket_, replies({{kDeviceDel, {kEmpty}},
                                 {kNodeDel, {R"({"return": "in use, not found"})"}}}));
  Result<> r = DetachDisk(root_, testsupport::DiskSpec("a1", "d-1"), clock_);
  ASSERT_TRUE(r) << r.error().message();
  peer.Stop();
  EXPECT_EQ(peer.Commands(), (std::vector<std::string>{kDeviceDel, kNodeDel}));
  EXPECT_EQ(logs().back(), "level=INFO msg=\"detach disk ok\" vm=a1 disk=d-1\n");
}

// A retry is meant for a node in use. The second try brings a different error, and that ends the
// detach at once with the full reply in the message.
TEST_F(AttachmentTest, OtherNodeErrorFailsTheDetach) {
  const std::string other =
      R"({"error": {"class": "GenericError", "desc": "Node blk_d_1 is not owned by the monitor"}})";
  QmpPeer peer(socket_, replies({{kDeviceDel, {kEmpty}}, {kNodeDel, {kInUse, other}}}));
  Result<> r = DetachDisk(root_, testsupport::DiskSpec("a1", "d-1"), clock_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "blockdev-del failed: " + other);
  peer.Stop();
  EXPECT_EQ(peer.Commands(), (std::vector<std::string>{kDeviceDel, kNodeDel, kNodeDel}));
}

TEST_F(AttachmentTest, DetachExchangeFailuresNameTheCommand) {
  struct Case {
    std::map<std::string, std::vector<std::string>> replies = {};
    std::string error = {};
  };
  // The third case loses the connection on the second try and gives the same text as the second:
  // the number of tries does not appear in the error.
  const Case cases[] = {
      {{{kDeviceDel, {kHangUp}}}, "device_del: qmp read: end of stream"},
      {{{kDeviceDel, {kEmpty}}, {kNodeDel, {kHangUp}}}, "blockdev-del: qmp read: end of stream"},
      {{{kDeviceDel, {kEmpty}}, {kNodeDel, {kInUse, kHangUp}}},
       "blockdev-del: qmp read: end of stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove(socket_);
    QmpPeer peer(socket_, replies(c.replies));
    Result<> r = DetachDisk(root_, testsupport::DiskSpec("a1", "d-1"), clock_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// True takes both parts in one entry: the qdev path of hot_d_1 and the node blk_d_1 as its medium.
// A device that detach left with nul_d_1 is therefore not plugged, although attach still refuses
// to add the disk while that device is there.
TEST_F(AttachmentTest, IsPluggedLooksForTheDeviceWithItsMedium) {
  // As QEMU 7.2 lists a hot-plugged disk: the drive alone, then the device's backend.
  const std::string plugged =
      R"({"return": [{"device": "ide1-cd0", "qdev": "/machine/unattached/device[23]"}, )"
      R"({"device": "none0", "inserted": {"node-name": "blk_d_1", "file": "/images/hot.raw"}}, )"
      R"({"device": "", "inserted": {"node-name": "blk_d_1", "file": "/images/hot.raw"}, )"
      R"("qdev": "/machine/peripheral/hot_d_1/virtio-backend"}]})";
  struct Case {
    std::string name;
    std::string reply;
    std::optional<bool> want;  // nullopt: fails
    std::string error = {};
  };
  const Case cases[] = {
      {"plugged", plugged, true},
      {"another disk only",
       R"({"return": [{"device": "", "inserted": {"node-name": "blk_d_2"}, )"
       R"("qdev": "/machine/peripheral/hot_d_2/virtio-backend"}]})",
       false},
      {"the drive alone",
       R"({"return": [{"device": "none0", "inserted": {"node-name": "blk_d_1"}}]})", false},
      {"device without a medium",
       R"({"return": [{"device": "", "qdev": "/machine/peripheral/hot_d_1/virtio-backend"}]})",
       false},
      {"device left holding the stand-in of a detach",
       R"({"return": [{"device": "", "inserted": {"node-name": "nul_d_1"}, )"
       R"("qdev": "/machine/peripheral/hot_d_1/virtio-backend"}]})",
       false},
      {"refused", R"({"error": {"class": "GenericError", "desc": "no"}})", std::nullopt,
       R"(query-block failed: {"error": {"class": "GenericError", "desc": "no"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(socket_);
    QmpPeer peer(socket_, replies({{kQueryBlock, {c.reply}}}));
    Result<bool> r =
        host::IsPlugged(root_, testsupport::AttachmentRecord("t1", "a1", "d-1"), clock_);
    peer.Stop();
    EXPECT_EQ(peer.Commands(), (std::vector<std::string>{kQueryBlock}));
    // An empty optional marks the case that must fail; a plain bool could not tell "not plugged"
    // from "could not be asked".
    if (c.want) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // No peer runs at this point, so an error that begins with "disk id" and not with a complaint
  // about the socket shows that the id is checked before the connection is made.
  Result<bool> bad =
      host::IsPlugged(root_, testsupport::AttachmentRecord("t1", "a1", "d/1"), clock_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("disk id: ")) << bad.error().message();
}

}  // namespace
}  // namespace compute::attachment
