// cpl-dev: a development control plane on loopback. It serves the desired
// lists from a JSON file, re-read on every GET, and keeps what the agent PUTs.
#include <fmt/format.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/listen.h"
#include "base/path.h"
#include "wire/paths.h"

namespace compute::devcpl {
namespace {

using OrderedJson = nlohmann::ordered_json;

using wire::kAttachmentPath;
using wire::kVMPath;

// The desired-state file: {"vms": [...], "attachments": [...], "getStatus": 200,
// "putStatus": 200, "delayMs": 0}, every key optional.
struct Desired {
  OrderedJson vms = OrderedJson::array();
  OrderedJson attachments = OrderedJson::array();
  int getStatus = 200;
  int putStatus = 200;
  int64_t delayMs = 0;
};

Result<int> statusMember(const OrderedJson& doc, const char* key) {
  if (!doc.contains(key)) return 200;
  const OrderedJson& v = doc.at(key);
  if (!v.is_number_integer() || v.get<int64_t>() < 100 || v.get<int64_t>() > 599) {
    return Fail("{} must be an HTTP status code", key);
  }
  return static_cast<int>(v.get<int64_t>());
}

// A missing file (or none named) serves empty lists.
Result<Desired> loadDesired(const std::string& path) {
  Desired desired;
  if (path.empty()) return desired;
  Result<std::string> text = base::ReadFile(path);
  if (!text) {
    if (text.error().code() == ENOENT) return desired;
    return Wrap(text.error(), "load desired");
  }
  OrderedJson doc = OrderedJson::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("load desired: {} is not valid JSON", path);
  if (!doc.is_object()) return Fail("load desired: {} is not a JSON object", path);
  if (doc.contains("vms")) desired.vms = doc.at("vms");
  if (doc.contains("attachments")) desired.attachments = doc.at("attachments");
  Result<int> getStatus = statusMember(doc, "getStatus");
  if (!getStatus) return Wrap(getStatus.error(), "load desired");
  Result<int> putStatus = statusMember(doc, "putStatus");
  if (!putStatus) return Wrap(putStatus.error(), "load desired");
  desired.getStatus = *getStatus;
  desired.putStatus = *putStatus;
  if (doc.contains("delayMs")) {
    const OrderedJson& v = doc.at("delayMs");
    if (!v.is_number_integer() || v.get<int64_t>() < 0) {
      return Fail("load desired: delayMs must be a whole number >= 0");
    }
    desired.delayMs = v.get<int64_t>();
  }
  return desired;
}

// A strong ETag for a body: its 64-bit FNV-1a hash, quoted.
std::string etagOf(std::string_view body) {
  uint64_t hash = 0xcbf29ce484222325;
  for (char c : body) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3;
  }
  return fmt::format("\"{:016x}\"", hash);
}

// Whether an If-None-Match value ("*", or a list of tags, weak ones too) names etag.
bool matchesETag(std::string_view ifNoneMatch, std::string_view etag) {
  while (!ifNoneMatch.empty()) {
    size_t comma = ifNoneMatch.find(',');
    std::string_view tag = ifNoneMatch.substr(0, comma);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
    if (comma == std::string_view::npos) break;
    ifNoneMatch.remove_prefix(comma + 1);
  }
  return false;
}

// Answers that fail on purpose, for tests and demos of the agent's backoff:
// the first `requests` API requests (0: every one) get `status`, with a
// Retry-After of `retryAfter` sent as given when it is not empty.
struct Failing {
  int status = 0;  // 0: none
  int64_t requests = 0;
  std::string retryAfter = {};
};

// data goes to a temporary file beside path, then replaces path at once.
Result<> writeFileAtomic(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) return Fail("write {}", tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return SysError(errno, "rename {}", tmp);
  return {};
}

Result<> appendLine(const std::string& path, std::string_view line) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << line << '\n';
  out.close();
  if (!out) return Fail("append to {}", path);
  return {};
}

// "127.0.0.1:PORT", "localhost:PORT", "[::1]:PORT" or ":PORT" (loopback).
Result<base::ListenAddress> parseListen(const std::string& text) {
  auto addr = base::ParseListen(text, base::ListenHosts::kLoopback);
  if (addr) return *addr;
  const base::ListenFault& f = addr.error();
  if (f.NoPort) return Fail("listen address {:?} has no port", text);
  if (f.BadPort) return Fail("listen address {:?}: bad port", text);
  return Fail("listen address {:?}: only loopback addresses are served", text);
}

