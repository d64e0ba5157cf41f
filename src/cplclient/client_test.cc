#include "cplclient/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "support/cpl_lists.h"
#include "wire/json.h"

namespace compute::cplclient {
namespace {

using domain::ComputeAttachment;
using domain::ComputeVM;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Spelled out here and not shared with the client, so a changed path on either side makes the
// tests fail.
constexpr std::string_view kVMPath = "/api/v1/vm/compute/all";
constexpr std::string_view kAttachmentPath = "/api/v1/attachment/compute/all";
// Far more than a loopback exchange takes. A client that failed to stop an endless answer would
// still return after 20 seconds, with a time-out text in place of the expected one.
constexpr std::chrono::milliseconds kLongLimit = 20s;
// A limit that a loopback answer's head beats on any machine, however loaded
// (sanitizers included), and that its never-ending body then runs into.
constexpr std::chrono::milliseconds kHeadInTime = 5s;

// One request as the handler received it. httplib compares header names without regard to case, so
// lookups in headers work however the client spells them.
struct Seen {
  std::string method = {};
  std::string target = {};
  httplib::Headers headers = {};
  std::string body = {};
};

// An absent header gives nullopt and a header sent without a value gives "", so a test can tell
// the two apart. Of a header sent twice only one value is returned.
std::optional<std::string> header(const Seen& seen, const std::string& name) {
  auto it = seen.headers.find(name);
  if (it == seen.headers.end()) return std::nullopt;
  return it->second;
}

// How the fake control plane answers one method.
struct Answer {
  // With the defaults an answer is a 200 with an empty list, which a GET decodes and a PUT
  // accepts. A test therefore sets only what it wants to differ.
  int status = 200;
  std::string body = "[]";
  bool holdHead = false;     // wait for Release() before answering at all
  bool trickleBody = false;  // send the head and the first byte, then wait for Release()
  bool chunked = false;      // send the body in chunks, without a Content-Length
  bool endless = false;      // send the body again and again, in chunks, until the client leaves
  std::vector<std::pair<std::string, std::string>> headers = {};  // added to the answer
};

// A control plane on 127.0.0.1 that records what reaches it.
class ClientTest : public ::testing::Test {
 protected:
  // gtest runs this once, ahead of the suite's first test, so the library is ready before a client
  // or server thread exists. It does not run for the plain TEST cases further down.
  static void SetUpTestSuite() { GlobalInit(); }

  // Brings the server up in a fixed order: handlers first, then the port, then the thread, then a
  // wait until it runs. The test body can use baseURL() as soon as this returns.
  void SetUp() override {
    // Without this, small writes such as a head followed by a one-byte chunk could be held back
    // until the client acknowledges the previous one.
    server_.set_tcp_nodelay(true);
    // One request per connection: an idle kept-alive connection would hold
    // stop() for the server's whole keep-alive time.
    server_.set_keep_alive_max_count(1);
    // Serves both methods. It records the request and copies the answer under the lock, then
    // builds the response from that copy without it, so a long or endless body blocks neither
    // seen() nor answerGets().
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Answer answer;
      {
        // A unique_lock, because waitReleased() has to let go of the mutex while it sleeps; a held
        // head would otherwise block the test's own calls to seen().
        std::unique_lock lock(mu_);
        Seen seen{.method = req.method, .target = req.target, .body = req.body};
        for (const auto& [name, value] : req.headers) {
          // httplib adds these four entries to the request by itself. They were not on the wire,
          // so they are left out of what the client is said to have sent.
          if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
              name != "LOCAL_PORT") {
            seen.headers.emplace(name, value);
          }
        }
        // Recorded before any answer goes out, so a request is in seen() by the time its client
        // call returns, even one whose head is held until the call times out.
        seen_.push_back(std::move(seen));
        // Copied while the lock is held. A test that changes onGet or onPut after its call has
        // returned does not alter an answer still being sent.
        answer = req.method == "PUT" ? onPut : onGet;
        if (answer.holdHead) waitReleased(lock);
      }
      res.status = answer.status;
      for (const auto& [name, value] : answer.headers) res.set_header(name, value);
      // Tested ahead of trickleBody, so chunked or endless wins when several are set.
      if (answer.chunked || answer.endless) {
        // httplib calls the provider again and again until it calls done() or returns false. An
        // ordinary chunked answer therefore ends after one write, and an endless one repeats its
        // body until a write fails because the client has gone. The answer is captured by value
        // since the provider runs after this handler has returned.
        res.set_chunked_content_provider("application/json",
                                         [answer](size_t, httplib::DataSink& sink) {
                                           if (!sink.write(answer.body.data(), answer.body.size()))
                                             return false;
                                           if (!answer.endless) sink.done();
                                           return true;
                                         });
        return;
      }
      if (!answer.trickleBody) {
        res.set_content(answer.body, "application/json");
        return;
      }
      // The provider's offset counts the body bytes sent so far. The first call, at 0, sends one
      // byte; the second, at 1, sleeps until the release and then returns false, which breaks the
      // body off without its closing chunk. The client thus sees a complete head, one byte and
      // then silence.
      res.set_chunked_content_provider(
          "application/json", [this, body = answer.body](size_t offset, httplib::DataSink& sink) {
            if (offset == 0) return sink.write(body.data(), 1);
            std::unique_lock lock(mu_);
            waitReleased(lock);
            return false;
          });
    };
    // The pattern matches any path, so a request to a wrong one is recorded and shows up in a
    // comparison instead of getting httplib's own 404.
    server_.Get(".*", handle);
    server_.Put(".*", handle);
    // The kernel picks a free port, so test processes running side by side do not collide. The
    // port is bound before the thread starts, which makes baseURL() valid from here on.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // listen_after_bind() blocks until stop(), hence the thread of its own.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Polls for roughly 10 seconds at the least (10000 sleeps of 1 ms). Going on earlier would let
    // a very short test reach stop() before the accept loop had begun, and TearDown() could then
    // wait in join().
    for (int i = 0; i < 10000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(server_.is_running());
  }

  // gtest calls this even when SetUp() failed, so the thread may not exist. The order matters:
  // held handlers are released first, then the server is stopped, then its thread joined. A
  // handler left asleep would keep the server from finishing for up to 60 seconds.
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      // Set under the mutex, so a handler cannot check the flag, miss the notification and then go
      // to sleep.
      released_ = true;
    }
    released_cv_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Returns a copy, which the test can walk through while the server's threads go on recording.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Changes the answers between calls (the server reads them under the lock).
  void answerGets(Answer answer) {
    std::lock_guard lock(mu_);
    onGet = std::move(answer);
  }
  void answerPuts(Answer answer) {
    std::lock_guard lock(mu_);
    onPut = std::move(answer);
  }

  // Tests assign these two directly only while no request is under way. Changing an answer while
  // calls are running has to go through answerGets() or answerPuts().
  Answer onGet;
  Answer onPut;

 private:
  // The caller holds mu_; wait_for gives it up while sleeping and has it again on return. The
  // 60-second cap lies well above the longest client limit of 20 seconds, so the client's limit
  // ends a call first, and a stuck test still comes to an end.
  void waitReleased(std::unique_lock<std::mutex>& lock) {
    released_cv_.wait_for(lock, 60s, [this] { return released_; });
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards onGet, onPut, released_ and seen_ whenever server threads may be running.
  std::mutex mu_;
  std::condition_variable released_cv_;
  // Goes from false to true once and is not reset; gtest builds a new fixture object for each
  // test.
  bool released_ = false;
  std::vector<Seen> seen_;
};

TEST_F(ClientTest, GetSendsTokenAndReturnsRecords) {
  onGet.body =
      R"([{"spec":{"name":"a","memoryMb":512},"status":{"id":"v1","port":0},"ownerId":"o"}])";
  Client client(baseURL(), "s3cret", kLongLimit);
  Result<std::vector<ComputeVM>> vms = testsupport::GetVMs(client);
  // gtest evaluates the text after << only when the check fails, so error() is not called on a
  // result that holds a value. Many checks below rely on this.
  ASSERT_TRUE(vms.has_value()) << vms.error().message();
  // Members the body leaves out, such as cpuCores, have to equal those of a default-constructed
  // record, because whole records are compared.
  EXPECT_EQ(*vms, (std::vector<ComputeVM>{{.Spec = {.Name = "a", .MemoryMb = 512},
                                           .Status = {.ID = "v1", .Port = 0},
                                           .OwnerID = "o"}}));
  std::vector<Seen> requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kVMPath);
  EXPECT_EQ(header(requests[0], "X-Service-Token"), "s3cret");
  EXPECT_EQ(requests[0].body, "");
}

