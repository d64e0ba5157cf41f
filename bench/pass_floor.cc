// The floor under the agent's steady VM pass: only the work no such pass can
// skip, pass after pass against a running control plane. Each pass GETs the
// desired list (one libcurl handle for the whole run, so that a connection the
// server keeps is kept), decodes it with the quick wire scanner, reads the
// state file with the state file reader (once: a file whose identity stands
// is not read again, as the agent's store does not read a settled file
// again), encodes the stored records as the report and PUTs it to the same
// path. No observer, planner, log or thread.
// tools/bench-daemon.py prints it beside the agent as the row "floor".
//
// Usage: pass_floor -url http://127.0.0.1:PORT -state DIR/vms.yml
//          [-passes K] [-warmup W] [-interval-ms MS]
// Prints one line: "pass_floor" and key=value pairs, times in seconds.
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "domain/records.h"
#include "statefile/yaml_reader.h"
#include "wire/json.h"
#include "wire/json_paths.h"
#include "wire/paths.h"

namespace compute {
namespace {

using Clock = std::chrono::steady_clock;

// The agent's own limit on one request.
constexpr long kTimeoutMs = 15000;

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The answer to a PUT is not read, as the agent does not read it.
size_t dropBody(char*, size_t size, size_t count, void*) { return size * count; }

struct HandleDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One easy handle for both requests of every pass, and what it counts.
class Http {
 public:
  // Fails when libcurl cannot make the handle or take the options.
  static Result<Http> Open(const std::string& url) {
    Http http;
    http.handle_.reset(curl_easy_init());
    if (!http.handle_) return Fail("cannot create an HTTP handle");
    // The same headers as the agent's PUT: Expect: 100-continue would hold
    // a large body back until the server answers.
    for (const char* line : {"Content-Type: application/json", "Expect:"}) {
      curl_slist* list = curl_slist_append(http.putHeaders_.get(), line);
      if (list == nullptr) return Fail("out of memory");
      (void)http.putHeaders_.release();
      http.putHeaders_.reset(list);
    }
    CURL* h = http.handle_.get();
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT_MS, kTimeoutMs);
    if (rc != CURLE_OK) return Fail("set up the HTTP handle: {}", curl_easy_strerror(rc));
    return http;
  }

  // The body of a 200 to a GET into body, replacing what it held but keeping
  // its storage. Fails on any other answer or none.
  Result<> Get(std::string& body) {
    body.clear();
    CURL* h = handle_.get();
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
    };
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    set(CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    set(CURLOPT_WRITEFUNCTION, &appendBody);
    set(CURLOPT_WRITEDATA, &body);
    return perform("GET", rc);
  }

  // PUTs body; fails on an answer other than 200, or none.
  Result<> Put(std::string_view body) {
    CURL* h = handle_.get();
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
    };
    set(CURLOPT_CUSTOMREQUEST, "PUT");
    set(CURLOPT_POSTFIELDS, body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_HTTPHEADER, putHeaders_.get());
    set(CURLOPT_WRITEFUNCTION, &dropBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    return perform("PUT", rc);
  }

  // Connections opened so far, counted to show whether they were kept.
  int64_t Connects() const { return connects_; }

 private:
  Http() = default;

  Result<> perform(std::string_view method, CURLcode rc) {
    CURL* h = handle_.get();
    if (rc == CURLE_OK) rc = curl_easy_perform(h);
    if (rc != CURLE_OK) return Fail("{}: {}", method, curl_easy_strerror(rc));
    long status = 0;
    long connects = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    connects_ += connects;
    if (status != 200) return Fail("{}: status {}", method, status);
    return {};
  }

  std::unique_ptr<CURL, HandleDeleter> handle_;
  std::unique_ptr<curl_slist, HeaderListDeleter> putHeaders_;
  int64_t connects_ = 0;
};

// The whole file at path into text, replacing what it held but keeping its
// storage, as a pass that reads the same file each time needs no new one.
Result<> readInto(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError(errno, "open {}", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return SysError(err, "stat {}", path);
  }
  text.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return SysError(err, "read {}", path);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return {};
}

// The time of the step that ends now, since at; at moves to now.
double lap(Clock::time_point& at) {
  const Clock::time_point now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - at).count();
  at = now;
  return seconds;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// User and system time of this process so far, in seconds.
double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Result<int64_t> parseCount(const base::FlagSet& flags, const std::string& name) {
  const std::string& text = flags.Value(name);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) {
    return Fail("-{}: not a count: {:?}", name, text);
  }
  return n;
}

// What one pass took, step by step, in seconds.
struct PassTimes {
  double get = 0;
  double decode = 0;
  double state = 0;
  double encode = 0;
  double put = 0;
  double total = 0;
};

// Everything a pass keeps for the next: the lists and the bodies' storage.
struct PassState {
  std::string answer = {};
  std::vector<domain::ComputeVM> desired = {};
  std::string stateText = {};
  std::vector<domain::ComputeVM> held = {};
  statefile::ReadPath readPath = statefile::ReadPath::kFull;
  std::string report = {};
  // Who the state file was at its last read: a settled file whose identity
  // stands is not read again, as the agent's store does not read it again.
  std::optional<struct stat> read = {};
};

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