class ControlPlane {
 public:
  ControlPlane(std::string desiredPath, std::string receivedDir, std::string token,
               Failing failing = {}, bool etags = true)
      : desiredPath_(std::move(desiredPath)),
        receivedDir_(std::move(receivedDir)),
        token_(std::move(token)),
        failing_(std::move(failing)),
        etags_(etags) {}

  // Benchmarks: from now on the desired state is the file as it is now, its
  // lists rendered once, and PUT bodies are taken unparsed, so that a request
  // costs the agent's pass little more than its transfer.
  Result<> Freeze() {
    Result<Desired> desired = loadDesired(desiredPath_);
    if (!desired) return Wrap(desired.error(), "freeze");
    // A braced list runs in order: both renderings come before the move.
    frozen_ = Frozen{.vms = desired->vms.dump(),
                     .attachments = desired->attachments.dump(),
                     .desired = std::move(*desired)};
    return {};
  }

  void Route(httplib::Server& server) {
    server.Get(std::string(kVMPath), [this](const httplib::Request& req, httplib::Response& res) {
      get(req, res, &Desired::vms);
    });
    server.Get(std::string(kAttachmentPath),
               [this](const httplib::Request& req, httplib::Response& res) {
                 get(req, res, &Desired::attachments);
               });
    server.Put(std::string(kVMPath), [this](const httplib::Request& req, httplib::Response& res) {
      put(req, res, "vms");
    });
    server.Put(std::string(kAttachmentPath),
               [this](const httplib::Request& req, httplib::Response& res) {
                 put(req, res, "attachments");
               });
    auto notFound = [this](const httplib::Request& req, httplib::Response& res) {
      answer(req, res, 404, "not found\n", 0);
    };
    server.Get(".*", notFound);
    server.Put(".*", notFound);
  }