// The four calls run one after another on one thread, so the order of arrival at the server is the
// order of the calls, and a swapped path or method shows in the joined list.
TEST_F(ClientTest, EachOperationUsesItsMethodAndPath) {
  Client client(baseURL(), "", kLongLimit);
  ASSERT_TRUE(testsupport::GetVMs(client).has_value());
  ASSERT_TRUE(client.PutVMs({}).has_value());
  ASSERT_TRUE(testsupport::GetAttachments(client).has_value());
  ASSERT_TRUE(client.PutAttachments({}).has_value());
  std::vector<std::string> calls;
  for (const Seen& s : seen()) calls.push_back(s.method + " " + s.target);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"GET /api/v1/vm/compute/all", "PUT /api/v1/vm/compute/all",
                                      "GET /api/v1/attachment/compute/all",
                                      "PUT /api/v1/attachment/compute/all"}));
}

TEST_F(ClientTest, TellsTheHookOfEveryRequestWithItsOutcome) {
  // Owns its strings. RequestEvent carries string views, and the events are compared long after
  // the calls that produced them.
  struct Event {
    std::string method, path, outcome;
    bool operator==(const Event&) const = default;
  };
  std::vector<Event> events;
  // The hook runs on the thread that makes the call, which here is the test's own, so events needs
  // no lock.
  auto hook = [&](const RequestEvent& e) {
    EXPECT_GE(e.Duration.count(), 0);
    events.push_back({std::string(e.Method), std::string(e.Path), std::string(e.Outcome)});
  };
  // The 64-byte limit leaves room for the other bodies in this test; only the one of 102 bytes
  // (two brackets around 100 spaces) goes over it.
  Client client(baseURL(), "", kLongLimit, {.MaxResponseBytes = 64});
  client.OnRequest(hook);
  ASSERT_TRUE(testsupport::GetVMs(client).has_value());
  ASSERT_TRUE(client.PutAttachments({}).has_value());
  onGet = {.status = 500, .body = "down"};
  onPut = {.status = 503};
  ASSERT_FALSE(testsupport::GetAttachments(client).has_value());
  ASSERT_FALSE(client.PutVMs({}).has_value());
  onGet = {.body = "{not json"};
  ASSERT_FALSE(testsupport::GetVMs(client).has_value());
  onGet = {.body = "[" + std::string(100, ' ') + "]"};  // over the 64-byte limit
  ASSERT_FALSE(testsupport::GetVMs(client).has_value());
  // The request fails before anything is sent, and the hook hears of it all the same, as
  // "invalid".
  Client unusable("no scheme", "", kLongLimit);
  unusable.OnRequest(hook);
  ASSERT_FALSE(unusable.PutVMs({}).has_value());
  // Counts on nothing listening on port 1 of the loopback address, so that the connection is
  // refused and the outcome is "transport".
  Client refused("http://127.0.0.1:1", "", kLongLimit);
  refused.OnRequest(hook);
  ASSERT_FALSE(testsupport::GetAttachments(refused).has_value());
  const std::string vm(kVMPath), att(kAttachmentPath);
  // One event per call, in call order. The two failed GETs in the middle share "invalid" for
  // different reasons: a body that is not JSON and a body over the byte limit.
  EXPECT_EQ(events, (std::vector<Event>{{"GET", vm, "ok"},
                                        {"PUT", att, "ok"},
                                        {"GET", att, "status"},
                                        {"PUT", vm, "status"},
                                        {"GET", vm, "invalid"},
                                        {"GET", vm, "invalid"},
                                        {"PUT", vm, "invalid"},
                                        {"GET", att, "transport"}}));
}

TEST_F(ClientTest, EmptyTokenSendsNoTokenHeader) {
  Client client(baseURL(), "", kLongLimit);
  ASSERT_TRUE(testsupport::GetAttachments(client).has_value());
  ASSERT_TRUE(client.PutAttachments({}).has_value());
  std::vector<Seen> requests = seen();
  ASSERT_EQ(requests.size(), 2u);
  for (const Seen& s : requests) {
    SCOPED_TRACE(s.method);
    // Compared with nullopt and not with "", so a header sent without a value fails the test too.
    EXPECT_EQ(header(s, "X-Service-Token"), std::nullopt);
  }
}

TEST_F(ClientTest, PutSendsCompactBodyWithLengthAndNoExpect) {
  std::vector<ComputeVM> vms = {
      {.Status = {.ID = "v1", .Port = 2222, .Phase = "DONE"}, .OwnerID = "o"}};
  Client client(baseURL(), "tok", kLongLimit);
  Result<> ok = client.PutVMs(vms);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  std::vector<Seen> requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  const Seen& s = requests[0];
  EXPECT_EQ(s.method, "PUT");
  // The exact text fixes the order of the fields and the lack of white space between them. Empty
  // strings and zero numbers of the spec are written out, not left out.
  EXPECT_EQ(s.body, R"([{"spec":{"name":"","memoryMb":0,"cpuCores":0,"login":"","password":""},)"
                    R"("status":{"id":"v1","port":2222,"phase":"DONE"},"ownerId":"o"}])");
  EXPECT_EQ(header(s, "Content-Type"), "application/json");
  // The announced length has to match the bytes that arrived. Together with the missing
  // Transfer-Encoding below, it shows that the body went out in one piece and not in chunks.
  EXPECT_EQ(header(s, "Content-Length"), std::to_string(s.body.size()));
  EXPECT_EQ(header(s, "X-Service-Token"), "tok");
  // A body this short does not make libcurl add Expect by itself; the large upload to RawPeer
  // tests the case where it would.
  EXPECT_EQ(header(s, "Expect"), std::nullopt);
  EXPECT_EQ(header(s, "Transfer-Encoding"), std::nullopt);
}

TEST_F(ClientTest, PutOfEmptyListSendsTwoBrackets) {
  Client client(baseURL(), "", kLongLimit);
  ASSERT_TRUE(client.PutAttachments({}).has_value());
  ASSERT_EQ(seen().size(), 1u);
  // An empty report is an empty JSON array, neither "null" nor a request without a body.
  EXPECT_EQ(seen()[0].body, "[]");
  EXPECT_EQ(header(seen()[0], "Content-Length"), "2");
}

// The storage of one body serves the next: a short body after a long one
// goes out alone.
TEST_F(ClientTest, EachPutSendsItsOwnBodyWhateverWentBefore) {
  // One client makes all three calls, so whatever storage it reuses is carried from the long body
  // to the short ones.
  Client client(baseURL(), "", kLongLimit);
  const std::vector<ComputeVM> many(50, ComputeVM{.Spec = {.Password = std::string(106, 'p')}});
  const std::vector<ComputeVM> one = {{.OwnerID = "o"}};
  ASSERT_TRUE(client.PutVMs(many).has_value());
  ASSERT_TRUE(client.PutVMs(one).has_value());
  ASSERT_TRUE(client.PutAttachments({}).has_value());
  std::vector<Seen> requests = seen();
  ASSERT_EQ(requests.size(), 3u);
  // The 50 passwords alone make 50 * 106 = 5300 bytes, far longer than the next body. A tail left
  // over from this one would show in the exact comparisons that follow.
  EXPECT_GT(requests[0].body.size(), 50u * 106);
  EXPECT_EQ(requests[1].body,
            R"([{"spec":{"name":"","memoryMb":0,"cpuCores":0,"login":"","password":""},)"
            R"("status":{"id":"","phase":""},"ownerId":"o"}])");
  EXPECT_EQ(requests[2].body, "[]");
}

TEST_F(ClientTest, AnyStatusBut200FailsWithTheWholeBody) {
  struct Case {
    std::string method = {};
    int status = 0;
    std::string body = {};
    std::string error = {};
  };
  // The 201 with "[]" has a body that would decode, and it fails all the same: the status alone
  // decides. The 302 is reported and not followed. An empty body leaves the text ending in a colon
  // and a space.
  const Case cases[] = {
      {"GET", 204, "", "GET /api/v1/vm/compute/all: status 204: "},
      {"GET", 201, "[]", "GET /api/v1/vm/compute/all: status 201: []"},
      {"GET", 500, "boom\nbody", "GET /api/v1/vm/compute/all: status 500: boom\nbody"},
      {"GET", 302, "moved", "GET /api/v1/vm/compute/all: status 302: moved"},
      {"GET", 401, "unauthorized", "GET /api/v1/vm/compute/all: status 401: unauthorized"},
      {"PUT", 500, "boom body", "PUT /api/v1/vm/compute/all: status 500: boom body"},
      {"PUT", 204, "", "PUT /api/v1/vm/compute/all: status 204: "},
      {"PUT", 201, "created", "PUT /api/v1/vm/compute/all: status 201: created"},
  };
  Client client(baseURL(), "tok", kLongLimit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Answer& answer = c.method == "GET" ? onGet : onPut;
    // Assigns a whole new Answer, so nothing set for the previous case stays behind.
    answer = Answer{.status = c.status, .body = c.body};
    std::string message;
    if (c.method == "GET") {
      Result<std::vector<ComputeVM>> vms = testsupport::GetVMs(client);
      ASSERT_FALSE(vms.has_value());
      message = vms.error().message();
    } else {
      Result<> ok = client.PutVMs({});
      ASSERT_FALSE(ok.has_value());
      message = ok.error().message();
    }
    EXPECT_EQ(message, c.error);
  }
}

