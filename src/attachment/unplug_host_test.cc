// Detach against a real QEMU whose guest never answers the unplug request (a
// boot sector that halts with interrupts off): the detach must still let go
// of the file (the host tests).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "attachment/attachment.h"
#include "host/observer.h"
#include "qmp/client.h"
#include "support/child.h"
#include "support/files.h"
#include "support/held_files.h"
#include "support/log_capture.h"
#include "support/qmp_query.h"
#include "support/sample_vm.h"

namespace compute::attachment {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Has;
using testsupport::HasOpen;
using testsupport::MustRun;
using testsupport::WaitFor;
using testsupport::WriteAsAnotherProcess;

// A QEMU start is well below a second here; a busy machine gets far more.
constexpr auto kBound = 60s;

class UnplugIgnoredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ + "/a1");
    // cli; hlt; jmp back to hlt: no interrupt ever wakes it, so the ACPI
    // unplug request is never answered.
    std::string sector = {'\xFA', '\xF4', '\xEB', '\xFD'};
    sector.resize(510, '\0');
    sector += "\x55\xAA";
    std::ofstream(tmp_ / "boot.img", std::ios::binary) << sector;
    MustRun({"qemu-img", "create", "-q", "-f", "raw", hot(), "1M"});
    MustRun({"qemu-img", "create", "-q", "-f", "raw", other(), "1M"});
    qemu_.emplace(
        std::vector<std::string>{"qemu-system-x86_64", "-accel", "tcg", "-m", "64", "-nodefaults",
                                 "-display", "none", "-drive",
                                 "file=" + tmp_ / "boot.img" + ",format=raw,if=virtio,readonly=on",
                                 "-qmp", "unix:" + socket() + ",server,nowait"},
        tmp_ / "qemu.out", tmp_ / "qemu.err");
    ASSERT_TRUE(WaitFor(
        [&] {
          qmp::Client c = qmp::NewClient(socket(), 1s);
          return c.Connect().has_value();
        },
        kBound))
        << testsupport::ReadAll(tmp_ / "qemu.err");
  }

  std::string socket() const { return root_ + "/a1/qmp.sock"; }
  std::string hot() const { return tmp_ / "hot.raw"; }
  std::string other() const { return tmp_ / "other.raw"; }
  pid_t qemuPid() const { return qemu_->pid(); }

  // The block nodes QEMU has, by name (unnamed ones left out).
  std::vector<std::string> nodeNames() const {
    std::vector<std::string> out;
    json nodes = testsupport::QmpReturn(
        socket(), R"({"execute": "query-named-block-nodes", "arguments": {"flat": true}})");
    if (!nodes.is_array()) return out;
    for (const json& n : nodes) {
      std::string name = n.value("node-name", "");
      if (!name.empty() && name[0] != '#') out.push_back(name);
    }
    return out;
  }

  std::vector<std::string> logs() const { return logs_.Untimed(); }

  testsupport::TempDir tmp_;
  const std::string root_ = tmp_ / "vms";
  testsupport::LogCapture logs_;
  std::optional<testsupport::Child> qemu_;
};

TEST_F(UnplugIgnoredTest, DetachLetsGoOfTheFileAndTheDiskIDWaitsForTheDevice) {
  Result<> attached = AttachDisk(root_, {.Disk = testsupport::DiskSpec("a1", "d-1", hot())});
  ASSERT_TRUE(attached) << attached.error().message();
  ASSERT_TRUE(HasOpen(qemuPid(), hot()));
  EXPECT_TRUE(Has(WriteAsAnotherProcess(hot()), "Failed to get \"write\" lock"));

  logs_.Clear();
  Result<> detached = DetachDisk(root_, testsupport::DiskSpec("a1", "d-1"));
  ASSERT_TRUE(detached) << detached.error().message();
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "level=INFO msg=\"detach disk\" vm=a1 disk=d-1\n",
                        "level=INFO msg=\"qmp connect\" path=" + socket() + "\n",
                        "level=WARN msg=\"blockdev still in use; treating as deferred cleanup "
                        "(device_del queued, node will be freed on VM shutdown)\" vm=a1 "
                        "node=blk_d_1\n",
                        "level=WARN msg=\"leftover drive deleted\" vm=a1 drive=none0\n",
                        "level=WARN msg=\"unreleased device emptied\" vm=a1 device=hot_d_1\n"}));

  // Once the detach is reported, the file is QEMU's no more.
  EXPECT_FALSE(HasOpen(qemuPid(), hot()))
      << testing::PrintToString(testsupport::OpenFiles(qemuPid()));
  EXPECT_EQ(WriteAsAnotherProcess(hot()), "");
  // The guest never released the device: it stays, with the empty stand-in,
  // and the disk's node name is free.
  std::vector<std::string> ids = testsupport::PciDeviceIDs(socket());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "hot_d_1"), ids.end());
  EXPECT_EQ(nodeNames(), std::vector<std::string>{"nul_d_1"});
  Result<bool> plugged = host::IsPlugged(root_, testsupport::AttachmentRecord("t1", "a1", "d-1"));
  ASSERT_TRUE(plugged) << plugged.error().message();
  EXPECT_FALSE(*plugged);

  // The same disk ID cannot come back while the device stays; nothing is opened.
  logs_.Clear();
  Result<> again = AttachDisk(root_, {.Disk = testsupport::DiskSpec("a1", "d-1", other())});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "device hot_d_1 is still in the vm: the guest has not released it");
  EXPECT_FALSE(HasOpen(qemuPid(), other()));
  EXPECT_EQ(WriteAsAnotherProcess(other()), "");
  EXPECT_EQ(nodeNames(), std::vector<std::string>{"nul_d_1"});

  // Another disk ID attaches as ever.
  Result<> second = AttachDisk(root_, {.Disk = testsupport::DiskSpec("a1", "d-2", other())});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(HasOpen(qemuPid(), other()));
}

}  // namespace
}  // namespace compute::attachment
