// cpl-dev run as a process and spoken to through the agent's own client.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>

#include "cplclient/client.h"
#include "support/child.h"
#include "support/cpl_lists.h"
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
             const std::string& desiredFlag = "-desired",
             const std::vector<std::string>& extraArgs = {}) {
    WriteFile(dir_ / "desired.json", desired);
    std::vector<std::string> argv{testsupport::BuildDir() + "/cpl-dev",
                                  "-listen",
                                  "127.0.0.1:0",
                                  desiredFlag,
                                  dir_ / "desired.json",
                                  "-received",
                                  dir_ / "received",
                                  "-token",
                                  token,
                                  "-port-file",
                                  dir_ / "port"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    child_.emplace(argv, dir_ / "out", dir_ / "err");
    ASSERT_TRUE(WaitFor([&] { return !ReadAll(dir_ / "port").empty(); })) << ReadAll(dir_ / "err");
    std::string port = ReadAll(dir_ / "port");
    ASSERT_TRUE(port.ends_with("\n"));
    port.pop_back();
    url_ = "http://127.0.0.1:" + port;
    port_ = std::stoi(port);
  }

  // One GET of the VM list with the given If-None-Match (none when empty).
  httplib::Result rawGet(const std::string& ifNoneMatch, const std::string& token = "tok") {
    httplib::Client http("127.0.0.1", port_);
    httplib::Headers headers{{"X-Service-Token", token}};
    if (!ifNoneMatch.empty()) headers.emplace("If-None-Match", ifNoneMatch);
    return http.Get("/api/v1/vm/compute/all", headers);
  }

  testsupport::TempDir dir_;
  std::optional<testsupport::Child> child_;
  std::string url_;
  int port_ = 0;
};

TEST_F(CplDev, ServesDesiredListsAndKeepsReports) {
  start(R"({"vms": [{"spec": {"name": "a", "memoryMb": 256}, "ownerId": "o"}]})", "tok");
  const Client client(url_, "tok", 20s);

  Result<std::vector<ComputeVM>> vms = testsupport::GetVMs(client);
  ASSERT_TRUE(vms.has_value()) << vms.error().message();
  EXPECT_EQ(*vms,
            (std::vector<ComputeVM>{{.Spec = {.Name = "a", .MemoryMb = 256}, .OwnerID = "o"}}));
  Result<std::vector<domain::ComputeAttachment>> atts = testsupport::GetAttachments(client);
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
  Result<std::vector<ComputeVM>> failed = testsupport::GetVMs(client);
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

  Result<std::vector<ComputeVM>> vms = testsupport::GetVMs(client);
  ASSERT_TRUE(vms.has_value()) << vms.error().message();
  EXPECT_EQ(*vms, (std::vector<ComputeVM>{{.OwnerID = "o"}}));
  EXPECT_TRUE(client.PutVMs(*vms).has_value());
  EXPECT_TRUE(client.PutAttachments({}).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "received/vms.json"));
  Result<std::vector<ComputeVM>> stranger = testsupport::GetVMs(Client(url_, "", 20s));
  ASSERT_FALSE(stranger.has_value());
  EXPECT_EQ(stranger.error().message(), "GET /api/v1/vm/compute/all: status 401: unauthorized\n");

  child_->Signal(SIGTERM);
  EXPECT_EQ(child_->Wait(), 0);
}

TEST_F(CplDev, RequestWithoutTheTokenGets401) {
  start("{}", "right");
  for (const std::string& token : {std::string("wrong"), std::string()}) {
    SCOPED_TRACE(token);
    Result<std::vector<ComputeVM>> vms = testsupport::GetVMs(Client(url_, token, 20s));
    ASSERT_FALSE(vms.has_value());
    EXPECT_EQ(vms.error().message(), "GET /api/v1/vm/compute/all: status 401: unauthorized\n");
    Result<> put = Client(url_, token, 20s).PutVMs({});
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().message(), "PUT /api/v1/vm/compute/all: status 401: unauthorized\n");
  }
  child_->Signal(SIGINT);
  EXPECT_EQ(child_->Wait(), 0);
}