TEST_F(ClientTest, GetDecodesTheJSONValueWithWhiteSpaceAround) {
  struct Case {
    std::string body = {};
    size_t records = 0;
  };
  // A JSON null counts as an empty list. White space, line breaks included, may stand on both
  // sides of the value, and keys match whatever their case.
  const Case cases[] = {
      {"null", 0},
      {"[]", 0},
      {"\r\n [{\"ownerId\":\"a\"},{\"ownerId\":\"b\"}]\n\t ", 2},
      {R"([{"OWNERID":"a","Spec":{"MemoryMB":1}}])", 1},
  };
  Client client(baseURL(), "", kLongLimit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    onGet.body = c.body;
    Result<std::vector<ComputeVM>> vms = testsupport::GetVMs(client);
    ASSERT_TRUE(vms.has_value()) << vms.error().message();
    EXPECT_EQ(vms->size(), c.records);
  }
  // The count of records checked in the loop does not show whether oddly cased keys were matched.
  // This GET looks at the values that arrived in the record.
  onGet.body = R"([{"OWNERID":"a","Spec":{"MEMORYMB":7}}])";
  Result<std::vector<ComputeVM>> vms = testsupport::GetVMs(client);
  ASSERT_TRUE(vms.has_value()) << vms.error().message();
  EXPECT_EQ(vms->at(0).OwnerID, "a");
  EXPECT_EQ(vms->at(0).Spec.MemoryMb, 7);
}

TEST_F(ClientTest, GetFailsOnBodiesThatDoNotDecode) {
  struct Case {
    std::string body = {};
    std::string error = {};
  };
  // An empty body is an error, unlike null. The texts count lines, columns and records from 1, so
  // "record 1" is the first of the list.
  const Case cases[] = {
      {"",
       "decode /api/v1/attachment/compute/all: parse error at line 1, column 1: syntax error "
       "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {R"({"vmId":"a"})",
       "decode /api/v1/attachment/compute/all: expected an array or null, found an object"},
      {R"([{"spec":{"diskId":5}}])",
       "decode /api/v1/attachment/compute/all: record 1 spec.diskId: expected a string, found "
       "a number"},
  };
  Client client(baseURL(), "", kLongLimit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    onGet.body = c.body;
    Result<std::vector<ComputeAttachment>> atts = testsupport::GetAttachments(client);
    ASSERT_FALSE(atts.has_value());
    EXPECT_EQ(atts.error().message(), c.error);
  }
}

TEST_F(ClientTest, GetFailsOnABodyOverTheLimit) {
  struct Case {
    std::string name = {};
    Answer answer = {};
    bool ok = false;
  };
  // A list of 333 records in 1000 bytes: "[{}", 332 times ",{}", "]".
  std::string list = "[{}";
  for (int i = 1; i < 333; ++i) list += ",{}";
  list += "]";
  ASSERT_EQ(list.size(), 1000u);
  // The limit is inclusive: 1000 bytes pass and 1001 fail. The extra byte is a space, which would
  // decode, so only its count can fail the case. With and without a Content-Length the text is the
  // same. The endless body repeats 13 bytes, and its 77th copy brings the total to 1001.
  const Case cases[] = {
      {"at the limit", {.body = list}, true},
      {"at the limit, chunked", {.body = list, .chunked = true}, true},
      {"one byte over", {.body = list + " "}},
      {"one byte over, chunked", {.body = list + " ", .chunked = true}},
      // Would run into the time limit unless the transfer stopped at the limit.
      {"endless", {.body = "[{},{},{},{}]", .endless = true}},
  };
  Client client(baseURL(), "", kLongLimit, Limits{.MaxResponseBytes = 1000});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    onGet = c.answer;
    Result<std::vector<ComputeVM>> vms = testsupport::GetVMs(client);
    if (c.ok) {
      ASSERT_TRUE(vms.has_value()) << vms.error().message();
      EXPECT_EQ(vms->size(), 333u);
    } else {
      ASSERT_FALSE(vms.has_value());
      EXPECT_EQ(vms.error().message(),
                "GET /api/v1/vm/compute/all: answer body over the limit of 1000 bytes");
    }
  }
}

TEST_F(ClientTest, GetFailsOnMoreRecordsThanTheLimit) {
  // Only the record limit is lowered; the byte limit keeps its default, so these short bodies can
  // fail on their count alone.
  Client client(baseURL(), "", kLongLimit, Limits{.MaxRecords = 2});
  onGet.body = R"([{"status":{"id":"a"}},{"status":{"id":"b"}}])";
  Result<std::vector<ComputeAttachment>> atts = testsupport::GetAttachments(client);
  ASSERT_TRUE(atts.has_value()) << atts.error().message();
  EXPECT_EQ(atts->size(), 2u);
  // The third record is one too many. Decoding stops there, and the text begins with "decode"
  // since the answer itself arrived in full.
  onGet.body = "[{},{},{}]";
  atts = testsupport::GetAttachments(client);
  ASSERT_FALSE(atts.has_value());
  EXPECT_EQ(atts.error().message(),
            "decode /api/v1/attachment/compute/all: more records than the limit of 2");
}

TEST_F(ClientTest, LongErrorBodyIsCutWithItsSize) {
  struct Case {
    std::string name = {};
    std::string method = "GET";
    std::string body = {};
    std::string text = {};  // what follows "status 500: "
    bool chunked = false;
  };
  // "é" takes two bytes and "€" three in UTF-8. After 1022 letters "é" ends exactly at byte 1024
  // and is kept. After 1023 letters it would straddle the cut, so the text stops at 1023; "€"
  // after 1022 letters would too, so it stops at 1022.
  const std::string a1022(1022, 'a');
  const std::string a1023(1023, 'a');
  const std::string a1024(1024, 'a');
  // The byte 0xff occurs nowhere in UTF-8, so there is no character boundary to go back to and the
  // cut stays at 1024. The body is 20 * 1048576 = 20971520 bytes long.
  const std::string ff(20 << 20, '\xff');
  const Case cases[] = {
      {.name = "short", .body = "boom", .text = "boom"},
      {.name = "exactly at the cut", .body = a1024, .text = a1024},
      {.name = "a character ends at the cut", .body = a1022 + "é", .text = a1022 + "é"},
      {.name = "one byte over", .body = a1024 + "b", .text = a1024 + "\u2026 (1025 bytes in all)"},
      {.name = "a two-byte character across the cut",
       .body = a1023 + "é" + "b",
       .text = a1023 + "\u2026 (1026 bytes in all)"},
      {.name = "a three-byte character across the cut",
       .body = a1022 + "€" + "b",
       .text = a1022 + "\u2026 (1026 bytes in all)"},
      {.name = "twenty MiB of bytes that are not UTF-8",
       .body = ff,
       .text = std::string(1024, '\xff') + "\u2026 (20971520 bytes in all)"},
      {.name = "chunked",
       .body = a1024 + a1024,
       .text = a1024 + "\u2026 (2048 bytes in all)",
       .chunked = true},
      {.name = "put",
       .method = "PUT",
       .body = a1024 + a1024,
       .text = a1024 + "\u2026 (2048 bytes in all)"},
  };
  // The default byte limit of 64 MiB lies above the longest body here, so each body is read to its
  // end and its full size can be named.
  Client client(baseURL(), "", kLongLimit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer{.status = 500, .body = c.body, .chunked = c.chunked};
    std::string message;
    if (c.method == "GET") {
      onGet = answer;
      Result<std::vector<ComputeVM>> vms = testsupport::GetVMs(client);
      ASSERT_FALSE(vms.has_value());
      message = vms.error().message();
    } else {
      onPut = answer;
      Result<> ok = client.PutVMs({});
      ASSERT_FALSE(ok.has_value());
      message = ok.error().message();
    }
    EXPECT_EQ(message, c.method + " /api/v1/vm/compute/all: status 500: " + c.text);
  }
}