Result<PassTimes> onePass(Http& http, const std::string& statePath, PassState& s) {
  PassTimes t;
  const Clock::time_point start = Clock::now();
  Clock::time_point at = start;
  if (Result<> got = http.Get(s.answer); !got) return std::unexpected(got.error());
  t.get = lap(at);
  if (!wire::json_paths::DecodeFastInto<domain::ComputeVM>(s.answer, s.desired,
                                                           std::numeric_limits<size_t>::max())) {
    return Fail("decode {}: the quick scanner declined the list", wire::kVMPath);
  }
  t.decode = lap(at);
  struct stat now {};
  if (::stat(statePath.c_str(), &now) != 0) return SysError(errno, "stat {}", statePath);
  if (!s.read || !sameFile(*s.read, now)) {
    if (Result<> read = readInto(statePath, s.stateText); !read) {
      return std::unexpected(read.error());
    }
    Result<std::vector<domain::ComputeVM>> held =
        statefile::UnmarshalList<domain::ComputeVM>(s.stateText, s.readPath);
    if (!held) return Wrap(held.error(), "unmarshal {}", statePath);
    s.held = std::move(*held);
    s.read = now;
  }
  t.state = lap(at);
  if (Result<> encoded = wire::EncodeListInto<domain::ComputeVM>(s.held, s.report); !encoded) {
    return Wrap(encoded.error(), "encode {}", wire::kVMPath);
  }
  t.encode = lap(at);
  if (Result<> put = http.Put(s.report); !put) return std::unexpected(put.error());
  t.put = lap(at);
  t.total = std::chrono::duration<double>(at - start).count();
  return t;
}

int run(int argc, char** argv) {
  base::FlagSet flags("pass_floor");
  flags.Define("url", "", "the control plane's base URL, as the agent's cpl.serviceUrl");
  flags.Define("state", "", "the state file to read each pass (the agent's vms.yml)");
  flags.Define("passes", "60", "passes measured");
  flags.Define("warmup", "3", "passes run first and not measured");
  flags.Define("interval-ms", "0",
               "from the start of one pass to the start of the next, as the agent's "
               "cpl.syncIntervalMs; 0: back to back");
  std::vector<std::string> args(argv + 1, argv + argc);
  base::FlagSet::Outcome parsed = flags.Parse(args);
  if (parsed.exitStatus) {
    std::fputs(parsed.diagnostics.c_str(), stderr);
    return *parsed.exitStatus;
  }
  Result<int64_t> passes = parseCount(flags, "passes");
  Result<int64_t> warmup = parseCount(flags, "warmup");
  Result<int64_t> intervalMs = parseCount(flags, "interval-ms");
  for (const Result<int64_t>* r : {&passes, &warmup, &intervalMs}) {
    if (!*r) {
      std::fprintf(stderr, "pass_floor: %s\n", r->error().message().c_str());
      return 2;
    }
  }
  if (flags.Value("url").empty() || flags.Value("state").empty() || *passes == 0) {
    std::fprintf(stderr, "pass_floor: -url and -state are needed, and -passes above 0\n%s",
                 flags.Usage().c_str());
    return 2;
  }

  if (CURLcode rc = curl_global_init(CURL_GLOBAL_ALL); rc != CURLE_OK) {
    std::fprintf(stderr, "pass_floor: http init: %s\n", curl_easy_strerror(rc));
    return 1;
  }
  Result<Http> http = Http::Open(flags.Value("url") + std::string(wire::kVMPath));
  if (!http) {
    std::fprintf(stderr, "pass_floor: %s\n", http.error().message().c_str());
    return 1;
  }
  const std::string statePath = flags.Value("state");
  const auto interval = std::chrono::milliseconds(*intervalMs);
  PassState state;
  std::vector<PassTimes> times;
  times.reserve(static_cast<size_t>(*passes));
  double cpu0 = 0;
  int64_t connects0 = 0;
  Clock::time_point next = Clock::now();
  for (int64_t i = 0; i < *warmup + *passes; ++i) {
    if (i == *warmup) {
      cpu0 = cpuSeconds();
      connects0 = http->Connects();
    }
    // Paced as the agent's loop paces its passes, so that caches cool as
    // much between them; the wait is in neither the pass time nor the CPU.
    std::this_thread::sleep_until(next);
    next = Clock::now() + interval;
    Result<PassTimes> pass = onePass(*http, statePath, state);
    if (!pass) {
      std::fprintf(stderr, "pass_floor: pass %lld: %s\n", static_cast<long long>(i + 1),
                   pass.error().message().c_str());
      return 1;
    }
    if (i >= *warmup) times.push_back(*pass);
  }
  const double cpu = (cpuSeconds() - cpu0) / static_cast<double>(*passes);
  const int64_t connects = http->Connects() - connects0;

  auto column = [&](double PassTimes::*field) {
    std::vector<double> values;
    values.reserve(times.size());
    for (const PassTimes& t : times) values.push_back(t.*field);
    return values;
  };
  const std::vector<double> totals = column(&PassTimes::total);
  fmt::print(
      "pass_floor passes={} median={:.9f} max={:.9f} cpu={:.9f} desired={} held={} read={} "
      "connects={} get={:.9f} decode={:.9f} state={:.9f} encode={:.9f} put={:.9f} "
      "answerBytes={} reportBytes={}\n",
      *passes, median(totals), *std::max_element(totals.begin(), totals.end()), cpu,
      state.desired.size(), state.held.size(),
      state.readPath == statefile::ReadPath::kWrittenLayout ? "written" : "full", connects,
      median(column(&PassTimes::get)), median(column(&PassTimes::decode)),
      median(column(&PassTimes::state)), median(column(&PassTimes::encode)),
      median(column(&PassTimes::put)), state.answer.size(), state.report.size());
  return 0;
}

}  // namespace
}  // namespace compute

int main(int argc, char** argv) { return compute::run(argc, argv); }