TEST_F(CplDev, ListsCarryAnETagAndAMatchingIfNoneMatchGets304) {
  for (const std::string flag : {"-desired", "-frozen-desired"}) {
    SCOPED_TRACE(flag);
    start(R"({"vms": [{"ownerId": "o"}]})", "tok", flag);
    httplib::Result first = rawGet("");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    const std::string etag = first->get_header_value("ETag");
    EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
    EXPECT_EQ(rawGet("")->get_header_value("ETag"), etag);  // the same body, the same tag
    struct Case {
      std::string ifNoneMatch;
      int status;
    };
    const Case cases[] = {
        {etag, 304}, {"W/" + etag, 304}, {"\"other\", " + etag, 304},
        {"*", 304},  {"\"other\"", 200}, {etag.substr(1), 200},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.ifNoneMatch);
      httplib::Result res = rawGet(c.ifNoneMatch);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->get_header_value("ETag"), etag);
      EXPECT_EQ(res->body, c.status == 304 ? "" : R"([{"ownerId":"o"}])");
    }
    // The token is checked before the tag.
    EXPECT_EQ(rawGet(etag, "wrong")->status, 401);

    // The agent's client asks with the tag and is given its list again.
    const Client client(url_, "tok", 20s);
    ASSERT_TRUE(testsupport::GetVMs(client).has_value());
    Result<std::vector<ComputeVM>> again = testsupport::GetVMs(client);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, (std::vector<ComputeVM>{{.OwnerID = "o"}}));

    child_->Signal(SIGTERM);
    EXPECT_EQ(child_->Wait(), 0);
    EXPECT_NE(ReadAll(dir_ / "out").find("GET /api/v1/vm/compute/all 304\n"), std::string::npos)
        << ReadAll(dir_ / "out");
    std::filesystem::remove(dir_ / "port");
  }
}

TEST_F(CplDev, AChangedListGetsANewETag) {
  start(R"({"vms": [{"ownerId": "o"}], "attachments": []})", "tok");
  const std::string etag = rawGet("")->get_header_value("ETag");
  WriteFile(dir_ / "desired.json", R"({"vms": [{"ownerId": "p"}]})");
  httplib::Result res = rawGet(etag);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->get_header_value("ETag"), etag);
  EXPECT_EQ(res->body, R"([{"ownerId":"p"}])");
}

TEST_F(CplDev, FailsAsToldWithRetryAfter) {
  struct Case {
    std::vector<std::string> args;
    int failures;  // of the first four requests
    std::optional<std::chrono::seconds> retryAfter;
  };
  const Case cases[] = {
      {{"-fail-status", "503", "-retry-after", "2", "-fail-requests", "3"}, 3, 2s},
      {{"-fail-status", "429", "-retry-after", "120"}, 4, 120s},
      {{"-fail-status", "503"}, 4, std::nullopt},
      {{"-fail-status", "429", "-retry-after", "later", "-fail-requests", "1"}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + std::to_string(c.failures));
    start(R"({"vms": [{"ownerId": "o"}]})", "tok", "-desired", c.args);
    const Client client(url_, "tok", 20s);
    const std::string status = c.args[1];
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const bool fails = i < c.failures;
      std::string err;
      if (i % 2 == 0) {
        Result<std::vector<ComputeVM>> vms = testsupport::GetVMs(client);
        if (!vms) err = vms.error().message();
      } else {
        Result<> put = client.PutVMs({});
        if (!put) err = put.error().message();
      }
      if (!fails) {
        EXPECT_EQ(err, "");
        EXPECT_EQ(client.RetryAfter(cplclient::List::kVMs), std::nullopt);
        continue;
      }
      EXPECT_EQ(err, fmt::format("{} /api/v1/vm/compute/all: status {}: status {} as told\n",
                                 i % 2 == 0 ? "GET" : "PUT", status, status));
      EXPECT_EQ(client.RetryAfter(cplclient::List::kVMs), c.retryAfter);
    }
    child_->Signal(SIGTERM);
    EXPECT_EQ(child_->Wait(), 0);
    std::filesystem::remove(dir_ / "port");
  }
}

TEST_F(CplDev, RefusesBadFailureOptions) {
  const std::vector<std::vector<std::string>> cases = {
      {"-fail-status", "200"},
      {"-fail-status", "600"},
      {"-fail-status", "busy"},
      {"-fail-status", "503", "-fail-requests", "-1"},
      {"-fail-status", "503", "-fail-requests", "2x"},
      {"-fail-requests", "3"},
      {"-retry-after", "5"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    std::vector<std::string> argv{testsupport::BuildDir() + "/cpl-dev", "-listen", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::Child child(argv, dir_ / "out", dir_ / "err");
    EXPECT_EQ(child.Wait(), 2);
    EXPECT_NE(ReadAll(dir_ / "err").find("cpl-dev: -"), std::string::npos) << ReadAll(dir_ / "err");
  }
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