TEST_F(ClientTest, ErrorBodyOverTheLimitStopsTheReading) {
  // The 4096-byte block is sent without end: 256 blocks are exactly the limit of 1048576 bytes and
  // the next one goes over. The total is unknown then, so the text says "more than". The status
  // and the start of the body are still reported, unlike for a 200, where the text names the limit
  // alone.
  onPut = {.status = 503, .body = std::string(4096, 'x'), .endless = true};
  Client client(baseURL(), "", kLongLimit, Limits{.MaxResponseBytes = 1 << 20});
  Result<> ok = client.PutAttachments({});
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message(), "PUT /api/v1/attachment/compute/all: status 503: " +
                                      std::string(1024, 'x') + "\u2026 (more than 1048576 bytes)");
}

TEST_F(ClientTest, GetFailsOnIntegersOfTheWrongForm) {
  struct Case {
    std::string value = {};
    std::string error = {};
  };
  // A fraction is not rounded and a number in quotes is not converted. 9223372036854775808 is 2 to
  // the 63rd, one more than a signed 64-bit integer holds, and is refused instead of wrapping
  // round.
  const Case cases[] = {
      {"1.5", "expected an integer, found number 1.5"},
      {R"("1024")", "expected an integer, found a string"},
      {"9223372036854775808", "integer 9223372036854775808 out of range"},
  };
  Client client(baseURL(), "", kLongLimit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The first record is valid, so the text has to point to record 2, which shows that records
    // are counted from 1.
    onGet.body = R"([{"ownerId":"a"},{"spec":{"memoryMb":)" + c.value + "}}]";
    Result<std::vector<ComputeVM>> vms = testsupport::GetVMs(client);
    ASSERT_FALSE(vms.has_value());
    EXPECT_EQ(vms.error().message(),
              "decode /api/v1/vm/compute/all: record 2 spec.memoryMb: " + c.error);
  }
}

TEST_F(ClientTest, BaseURLIsConcatenatedWithThePath) {
  struct Case {
    std::string suffix = {};
    std::string target = {};
  };
  // The path is appended as it is: a trailing slash gives two in a row, and dot segments reach the
  // server although libcurl by default would resolve them.
  const Case cases[] = {
      {"/cpl", "/cpl/api/v1/vm/compute/all"},
      {"/", "//api/v1/vm/compute/all"},
      {"/cpl/", "/cpl//api/v1/vm/compute/all"},
      {"/a/../cpl", "/a/../cpl/api/v1/vm/compute/all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    Client client(baseURL() + c.suffix, "", kLongLimit);
    ASSERT_TRUE(testsupport::GetVMs(client).has_value());
    ASSERT_TRUE(client.PutVMs({}).has_value());
    // The record grows from case to case, since one server serves them all. This case's GET and
    // PUT are its last two entries.
    std::vector<Seen> requests = seen();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2].target, c.target);
    EXPECT_EQ(requests.back().target, c.target);
  }
}

TEST_F(ClientTest, UnusableBaseURLFailsBeforeSending) {
  struct Case {
    std::string baseURL = {};
    std::string getError = {};
    std::string putError = {};
  };
  // Looks for the last colon, as the first one belongs to "http:". The result is the live server's
  // address and port without a scheme.
  const std::string hostPort = "127.0.0.1:" + baseURL().substr(baseURL().rfind(':') + 1);
  // Texts that begin with "build" come from checking the URL. The ftp and file URLs pass that
  // check and fail when the transfer is started, so their texts begin with the method alone. What
  // follows the path is libcurl's own wording.
  const Case cases[] = {
      {"", "build GET /api/v1/vm/compute/all: Bad scheme",
       "build PUT /api/v1/vm/compute/all: Bad scheme"},
      // No scheme is guessed, even though this one would reach the server.
      {hostPort, "build GET /api/v1/vm/compute/all: Unsupported URL scheme",
       "build PUT /api/v1/vm/compute/all: Unsupported URL scheme"},

      // libcurl alone would send this one to the host "api".
      {"http://", "build GET /api/v1/vm/compute/all: No host part in the URL",
       "build PUT /api/v1/vm/compute/all: No host part in the URL"},
      {"http://a b", "build GET /api/v1/vm/compute/all: Bad hostname",
       "build PUT /api/v1/vm/compute/all: Bad hostname"},
      {"ftp://" + hostPort,
       "GET /api/v1/vm/compute/all: Protocol \"ftp\" not supported or disabled in libcurl",
       "PUT /api/v1/vm/compute/all: Protocol \"ftp\" not supported or disabled in libcurl"},
      {"file://localhost",
       "GET /api/v1/vm/compute/all: Protocol \"file\" not supported or disabled in libcurl",
       "PUT /api/v1/vm/compute/all: Protocol \"file\" not supported or disabled in libcurl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baseURL);
    Client client(c.baseURL, "tok", kLongLimit);
    Result<std::vector<ComputeVM>> vms = testsupport::GetVMs(client);
    ASSERT_FALSE(vms.has_value());
    EXPECT_EQ(vms.error().message(), c.getError);
    Result<> ok = client.PutVMs({});
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().message(), c.putError);
  }
  // Some of the cases name the port of the running server, so an empty record shows that they were
  // refused before a request went out.
  EXPECT_TRUE(seen().empty());
}

