// cpl-dev run as a process and spoken to through the agent's own client.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>

#include "cplclient/client.h"
#include "support/child.h"
#include "support/files.h"

namespace compute::devcpl {
namespace {

using cplclient::Client;
using domain::ComputeVM;
using testsupport::ReadAll;
using testsupport::WaitFor;
using testsupport::WriteFile;
using namespace std::chrono_literals;

class CplDev : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cplclient::GlobalInit(); }

  // Starts cpl-dev with the token and waits for its port file; desiredFlag
  // names the option that gets desired.json.
  void start(const std::string& desired, const std::string& token,
             const std::string& desiredFlag = "-desired") {
    WriteFile(dir_ / "desired.json", desired);
    child_.emplace(
        std::vector<std::string>{testsupport::BuildDir() + "/cpl-dev", "-listen", "127.0.0.1:0",
                                 desiredFlag, dir_ / "desired.json", "-received", dir_ / "received",
                                 "-token", token, "-port-file", dir_ / "port"},
        dir_ / "out", dir_ / "err");
    ASSERT_TRUE(WaitFor([&] { return !ReadAll(dir_ / "port").empty(); })) << ReadAll(dir_ / "err");
    std::string port = ReadAll(dir_ / "port");
    ASSERT_TRUE(port.ends_with("\n"));
    port.pop_back();
    url_ = "http://127.0.0.1:" + port;
  }

  testsupport::TempDir dir_;
  std::optional<testsupport::Child> child_;
  std::string url_;
};

TEST_F(CplDev, ServesDesiredListsAndKeepsReports) {
  start(R"({"vms": [{"spec": {"name": "a", "memoryMb": 256}, "ownerId": "o"}]})", "tok");
  const Client client(url_, "tok", 20s);

  Result<std::vector<ComputeVM>> vms = client.GetVMs();
  ASSERT_TRUE(vms.has_value()) << vms.error().message();
  EXPECT_EQ(*vms,
            (std::vector<ComputeVM>{{.Spec = {.Name = "a", .MemoryMb = 256}, .OwnerID = "o"}}));
  Result<std::vector<domain::ComputeAttachment>> atts = client.GetAttachments();
  ASSERT_TRUE(atts.has_value()) << atts.error().message();
  EXPECT_TRUE(atts->empty());

  ASSERT_TRUE(client.PutVMs({}).has_value());
  ASSERT_TRUE(client.PutVMs(*vms).has_value());
  EXPECT_EQ(ReadAll(dir_ / "received/vms.json"),
            R"([{"spec":{"name":"a","memoryMb":256,"cpuCores":0,"login":"","password":""},)"
            R"("status":{"id":"","phase":""},"ownerId":"o"}])");
  EXPECT_EQ(testsupport::Lines(ReadAll(dir_ / "received/vms.log")).size(), 2u);

  // The file is read again on every GET; its control keys force failures.
  WriteFile(dir_ / "desired.json", R"({"getStatus": 503, "putStatus": 500})");
  Result<std::vector<ComputeVM>> failed = client.GetVMs();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "GET /api/v1/vm/compute/all: status 503: status 503 as asked\n");
  Result<> refused = client.PutAttachments({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "PUT /api/v1/attachment/compute/all: status 500: status 500 as asked\n");
  EXPECT_EQ(ReadAll(dir_ / "received/attachments.log"), "");

  child_->Signal(SIGTERM);
  EXPECT_EQ(child_->Wait(), 0);
  std::string out = ReadAll(dir_ / "out");
  EXPECT_NE(out.find("GET /api/v1/vm/compute/all 200\n"), std::string::npos) << out;
  EXPECT_NE(out.find("PUT /api/v1/vm/compute/all 200 bytes=2\n"), std::string::npos) << out;
}

TEST_F(CplDev, FrozenDesiredFileIsReadOnceAndReportsAreNotKept) {
  start(R"({"vms": [{"ownerId": "o"}], "putStatus": 200})", "tok", "-frozen-desired");
  const Client client(url_, "tok", 20s);
  WriteFile(dir_ / "desired.json", R"({"getStatus": 503, "putStatus": 500})");

  Result<std::vector<ComputeVM>> vms = client.GetVMs();
  ASSERT_TRUE(vms.has_value()) << vms.error().message();
  EXPECT_EQ(*vms, (std::vector<ComputeVM>{{.OwnerID = "o"}}));
  EXPECT_TRUE(client.PutVMs(*vms).has_value());
  EXPECT_TRUE(client.PutAttachments({}).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "received/vms.json"));
  Result<std::vector<ComputeVM>> stranger = Client(url_, "", 20s).GetVMs();
  ASSERT_FALSE(stranger.has_value());
  EXPECT_EQ(stranger.error().message(), "GET /api/v1/vm/compute/all: status 401: unauthorized\n");

  child_->Signal(SIGTERM);
  EXPECT_EQ(child_->Wait(), 0);
}

TEST_F(CplDev, RequestWithoutTheTokenGets401) {
  start("{}", "right");
  for (const std::string& token : {std::string("wrong"), std::string()}) {
    SCOPED_TRACE(token);
    Result<std::vector<ComputeVM>> vms = Client(url_, token, 20s).GetVMs();
    ASSERT_FALSE(vms.has_value());
    EXPECT_EQ(vms.error().message(), "GET /api/v1/vm/compute/all: status 401: unauthorized\n");
    Result<> put = Client(url_, token, 20s).PutVMs({});
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().message(), "PUT /api/v1/vm/compute/all: status 401: unauthorized\n");
  }
  child_->Signal(SIGINT);
  EXPECT_EQ(child_->Wait(), 0);
}

TEST_F(CplDev, RefusesAddressesOffLoopback) {
  for (std::string listen : {"0.0.0.0:0", "10.0.0.1:8080", "example.com:80", "127.0.0.1"}) {
    SCOPED_TRACE(listen);
    testsupport::Child child({testsupport::BuildDir() + "/cpl-dev", "-listen", listen},
                             dir_ / "out", dir_ / "err");
    EXPECT_EQ(child.Wait(), 2);
  }
}

}  // namespace
}  // namespace compute::devcpl