  // Ends every delay under way, so that the server can stop at once.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    stopped_.notify_all();
  }

 private:
  bool authorized(const httplib::Request& req) const {
    return token_.empty() || req.get_header_value("X-Service-Token") == token_;
  }

  // Whether this request is one that fails on purpose; answers it if so.
  bool failedOnPurpose(const httplib::Request& req, httplib::Response& res) {
    if (failing_.status == 0) return false;
    if (failing_.requests > 0 && failedSoFar_.fetch_add(1) >= failing_.requests) return false;
    if (!failing_.retryAfter.empty()) res.set_header("Retry-After", failing_.retryAfter);
    answer(req, res, failing_.status, fmt::format("status {} as told\n", failing_.status), 0);
    return true;
  }

  // A 200 with the list and its ETag, or a 304 when the agent already holds it;
  // without ETags, a plain 200.
  void answerList(const httplib::Request& req, httplib::Response& res, std::string body,
                  int64_t delayMs) {
    if (!etags_) return answer(req, res, 200, std::move(body), delayMs, "application/json");
    std::string etag = etagOf(body);
    res.set_header("ETag", etag);
    if (matchesETag(req.get_header_value("If-None-Match"), etag)) {
      return answer(req, res, 304, "", delayMs);
    }
    answer(req, res, 200, std::move(body), delayMs, "application/json");
  }

  // The desired state this request is answered from (the frozen one, or the
  // file read afresh), once the request is authorized and the file asks for no
  // failure status; otherwise the answer is given and the result is null.
  // loaded holds what was read.
  const Desired* admit(const httplib::Request& req, httplib::Response& res,
                       std::optional<Desired>& loaded, int Desired::*status) {
    const Desired* desired = frozen_ ? &frozen_->desired : nullptr;
    if (!desired) {
      Result<Desired> read = loadDesired(desiredPath_);
      if (!read) {
        answer(req, res, 500, read.error().message() + "\n", 0);
        return nullptr;
      }
      desired = &loaded.emplace(std::move(*read));
    }
    if (!authorized(req)) {
      answer(req, res, 401, "unauthorized\n", desired->delayMs);
      return nullptr;
    }
    if (desired->*status != 200) {
      answer(req, res, desired->*status, fmt::format("status {} as asked\n", desired->*status),
             desired->delayMs);
      return nullptr;
    }
    return desired;
  }

  void get(const httplib::Request& req, httplib::Response& res, OrderedJson Desired::*list) {
    if (failedOnPurpose(req, res)) return;
    std::optional<Desired> loaded;
    const Desired* desired = admit(req, res, loaded, &Desired::getStatus);
    if (!desired) return;
    if (frozen_) {
      const std::string& body = list == &Desired::vms ? frozen_->vms : frozen_->attachments;
      return answerList(req, res, body, desired->delayMs);
    }
    answerList(req, res, (desired->*list).dump(), desired->delayMs);
  }

  void put(const httplib::Request& req, httplib::Response& res, const std::string& name) {
    if (failedOnPurpose(req, res)) return;
    std::optional<Desired> loaded;
    const Desired* desired = admit(req, res, loaded, &Desired::putStatus);
    if (!desired) return;
    // Frozen: acknowledged unread, so the agent's PUT costs only its transfer.
    if (frozen_) return answer(req, res, 200, "", desired->delayMs);
    OrderedJson body = OrderedJson::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded() || !body.is_array()) {
      return answer(req, res, 400, "body is not a JSON array\n", desired->delayMs);
    }
    if (Result<> kept = keep(name, req.body, body); !kept) {
      return answer(req, res, 500, kept.error().message() + "\n", desired->delayMs);
    }
    answer(req, res, 200, "", desired->delayMs);
  }

  // The last body whole in NAME.json, and one line per PUT in NAME.log.
  Result<> keep(const std::string& name, const std::string& raw, const OrderedJson& parsed) {
    if (receivedDir_.empty()) return {};
    std::lock_guard lock(filesMu_);
    Result<> ok = writeFileAtomic(base::JoinPath({receivedDir_, name + ".json"}), raw);
    if (!ok) return ok;
    // Keeps the log one line per PUT even if the body was sent with line breaks.
    std::string line = raw.find_first_of("\r\n") == std::string::npos ? raw : parsed.dump();
    return appendLine(base::JoinPath({receivedDir_, name + ".log"}), line);
  }

  // Logs the request at once, then waits delayMs (cut short by Stop) and answers.
  void answer(const httplib::Request& req, httplib::Response& res, int status, std::string body,
              int64_t delayMs, const char* contentType = "text/plain") {
    {
      std::lock_guard lock(logMu_);
      std::string line = fmt::format("{} {} {}", req.method, req.target, status);
      if (req.method == "PUT") line += fmt::format(" bytes={}", req.body.size());
      if (delayMs > 0) line += fmt::format(" delayMs={}", delayMs);
      std::fputs((line + "\n").c_str(), stdout);
      std::fflush(stdout);
    }
    if (delayMs > 0) {
      std::unique_lock lock(mu_);
      stopped_.wait_for(lock, std::chrono::milliseconds(delayMs), [this] { return stopping_; });
    }
    res.status = status;
    if (status != 304) res.set_content(std::move(body), contentType);  // a 304 has no body
  }

  struct Frozen {
    std::string vms = {};  // the lists as answered
    std::string attachments = {};
    Desired desired = {};
  };

  std::string desiredPath_;
  std::optional<Frozen> frozen_;  // set before serving, then only read
  std::string receivedDir_;
  std::string token_;
  Failing failing_;
  bool etags_ = true;
  std::atomic<int64_t> failedSoFar_ = 0;
  std::mutex filesMu_;
  std::mutex logMu_;
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
};

// A whole decimal number within [lo, hi].
Result<int64_t> parseNumber(const std::string& text, int64_t lo, int64_t hi) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < lo || n > hi) {
    return Fail("{:?} is not a whole number from {} to {}", text, lo, hi);
  }
  return n;
}

Result<Failing> parseFailing(const base::FlagSet& flags) {
  Failing failing;
  const std::string status = flags.Value("fail-status");
  if (status.empty()) {
    if (flags.Value("fail-requests") != "0" || !flags.Value("retry-after").empty()) {
      return Fail("-fail-requests and -retry-after need -fail-status");
    }
    return failing;
  }
  Result<int64_t> code = parseNumber(status, 400, 599);
  if (!code) return Wrap(code.error(), "-fail-status");
  Result<int64_t> requests = parseNumber(flags.Value("fail-requests"), 0, INT64_MAX);
  if (!requests) return Wrap(requests.error(), "-fail-requests");
  const std::string retryAfter = flags.Value("retry-after");
  if (std::ranges::any_of(retryAfter, [](char c) { return c < 0x20 || c == 0x7f; })) {
    return Fail("-retry-after: control characters cannot go into a header");
  }
  failing.status = static_cast<int>(*code);
  failing.requests = *requests;
  failing.retryAfter = retryAfter;
  return failing;
}