TEST_F(ClientTest, TokenThatWouldSplitTheHeaderIsRefused) {
  struct Case {
    std::string token = {};
    bool refused = false;
  };
  // A carriage return and line feed would end the header and begin another one. A NUL or the DEL
  // character 0x7f is refused as well, while a tab may stand in a header value. The length given
  // with the NUL case keeps the string from ending at that byte.
  const Case cases[] = {
      {"a\r\nX-Evil: 1", true},
      {std::string("a\0b", 3), true},
      {"a\x7f", true},
      {"tab\tis fine", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    Client client(baseURL(), c.token, kLongLimit);
    Result<std::vector<ComputeVM>> vms = testsupport::GetVMs(client);
    ASSERT_EQ(vms.has_value(), !c.refused);
    if (c.refused) {
      // The text names the header and not its value, so the token does not reach the logs through
      // it.
      EXPECT_EQ(vms.error().message(),
                "GET /api/v1/vm/compute/all: invalid value for header \"X-Service-Token\"");
    }
  }
  // Three of the four tokens were refused without a request, which leaves the one with the tab.
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(header(seen()[0], "X-Service-Token"), "tab\tis fine");
}

TEST_F(ClientTest, RefusedConnectionFailsTheRequest) {
  // A port that was just free: bound, never listened on, then closed.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // The bind asked for port 0, so the kernel chose one; this reads back which.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  Client client("http://127.0.0.1:" + std::to_string(port), "s3cret", kLongLimit);
  Result<std::vector<ComputeVM>> vms = testsupport::GetVMs(client);
  // The socket stays bound until the GET is over. The kernel refuses connections to a port that
  // nobody listens on, and meanwhile it gives the port to no other process.
  close(fd);
  ASSERT_FALSE(vms.has_value());
  EXPECT_THAT(vms.error().message(),
              StartsWith("GET /api/v1/vm/compute/all: Failed to connect to 127.0.0.1 port " +
                         std::to_string(port)));
  EXPECT_THAT(vms.error().message(), Not(HasSubstr("s3cret")));
}

TEST_F(ClientTest, TimeLimitEndsAGetWaitingForTheHead) {
  // The server takes the request and then stays silent, so the limit has to end a wait for the
  // first byte. TearDown() wakes the handler afterwards.
  onGet.holdHead = true;
  Client client(baseURL(), "s3cret", 300ms);
  Result<std::vector<ComputeVM>> vms = testsupport::GetVMs(client);
  ASSERT_FALSE(vms.has_value());
  // The elapsed time varies from run to run, so a pattern matches it. "0 bytes received" shows
  // that no part of an answer had come.
  EXPECT_THAT(vms.error().message(),
              MatchesRegex("GET /api/v1/vm/compute/all: Operation timed out after [0-9]+ "
                           "milliseconds with 0 bytes received"));
}

// A PUT succeeds on the head of a 200, so without a head it must run into the limit just as a GET
// does.
TEST_F(ClientTest, TimeLimitEndsAPutWaitingForTheHead) {
  onPut.holdHead = true;
  Client client(baseURL(), "s3cret", 300ms);
  Result<> ok = client.PutAttachments({});
  ASSERT_FALSE(ok.has_value());
  EXPECT_THAT(ok.error().message(),
              MatchesRegex("PUT /api/v1/attachment/compute/all: Operation timed out after [0-9]+ "
                           "milliseconds with 0 bytes received"));
}

TEST_F(ClientTest, TimeLimitCoversReadingTheBody) {
  onGet.trickleBody = true;
  onGet.body = R"([{"ownerId":"a"}])";
  // This test lasts the whole limit, since the body never ends. With a much shorter limit a slow
  // machine might not deliver the head in time, and the text would then be that of a request
  // without an answer.
  Client client(baseURL(), "", kHeadInTime);
  Result<std::vector<ComputeVM>> vms = testsupport::GetVMs(client);
  ASSERT_FALSE(vms.has_value());
  // The text begins with "decode" and not "GET": a head with status 200 had come, and it was the
  // reading of the list that ran out of time.
  EXPECT_THAT(vms.error().message(),
              MatchesRegex("decode /api/v1/vm/compute/all: Operation timed out after [0-9]+ "
                           "milliseconds with [0-9]+ bytes received"));
}

TEST_F(ClientTest, FailedAnswerBodyCutByTheTimeLimitIsReportedAsRead) {
  onPut.status = 503;
  onPut.body = "Xunavailable";
  onPut.trickleBody = true;
  Client client(baseURL(), "", kHeadInTime);
  Result<> ok = client.PutVMs({});
  ASSERT_FALSE(ok.has_value());
  // The head already said that the call failed, so the status is reported with the part of the
  // body that came, here the single byte "X". The time-out itself is not mentioned.
  EXPECT_EQ(ok.error().message(), "PUT /api/v1/vm/compute/all: status 503: X");
}

TEST_F(ClientTest, PutSucceedsOnA200HeadWhateverTheBodyDoes) {
  // The answer's body never ends: a client that read it would run into the
  // time limit and fail; one that goes by the head returns at once.
  onPut.trickleBody = true;
  onPut.body = "never finished";
  Client client(baseURL(), "", kLongLimit);
  Result<> ok = client.PutVMs({});
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
}

TEST_F(ClientTest, TwoThreadsCallAtOnce) {
  onGet.body = R"([{"ownerId":"a"}])";
  const Client client(baseURL(), "tok", kLongLimit);
  constexpr int kCalls = 50;
  // Counted in the threads and checked after both have ended. A fatal gtest assertion inside a
  // thread would only leave that thread's function, not the test.
  std::atomic<int> failures = 0;
  auto vmLoop = [&] {
    for (int i = 0; i < kCalls; ++i) {
      Result<std::vector<ComputeVM>> vms = testsupport::GetVMs(client);
      if (!vms || vms->size() != 1) ++failures;
      // A failed GET still leads to a PUT, with an empty report, so the number of requests stays
      // the same whatever fails.
      std::vector<ComputeVM> report = vms.value_or(std::vector<ComputeVM>{});
      if (!client.PutVMs(report)) ++failures;
    }
  };
  auto attachmentLoop = [&] {
    for (int i = 0; i < kCalls; ++i) {
      if (!testsupport::GetAttachments(client)) ++failures;
      if (!client.PutAttachments({})) ++failures;
    }
  };
  std::thread first(vmLoop);
  std::thread second(attachmentLoop);
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  // Each thread makes 50 rounds of two requests, which is 4 * 50 = 200 in all.
  EXPECT_EQ(seen().size(), 4u * kCalls);
}

// A listening socket on 127.0.0.1 and a port of the kernel's choice (in
// port); -1, reported to the test, when it cannot be had.
int listenOnLoopback(int backlog, int& port) {
  // The steps depend on each other, and one condition below checks them all: || stops at the first
  // failure, so bind is not tried on a missing socket. The zeroed port asks the kernel to choose,
  // and getsockname reads the choice back.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // ADD_FAILURE marks the test as failed and goes on. The fatal ASSERT macros return without a
    // value and so do not compile in a function that returns int.
    ADD_FAILURE() << "raw peer: cannot listen";
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// A peer on a raw socket: it never sends "100 Continue", reads one request
// whole and answers 200, or closes after the head when told to.
class RawPeer {
 public:
  // The thread is started in the body and not in the initialiser list: head_ and bodyBytes_ are
  // declared after thread_ and have to exist before serve() writes to them. The socket listens
  // already, so a client may connect before the thread gets to accept.
  explicit RawPeer(bool closeAfterHead) : closeAfterHead_(closeAfterHead) {
    listener_ = listenOnLoopback(1, port_);
    if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  // Joins before closing, because serve() still uses the listener. If no client ever connects,
  // this lasts until the poll gives up after 20 seconds.
  ~RawPeer() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }
  // Valid once the client call has returned.
  std::string head() {
    // serve() writes head_ without a lock; the join makes its writes visible here. Called before
    // the client has connected, this would wait for a request that cannot come from the same
    // thread.
    if (thread_.joinable()) thread_.join();
    return head_;
  }
  size_t bodyBytes() {
    if (thread_.joinable()) thread_.join();
    return bodyBytes_;
  }

 private:
  // Waits up to a generous bound for fd to become readable.
  static bool readable(int fd) {
    // Gives false after 20 seconds or on an error. A closed connection counts as readable, and the
    // read that follows then returns 0 and ends the loop.
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return poll(&p, 1, 20000) == 1;
  }

  // Handles one connection and one request. It collects bytes until the blank line ends the head,
  // takes the body's length from there, and answers once that many body bytes have arrived. A
  // time-out, an error or an early close ends it without an answer.
  void serve() {
    if (!readable(listener_)) return;
    int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string data;
    char buf[65536];
    size_t headEnd = std::string::npos;
    size_t contentLength = 0;
    while (true) {
      if (!readable(conn)) break;
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (headEnd == std::string::npos) {
        // Searches all that has arrived so far, since the four bytes that end the head may be
        // split between two reads.
        headEnd = data.find("\r\n\r\n");
        if (headEnd == std::string::npos) continue;
        head_ = data.substr(0, headEnd + 4);
        // Closes while the client is still sending. Bytes that nobody has read make Linux reset
        // the connection, so the upload breaks off.
        if (closeAfterHead_) break;
        // Header names may come in any case, so the search runs on a lower-case copy while head_
        // keeps the original for the test.
        std::string lower = head_;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The text searched for is 18 characters long: two for the line break, 15 for the name
        // with its colon and one for the space. The number starts right after it, and stoul stops
        // at the carriage return. Without the header the length stays 0 and the answer goes out at
        // once.
        size_t at = lower.find("\r\ncontent-length: ");
        if (at != std::string::npos) contentLength = std::stoul(lower.substr(at + 18));
      }
      // All bytes so far less the head and its blank line: with the head's end found at 96 and 150
      // bytes read, 150 - 100 = 50 belong to the body.
      bodyBytes_ = data.size() - (headEnd + 4);
      if (bodyBytes_ >= contentLength) {
        std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        (void)!write(conn, answer.data(), answer.size());
        break;
      }
    }
    close(conn);
  }

  bool closeAfterHead_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
  size_t bodyBytes_ = 0;
};

// One answer of a ScriptedAnswerPeer: its bytes, and bytes that come late,
// just before the next answer on the same connection (a body after a head
// that announced one, sent as a slow server would).
struct ScriptedAnswer {
  std::string bytes;
  std::string late = {};
};

// A peer on a raw socket that answers each request head with the next of the
// given answers, bytes exactly as given, on whichever connection the request
// came; once the answers are used up it closes. What a broken proxy or server
// sends.
class ScriptedAnswerPeer {
 public:
  // A backlog of 4 lets the client open its next connection while the peer is still busy with the
  // previous one.
  explicit ScriptedAnswerPeer(std::vector<ScriptedAnswer> answers) : answers_(std::move(answers)) {
    listener_ = listenOnLoopback(4, port_);
    if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  // serve() ends once the answers are used up. A test that sends fewer requests than it scripted
  // waits here until the polls give up.
  ~ScriptedAnswerPeer() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The connections the requests came on, once the peer is done.
  int connections() {
    // Waits for the peer to finish, so it belongs after the test's last request. The count is read
    // without a lock, which the join allows.
    if (thread_.joinable()) thread_.join();
    return connections_;
  }

 private:
  static bool readable(int fd) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return poll(&p, 1, 20000) == 1;
  }

  // The outer loop takes connections and the inner one the requests on each; next runs on across
  // both. An answer thus goes to the next request whether the client kept its connection or opened
  // a new one.
  void serve() {
    size_t next = 0;
    while (next < answers_.size()) {
      if (!readable(listener_)) return;
      int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      ++connections_;
      std::string data;
      // Begins empty on each connection. Late bytes that were not sent before the client left are
      // dropped with the connection, just as a client that reconnects would not see them.
      std::string late;  // owed on this connection
      char buf[4096];
      while (next < answers_.size()) {
        // Only heads are looked for. The body of a PUT stays in data and is erased together with
        // the head that follows it, which works as long as no body holds a blank line. An answer
        // may therefore go out before its request's body has been read.
        size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
          data.erase(0, end + 4);
          const ScriptedAnswer& answer = answers_[next++];
          // The late bytes come first, directly in front of this answer's status line, where a
          // client that kept the connection would read them as the start of the head.
          const std::string out = late + answer.bytes;
          late = answer.late;
          (void)!write(conn, out.data(), out.size());
          // Looks for another complete head in what has already arrived before it waits for more.
          continue;
        }
        if (!readable(conn)) break;
        ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      close(conn);
    }
  }

  std::vector<ScriptedAnswer> answers_;
  int listener_ = -1;
  int port_ = 0;
  int connections_ = 0;
  std::thread thread_;
};

TEST(ClientAnswers, A200ThatIsNotExactlyOneWholeListFailsTheGet) {
  GlobalInit();
  struct Case {
    std::string name;
    std::string answer;
    std::string cause;  // what the error says after "decode <path>: "
  };
  // Announces the true length of the body, so the cases built with it can fail on their content
  // alone.
  auto withBody = [](std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  };
  // In the second case the list is whole and the text after it makes the answer fail, at column 4,
  // where the "<" stands. In the third, "[]" and five spaces are 7 of 5000 announced bytes, which
  // leaves 4993. Those 7 bytes would decode, and a client that took them for the answer would see
  // an empty list.
  const Case cases[] = {
      {"a crash text", withBody("nullptr dereference in handler"), "parse error at line 1"},
      {"a proxy's page after the list", withBody("[] <html>502 Bad Gateway</html>"),
       "parse error at line 1, column 4: syntax error while parsing value - invalid literal; "
       "last read: '[] <'; expected end of input"},
      {"a cut body that decodes", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n[]     ",
       "transfer closed with 4993 bytes remaining to read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a single answer scripted, the peer closes after sending it. That close is what cuts the
    // third case's body short.
    ScriptedAnswerPeer peer({{c.answer}});
    Client client(peer.url(), "", kLongLimit);
    Result<std::vector<ComputeVM>> vms = testsupport::GetVMs(client);
    ASSERT_FALSE(vms.has_value()) << vms->size() << " records";
    EXPECT_THAT(vms.error().message(), StartsWith("decode /api/v1/vm/compute/all: " + c.cause));
  }
}

// The passwords alone make 2000 * 1024 = 2048000 bytes, a size at which libcurl adds "Expect:
// 100-continue" to an upload unless it is told not to.
std::vector<ComputeVM> largeVMList() {
  std::vector<ComputeVM> vms(2000);
  for (size_t i = 0; i < vms.size(); ++i) {
    vms[i].OwnerID = "owner-" + std::to_string(i);
    vms[i].Spec.Password = std::string(1024, 'p');
  }
  return vms;
}

constexpr std::string_view kOneVM = R"([{"spec":{"name":"a","memoryMb":512},"ownerId":"o"}])";
// What kOneVM decodes to; the two have to be changed together.
const std::vector<ComputeVM> kOneVMDecoded = {
    {.Spec = {.Name = "a", .MemoryMb = 512}, .OwnerID = "o"}};

TEST(ClientAnswers, A304ThatCarriesABodyDoesNotBreakTheNextRequest) {
  GlobalInit();
  const std::string list = std::string(kOneVM);
  ScriptedAnswerPeer peer({
      {"HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: " + std::to_string(list.size()) +
       "\r\n\r\n" + list},
      // A server bug: a body after a 304, which has none; it comes late.
      {"HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Length: 5\r\n\r\n", "hello"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]"},
  });
  Client client(peer.url(), "", kLongLimit);
  Result<std::vector<ComputeVM>> first = testsupport::GetVMs(client);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // This GET carries the tag of the first answer, so the 304 stands for the list remembered from
  // it.
  Result<std::vector<ComputeVM>> kept = testsupport::GetVMs(client);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(*kept, kOneVMDecoded);
  // Read on the same connection, the body's bytes would be taken for the next
  // answer's head.
  Result<std::vector<ComputeVM>> next = testsupport::GetVMs(client);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_TRUE(next->empty());
  // The first connection carried the 200 and the 304. The client gave it up because of the length
  // announced with the 304, so "hello" was not sent and the third request came on a new
  // connection.
  EXPECT_EQ(peer.connections(), 2);
}

// A pass's GET, its PUT and the next pass's GET go on one connection while
// the server keeps it: the client lets go of a connection only where an
// answer leaves something unread on it.
TEST(ClientAnswers, PassesKeepTheirConnectionWhileNothingIsLeftUnread) {
  GlobalInit();
  const std::string list = std::string(kOneVM);
  const std::string listAnswer =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(list.size()) + "\r\n\r\n" + list;
  // The answers in the order of the calls: GET, PUT, GET, PUT, GET. The peer hands them out by
  // position, so a change to the calls below needs the same change here.
  ScriptedAnswerPeer peer({
      {listAnswer},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {listAnswer},
      // A report's answer with a body: not read, so its connection goes.
      {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nthanks"},
      {listAnswer},
  });
  Client client(peer.url(), "", kLongLimit);
  std::vector<ComputeVM> vms;
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(client.GetVMs(vms).has_value());
    ASSERT_TRUE(client.PutVMs(vms).has_value());
  }
  ASSERT_TRUE(client.GetVMs(vms).has_value());
  EXPECT_EQ(vms, kOneVMDecoded);
  // The first four requests share a connection. The "thanks" after the second report is left
  // unread, so the last GET has to open another.
  EXPECT_EQ(peer.connections(), 2);
}

// One entry per request, PUTs included, in order of arrival, with nullopt where the header was not
// sent.
std::vector<std::optional<std::string>> ifNoneMatchSent(const std::vector<Seen>& requests) {
  std::vector<std::optional<std::string>> out;
  for (const Seen& s : requests) out.push_back(header(s, "If-None-Match"));
  return out;
}

TEST_F(ClientTest, OnlyAnEntityTagIsSentBack) {
  struct Case {
    std::string etag;
    bool sent = false;
  };
  // A tag that is sent back has an optional "W/", with a capital W, and a quoted text without
  // spaces or further quotes; the quoted text may be empty. The last case is well formed but 1025
  // bytes long with its quotes, and is not kept.
  const Case cases[] = {
      {"\"v1\"", true},
      {"W/\"v1\"", true},
      {"\"\"", true},
      {"\"!#~\"", true},
      {"*", false},  // If-None-Match: * would be answered 304 for ever
      {"v1", false},
      {"\"v1", false},
      {"w/\"v1\"", false},
      {"W/v1", false},
      {"\"a b\"", false},
      {"\"a\"b\"", false},
      {"\"" + std::string(1023, 'a') + "\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.etag);
    // A new client for each case, so no tag remembered in an earlier one can be sent.
    Client client(baseURL(), "", kLongLimit);
    answerGets({.body = std::string(kOneVM), .headers = {{"ETag", c.etag}}});
    ASSERT_TRUE(testsupport::GetVMs(client).has_value());
    ASSERT_TRUE(testsupport::GetVMs(client).has_value());
    // The first GET learns the tag and the second, the last request recorded, shows whether it was
    // sent.
    const std::optional<std::string> sent = header(seen().back(), "If-None-Match");
    EXPECT_EQ(sent, c.sent ? std::optional(c.etag) : std::nullopt);
  }
}

TEST_F(ClientTest, IfNoneMatchIsSentOnlyForAListAnsweredWithAnETag) {
  Client client(baseURL(), "", kLongLimit);
  ASSERT_TRUE(testsupport::GetVMs(client).has_value());  // no ETag yet
  answerGets({.body = std::string(kOneVM), .headers = {{"ETag", "\"v1\""}}});
  ASSERT_TRUE(testsupport::GetVMs(client).has_value());
  ASSERT_TRUE(testsupport::GetVMs(client).has_value());
  ASSERT_TRUE(client.PutVMs({}).has_value());
  answerGets({.body = "[]", .headers = {{"ETag", "W/\"a2\""}}});
  ASSERT_TRUE(testsupport::GetAttachments(client).has_value());  // the other list has its own tag
  ASSERT_TRUE(testsupport::GetAttachments(client).has_value());
  ASSERT_TRUE(testsupport::GetVMs(client).has_value());  // a new tag replaces the old one
  ASSERT_TRUE(testsupport::GetVMs(client).has_value());
  answerGets({.body = "[]"});
  ASSERT_TRUE(testsupport::GetVMs(client).has_value());  // a 200 without a tag forgets it
  ASSERT_TRUE(testsupport::GetVMs(client).has_value());
  // Request by request: no tag known yet; none again, but "v1" comes with the answer; "v1" sent; a
  // PUT, which sends none; the attachments' first GET; their own tag; the VMs' "v1", answered with
  // a new tag; that new tag; the new tag once more, answered without one; none.
  EXPECT_EQ(ifNoneMatchSent(seen()),
            (std::vector<std::optional<std::string>>{
                std::nullopt, std::nullopt, "\"v1\"", std::nullopt, std::nullopt, "W/\"a2\"",
                "\"v1\"", "W/\"a2\"", "W/\"a2\"", std::nullopt}));
}

TEST_F(ClientTest, NotModifiedReturnsTheListKeptWithItsTag) {
  Client client(baseURL(), "", kLongLimit);
  answerGets({.body = std::string(kOneVM), .headers = {{"ETag", "\"v1\""}}});
  ASSERT_EQ(testsupport::GetVMs(client).value_or(std::vector<ComputeVM>{}), kOneVMDecoded);
  answerGets({.status = 304, .body = ""});
  // Repeated, so that a client which moved its remembered list out to the caller would fail on the
  // second round.
  for (int i = 0; i < 3; ++i) {
    Result<std::vector<ComputeVM>> vms = testsupport::GetVMs(client);
    ASSERT_TRUE(vms.has_value()) << vms.error().message();
    EXPECT_EQ(*vms, kOneVMDecoded);
  }
  // A failed GET keeps the list: the control plane may be back unchanged.
  answerGets({.status = 503, .body = "down"});
  // The failed GET carried the tag as well. Neither the tag nor the list is dropped, which the 304
  // that follows confirms.
  EXPECT_FALSE(testsupport::GetVMs(client).has_value());
  answerGets({.status = 304, .body = ""});
  EXPECT_EQ(testsupport::GetVMs(client).value_or(std::vector<ComputeVM>{}), kOneVMDecoded);
  EXPECT_EQ(ifNoneMatchSent(seen()),
            (std::vector<std::optional<std::string>>{std::nullopt, "\"v1\"", "\"v1\"", "\"v1\"",
                                                     "\"v1\"", "\"v1\""}));
}

// A loop decodes every answer into the list it keeps: nothing of an earlier
// list, or of an earlier and longer answer, shows through.
TEST_F(ClientTest, GetIntoAKeptListGivesWhatAGetGives) {
  std::string many = "[";
  std::vector<ComputeVM> manyDecoded;
  for (int i = 0; i < 50; ++i) {
    const std::string owner = "owner-" + std::to_string(i);
    if (i > 0) many += ",";
    many +=
        R"({"spec":{"password":")" + std::string(106, 'p') + R"("},"ownerId":")" + owner + R"("})";
    manyDecoded.push_back({.Spec = {.Password = std::string(106, 'p')}, .OwnerID = owner});
  }
  many += "]";
  Client client(baseURL(), "", kLongLimit);
  // Starts with two records that are in no answer. They have to be overwritten as the list grows
  // to 50 records.
  std::vector<ComputeVM> vms = {{.OwnerID = "left over"}, {.Status = {.Port = 1}}};
  answerGets({.body = many, .headers = {{"ETag", "\"v1\""}}});
  ASSERT_TRUE(client.GetVMs(vms).has_value());
  EXPECT_EQ(vms, manyDecoded);
  // Shrinks the list from 50 records to one, whose slot held a 106-character password before. This
  // answer names no password, so the field has to come out empty.
  answerGets({.body = std::string(kOneVM)});
  ASSERT_TRUE(client.GetVMs(vms).has_value());
  EXPECT_EQ(vms, kOneVMDecoded);
  answerGets({.status = 503, .body = "down"});
  // After a failure the contents of vms are unspecified, so only the error is checked here.
  Result<> failed = client.GetVMs(vms);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "GET /api/v1/vm/compute/all: status 503: down");
  answerGets({.body = many, .headers = {{"ETag", "\"v2\""}}});
  ASSERT_TRUE(client.GetVMs(vms).has_value());
  answerGets({.status = 304, .body = ""});
  // The list passed in now differs from the one last received. The 304 has to fill it from the
  // client's memory and cannot count on the caller still holding the right records.
  vms = {{.OwnerID = "left over"}};
  ASSERT_TRUE(client.GetVMs(vms).has_value());
  EXPECT_EQ(vms, manyDecoded);
  answerGets({.body = "[{\"ownerId\":\"a\"}]"});
  ASSERT_TRUE(client.GetVMs(vms).has_value());
  EXPECT_EQ(vms, (std::vector<ComputeVM>{{.OwnerID = "a"}}));
}

TEST_F(ClientTest, NotModifiedWithoutAListKeptIsAnError) {
  struct Case {
    std::string name;
    std::vector<Answer> before;  // answers to earlier GETs
  };
  // Different ways to have nothing remembered. A tag is of use only together with its list, so an
  // answer that fails to decode leaves no tag either, and a tag that cannot be sent back keeps no
  // list.
  const std::vector<Case> cases = {
      {"first GET", {}},
      {"after a 200 without a tag", {{.body = std::string(kOneVM)}}},
      {"after a tag was forgotten",
       {{.body = std::string(kOneVM), .headers = {{"ETag", "\"v1\""}}}, {.body = "[]"}}},
      {"after a tagged answer that did not decode",
       {{.body = "{", .headers = {{"ETag", "\"v1\""}}}}},
      {"after a tag that cannot be sent back",
       {{.body = std::string(kOneVM), .headers = {{"ETag", std::string(2000, 'x')}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(baseURL(), "", kLongLimit);
    for (const Answer& a : c.before) {
      // The results of these GETs are ignored, since the one that does not decode is meant to
      // fail.
      answerGets(a);
      (void)testsupport::GetVMs(client);
    }
    answerGets({.status = 304, .body = ""});
    Result<std::vector<ComputeVM>> vms = testsupport::GetVMs(client);
    ASSERT_FALSE(vms.has_value());
    // A 304 that was not asked for is treated like any other status but 200. The check below
    // confirms that the request had carried no tag.
    EXPECT_EQ(vms.error().message(), "GET /api/v1/vm/compute/all: status 304: ");
    EXPECT_EQ(ifNoneMatchSent(seen()).back(), std::nullopt);
  }
}

TEST_F(ClientTest, CopiesShareWhatTheyRemember) {
  Client client(baseURL(), "", kLongLimit);
  // Copied before anything is remembered, so the copy can know of the list and the wait only if
  // both objects use the same memory, not if it was duplicated along with them.
  const Client copy = client;
  answerGets({.body = std::string(kOneVM), .headers = {{"ETag", "\"v1\""}}});
  ASSERT_TRUE(testsupport::GetVMs(client).has_value());
  answerGets({.status = 503, .body = "", .headers = {{"Retry-After", "9"}}});
  ASSERT_FALSE(testsupport::GetAttachments(client).has_value());
  answerGets({.status = 304, .body = ""});
  EXPECT_EQ(testsupport::GetVMs(copy).value_or(std::vector<ComputeVM>{}), kOneVMDecoded);
  EXPECT_EQ(copy.RetryAfter(List::kAttachments), std::chrono::seconds(9));
}

TEST_F(ClientTest, TwoThreadsKeepTheirListsAtOnce) {
  // The answers turn between a 304, a 503 asking for a wait and a tagged 200:
  // both loops read and replace what the client keeps at the same time.
  const Client client(baseURL(), "", kLongLimit);
  answerGets({.body = R"([{"ownerId":"a"}])", .headers = {{"ETag", "\"t\""}}});
  // Gives the VM list a tag before the threads start, so a 304 to a VM GET has a list to stand for
  // from the first round on.
  ASSERT_TRUE(testsupport::GetVMs(client).has_value());
  constexpr int kCalls = 40;
  std::atomic<int> failures = 0;
  auto loop = [&](bool vms) {
    for (int i = 0; i < kCalls; ++i) {
      if (vms) {
        Result<std::vector<ComputeVM>> got = testsupport::GetVMs(client);
        // A GET answered with the 503 fails, and that is expected. What counts as a failure is a
        // list without its one record, as a race on the remembered list might produce.
        if (got && got->size() != 1) ++failures;
        (void)client.RetryAfter(List::kVMs);
      } else {
        (void)testsupport::GetAttachments(client);
        (void)client.RetryAfter(List::kAttachments);
      }
    }
  };
  // Goes through the three answers in turn while both loops are calling, and changes them through
  // answerGets(), since the server reads them at the same time.
  std::thread answers([&] {
    for (int i = 0; i < kCalls; ++i) {
      if (i % 3 == 0) {
        answerGets({.status = 304, .body = ""});
      } else if (i % 3 == 1) {
        answerGets({.status = 503, .body = "", .headers = {{"Retry-After", "3"}}});
      } else {
        answerGets({.body = R"([{"ownerId":"a"}])", .headers = {{"ETag", "\"t\""}}});
      }
      std::this_thread::yield();
    }
  });
  std::thread first(loop, true);
  std::thread second(loop, false);
  first.join();
  second.join();
  answers.join();
  EXPECT_EQ(failures.load(), 0);
  // Whatever interleaving happened, the VM list is still kept under its tag.
  answerGets({.status = 304, .body = ""});
  // The 503 and the 304 leave the list in place, and each 200 brings the same body under the same
  // tag, so the end state does not depend on the order of events.
  Result<std::vector<ComputeVM>> kept = testsupport::GetVMs(client);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(*kept, (std::vector<ComputeVM>{{.OwnerID = "a"}}));
}

TEST_F(ClientTest, RetryAfterIsTakenFrom429And503Answers) {
  struct Case {
    std::string method;
    int status;
    std::optional<std::string> retryAfter;  // the header sent, if any
    std::optional<std::chrono::seconds> want;
  };
  // A "0" is a wait of zero seconds and differs from none. Spaces around the number are allowed;
  // words, fractions, negative numbers and an empty value count as no wait. A 200 with the header
  // asks for none either.
  const Case cases[] = {
      {"GET", 503, "2", 2s},
      {"GET", 429, "120", 120s},
      {"PUT", 503, " 7 ", 7s},
      {"PUT", 429, "0", 0s},
      {"GET", 503, std::nullopt, std::nullopt},
      {"GET", 500, "2", std::nullopt},  // only 429 and 503 ask for a wait
      {"PUT", 502, "2", std::nullopt},
      {"GET", 503, "soon", std::nullopt},
      {"GET", 503, "1.5", std::nullopt},
      {"GET", 429, "-3", std::nullopt},
      {"PUT", 503, "", std::nullopt},
      {"GET", 200, "2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status) + " " + c.retryAfter.value_or("-"));
    // A new client for each case, so a wait from an earlier one cannot pass for this one's result.
    Client client(baseURL(), "", kLongLimit);
    Answer answer{.status = c.status, .body = "[]"};
    if (c.retryAfter) answer.headers = {{"Retry-After", *c.retryAfter}};
    if (c.method == "GET") {
      answerGets(answer);
      (void)testsupport::GetVMs(client);
    } else {
      answerPuts(answer);
      (void)client.PutVMs({});
    }
    EXPECT_EQ(client.RetryAfter(List::kVMs), c.want);
    // The wait is kept per list; an answer on the VMs' path leaves the attachments without one.
    EXPECT_EQ(client.RetryAfter(List::kAttachments), std::nullopt);
  }
}

TEST_F(ClientTest, AnyLaterAnswerOnTheListClearsRetryAfter) {
  Client client(baseURL(), "", kLongLimit);
  answerGets({.status = 503, .body = "", .headers = {{"Retry-After", "30"}}});
  ASSERT_FALSE(testsupport::GetAttachments(client).has_value());
  // Both lists take a wait of 30 seconds from the same scripted answer, so the next steps can show
  // that clearing one leaves the other alone.
  ASSERT_FALSE(testsupport::GetVMs(client).has_value());
  EXPECT_EQ(client.RetryAfter(List::kAttachments), 30s);
  answerGets({.body = "[]"});
  ASSERT_TRUE(testsupport::GetAttachments(client).has_value());
  EXPECT_EQ(client.RetryAfter(List::kAttachments), std::nullopt);
  EXPECT_EQ(client.RetryAfter(List::kVMs), 30s);
  // The wait came from a GET and a successful PUT clears it, because both methods use the same
  // path.
  ASSERT_TRUE(client.PutVMs({}).has_value());
  EXPECT_EQ(client.RetryAfter(List::kVMs), std::nullopt);
}

TEST(ParseRetryAfter, ReadsSecondsAndHTTPDates) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto date = std::chrono::system_clock::from_time_t(784111777);
  struct Case {
    std::string_view value;
    // Passed in rather than read from the clock, so the date cases give the same result on any
    // day.
    std::chrono::system_clock::time_point now;
    std::optional<std::chrono::seconds> want;
  };
  // A part of a second is rounded up, so that 1.5 seconds to go gives 2 and the wait does not end
  // early; a date already past gives 0. Waits are cut at 1000000000 seconds, and 999999999 is
  // still exact. Of the date forms only one is accepted, and its date must exist and fall on the
  // weekday named: 31 February and a Monday that was a Sunday are refused.
  const Case cases[] = {
      {"0", date, 0s},
      {"120", date, 120s},
      {"\t5 ", date, 5s},
      {"007", date, 7s},
      {"99999999999999999999999999", date, 1000000000s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", date - 30s, 30s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", date - 1500ms, 2s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", date + 1h, 0s},
      // Dates beyond what the clock's nanoseconds hold: far past is now, far
      // future is the longest wait.
      {"Sat, 01 Jan 1600 00:00:00 GMT", date, 0s},
      {"Wed, 01 Jan 2262 00:00:00 GMT", date, 1000000000s},
      {"Thu, 01 Jan 2263 00:00:00 GMT", date, 1000000000s},
      {"Fri, 01 Jan 2500 00:00:00 GMT", date, 1000000000s},
      {"Fri, 01 Jan 9999 00:00:00 GMT", date, 1000000000s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", date - 999999999s, 999999999s},
      {"", date, std::nullopt},
      {"  ", date, std::nullopt},
      {"-1", date, std::nullopt},
      {"+5", date, std::nullopt},
      {"1.5", date, std::nullopt},
      {"5s", date, std::nullopt},
      {"1e3", date, std::nullopt},
      {"0x10", date, std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", date, std::nullopt},
      {"Sun Nov  6 08:49:37 1994", date, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", date, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT junk", date, std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", date, std::nullopt},
      {"Mon, 06 Nov 1994 08:49:37 GMT", date, std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", date, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseRetryAfter(c.value, c.now), c.want);
  }
}

TEST(ClientRawPeer, LargePutGoesOutWithoutWaitingForContinue) {
  GlobalInit();
  std::vector<ComputeVM> vms = largeVMList();
  // Encodes the same list with the wire encoder to learn how many bytes the client should announce
  // and send.
  const size_t size = wire::EncodeList<domain::ComputeVM>(vms).value().size();
  // Checks that the body is over 1 MiB, so the test does not lose its point if the encoding
  // becomes shorter.
  ASSERT_GT(size, 1u << 20);
  RawPeer peer(/*closeAfterHead=*/false);
  Client client("http://127.0.0.1:" + std::to_string(peer.port()), "", kLongLimit);
  // This peer never sends "100 Continue", so a client that asked for it would hold the body back
  // for a while. The head checked below has to show that it did not ask.
  Result<> ok = client.PutVMs(vms);
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
  std::string head = peer.head();
  EXPECT_THAT(head, StartsWith("PUT /api/v1/vm/compute/all HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nContent-Length: " + std::to_string(size) + "\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("Expect")));
  // The body bytes the peer counted have to equal the encoded size, so nothing was cut off or sent
  // twice.
  EXPECT_EQ(peer.bodyBytes(), size);
}

TEST(ClientRawPeer, PeerClosingMidUploadFailsThePutWithoutKillingUs) {
  GlobalInit();
  std::vector<ComputeVM> vms = largeVMList();
  for (int i = 0; i < 3; ++i) vms.insert(vms.end(), vms.begin(), vms.end());
  RawPeer peer(/*closeAfterHead=*/true);
  Client client("http://127.0.0.1:" + std::to_string(peer.port()), "s3cret", kLongLimit);
  // Writing to a connection that the peer has closed raises SIGPIPE, which by default ends the
  // process. Getting as far as the checks below shows that the client keeps this from happening
  // and returns an error.
  Result<> ok = client.PutVMs(vms);
  ASSERT_FALSE(ok.has_value());
  // Only the start is compared, because the rest depends on which read or write notices the close
  // first.
  EXPECT_THAT(ok.error().message(), StartsWith("PUT /api/v1/vm/compute/all: "));
  EXPECT_THAT(ok.error().message(), Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace compute::cplclient
