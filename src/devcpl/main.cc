// cpl-dev: a development control plane on loopback. It serves the desired
// lists from a JSON file, re-read on every GET, and keeps what the agent PUTs.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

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
#include "base/path.h"

namespace compute::devcpl {
namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kVMPath = "/api/v1/vm/compute/all";
constexpr std::string_view kAttachmentPath = "/api/v1/attachment/compute/all";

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
Result<std::pair<std::string, int>> parseListen(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Fail("listen address {:?} has no port", text);
  std::string host = text.substr(0, colon);
  std::string_view portText = std::string_view(text).substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
    return Fail("listen address {:?}: bad port", text);
  }
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  if (host == "[::1]") return std::pair<std::string, int>{"::1", port};
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1 || (ntohl(addr.s_addr) >> 24) != 127) {
    return Fail("listen address {:?}: only loopback addresses are served", text);
  }
  return std::pair<std::string, int>{host, port};
}

class ControlPlane {
 public:
  ControlPlane(std::string desiredPath, std::string receivedDir, std::string token)
      : desiredPath_(std::move(desiredPath)),
        receivedDir_(std::move(receivedDir)),
        token_(std::move(token)) {}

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

  void get(const httplib::Request& req, httplib::Response& res, OrderedJson Desired::*list) {
    if (frozen_) {
      const Desired& desired = frozen_->desired;
      if (!authorized(req)) return answer(req, res, 401, "unauthorized\n", desired.delayMs);
      if (desired.getStatus != 200) {
        return answer(req, res, desired.getStatus,
                      fmt::format("status {} as asked\n", desired.getStatus), desired.delayMs);
      }
      const std::string& body = list == &Desired::vms ? frozen_->vms : frozen_->attachments;
      return answer(req, res, 200, body, desired.delayMs, "application/json");
    }
    Result<Desired> desired = loadDesired(desiredPath_);
    if (!desired) return answer(req, res, 500, desired.error().message() + "\n", 0);
    if (!authorized(req)) return answer(req, res, 401, "unauthorized\n", desired->delayMs);
    if (desired->getStatus != 200) {
      return answer(req, res, desired->getStatus,
                    fmt::format("status {} as asked\n", desired->getStatus), desired->delayMs);
    }
    answer(req, res, 200, ((*desired).*list).dump(), desired->delayMs, "application/json");
  }

  void put(const httplib::Request& req, httplib::Response& res, const std::string& name) {
    if (frozen_) {
      const Desired& desired = frozen_->desired;
      if (!authorized(req)) return answer(req, res, 401, "unauthorized\n", desired.delayMs);
      if (desired.putStatus != 200) {
        return answer(req, res, desired.putStatus,
                      fmt::format("status {} as asked\n", desired.putStatus), desired.delayMs);
      }
      return answer(req, res, 200, "", desired.delayMs);
    }
    Result<Desired> desired = loadDesired(desiredPath_);
    if (!desired) return answer(req, res, 500, desired.error().message() + "\n", 0);
    if (!authorized(req)) return answer(req, res, 401, "unauthorized\n", desired->delayMs);
    if (desired->putStatus != 200) {
      return answer(req, res, desired->putStatus,
                    fmt::format("status {} as asked\n", desired->putStatus), desired->delayMs);
    }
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
    res.set_content(std::move(body), contentType);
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
  std::mutex filesMu_;
  std::mutex logMu_;
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
};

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
  std::vector<std::string> args(argv + 1, argv + argc);
  base::FlagSet::Outcome parsed = flags.Parse(args);
  if (parsed.exitStatus) {
    std::fputs(parsed.diagnostics.c_str(), stderr);
    return *parsed.exitStatus;
  }
  Result<std::pair<std::string, int>> listen = parseListen(flags.Value("listen"));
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
  // One request per connection: the server would hold an idle kept-alive
  // connection for seconds before it could stop.
  server.set_keep_alive_max_count(1);
  const std::string frozen = flags.Value("frozen-desired");
  ControlPlane cpl(frozen.empty() ? flags.Value("desired") : frozen, received,
                   flags.Value("token"));
  if (!frozen.empty()) {
    if (Result<> ok = cpl.Freeze(); !ok) {
      std::fprintf(stderr, "cpl-dev: %s\n", ok.error().message().c_str());
      return 1;
    }
  }
  cpl.Route(server);

  const auto& [host, wantPort] = *listen;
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