int run(int argc, char** argv) {
  base::FlagSet flags("cpl-dev");
  flags.Define("listen", "127.0.0.1:0", "loopback address and port to serve on (0: any free port)");
  flags.Define("desired", "", "JSON file with the desired lists, re-read on every GET");
  flags.Define("received", "", "directory that keeps the PUT bodies");
  flags.Define("token", "", "service token the requests must carry (none: no check)");
  flags.Define("port-file", "", "file that receives the bound port once listening");
  flags.Define("frozen-desired", "",
               "benchmarks: instead of -desired, a desired file read once, its lists served as "
               "rendered then and PUTs answered without reading their bodies");
  flags.DefineBool("etag", true,
                   "tag the lists with an ETag and answer 304 to a GET that names it; "
                   "-etag=false serves them as a control plane without ETags");
  flags.Define("fail-status", "",
               "answer API requests with this status (such as 429 or 503) instead of serving them");
  flags.Define("fail-requests", "0",
               "with -fail-status: how many requests fail, counted from the start (0: all)");
  flags.Define("retry-after", "",
               "with -fail-status: the Retry-After value the failures carry, sent as given");
  std::vector<std::string> args(argv + 1, argv + argc);
  base::FlagSet::Outcome parsed = flags.Parse(args);
  if (parsed.exitStatus) {
    std::fputs(parsed.diagnostics.c_str(), stderr);
    return *parsed.exitStatus;
  }
  Result<Failing> failing = parseFailing(flags);
  if (!failing) {
    std::fprintf(stderr, "cpl-dev: %s\n", failing.error().message().c_str());
    return 2;
  }
  Result<base::ListenAddress> listen = parseListen(flags.Value("listen"));
  if (!listen) {
    std::fprintf(stderr, "cpl-dev: %s\n", listen.error().message().c_str());
    return 2;
  }
  const std::string received = flags.Value("received");
  if (!received.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(received, ec);
    if (ec) {
      std::fprintf(stderr, "cpl-dev: create %s: %s\n", received.c_str(), ec.message().c_str());
      return 1;
    }
  }

  // Signals are taken by one thread with sigwait; every other thread,
  // the server's included, inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  httplib::Server server;
  server.set_tcp_nodelay(true);
  // Connections are kept between requests, as a control plane keeps them, so
  // that an agent's passes reuse theirs; an idle one for a second at most,
  // since the server waits for it before it can stop.
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(1);
  const std::string frozen = flags.Value("frozen-desired");
  ControlPlane cpl(frozen.empty() ? flags.Value("desired") : frozen, received, flags.Value("token"),
                   std::move(*failing), flags.Bool("etag"));
  if (!frozen.empty()) {
    if (Result<> ok = cpl.Freeze(); !ok) {
      std::fprintf(stderr, "cpl-dev: %s\n", ok.error().message().c_str());
      return 1;
    }
  }
  cpl.Route(server);

  const std::string host = listen->BareHost();
  const int wantPort = listen->Port;
  int port = wantPort;
  if (wantPort == 0) {
    port = server.bind_to_any_port(host);
  } else if (!server.bind_to_port(host, wantPort)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "cpl-dev: cannot listen on %s\n", flags.Value("listen").c_str());
    return 1;
  }
  if (const std::string portFile = flags.Value("port-file"); !portFile.empty()) {
    if (Result<> ok = writeFileAtomic(portFile, fmt::format("{}\n", port)); !ok) {
      std::fprintf(stderr, "cpl-dev: port file: %s\n", ok.error().message().c_str());
      return 1;
    }
  }
  std::fputs(fmt::format("listening on {}:{}\n", host, port).c_str(), stdout);
  std::fflush(stdout);

  std::atomic<bool> served = false;
  std::mutex doneMu;
  std::condition_variable done;
  std::thread signalThread([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    cpl.Stop();
    // stop() does nothing before the server runs, so repeat it until listening has ended.
    std::unique_lock lock(doneMu);
    while (!served) {
      server.stop();
      done.wait_for(lock, std::chrono::milliseconds(50), [&] { return served.load(); });
    }
  });
  bool ok = server.listen_after_bind();
  {
    std::lock_guard lock(doneMu);
    served = true;
  }
  done.notify_all();
  // Wakes the signal thread if listening ended for another reason.
  pthread_kill(signalThread.native_handle(), SIGTERM);
  signalThread.join();
  std::fputs("stopped\n", stdout);
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace compute::devcpl

int main(int argc, char** argv) { return compute::devcpl::run(argc, argv); }
