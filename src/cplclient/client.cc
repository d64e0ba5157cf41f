#include "cplclient/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/log.h"
#include "text/fold.h"
#include "text/trim.h"
#include "text/utf8.h"
#include "wire/json.h"
#include "wire/paths.h"

namespace compute::cplclient {
namespace {

using wire::kAttachmentPath;
using wire::kVMPath;

constexpr std::chrono::milliseconds kTimeout = std::chrono::seconds(15);
// What is kept of a failed answer's body: room to see the whole character
// that spans the cut (UTF-8 takes at most four bytes).
constexpr size_t kErrorBodyKept = kErrorBodyBytes + 3;

// One easy handle per thread: it keeps its connections for the next request,
// and libcurl does not support sharing connections between threads.
class Handle {
 public:
  Handle() : handle_(curl_easy_init()) {}
  ~Handle() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  CURL* get() const { return handle_; }

 private:
  CURL* handle_;
};

CURL* threadHandle() {
  thread_local Handle handle;
  return handle.get();
}

// Storage for this thread's list bodies, in and out: a loop GETs and PUTs
// lists of about the same size pass after pass, so the storage one body took
// serves the next. Storage of more than kMaxKeptBody is given back instead,
// so that one huge answer does not stay.
constexpr size_t kMaxKeptBody = size_t{16} << 20;

struct BodyBuffers {
  std::string answer;
  std::string request;
};

BodyBuffers& threadBuffers() {
  thread_local BodyBuffers buffers;
  return buffers;
}

void keep(std::string& buffer, std::string&& storage) {
  if (storage.capacity() <= kMaxKeptBody) buffer = std::move(storage);
}

struct URLDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using URL = std::unique_ptr<CURLU, URLDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// The URL exactly as concatenated: no scheme is guessed and dot segments stay.
Result<URL> parseURL(const std::string& text) {
  if (text.find('\0') != std::string::npos) return Fail("URL holds a NUL byte");
  URL url(curl_url());
  if (!url) return Fail("out of memory");
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return Fail("{}", curl_url_strerror(rc));
  // libcurl reads "http:/h/x" and "http:///h/x" as host "h"; an empty base
  // URL host must not borrow the path's first segment.
  std::string_view rest = std::string_view(text).substr(text.find(':') + 1);
  if (!rest.starts_with("//") || rest.starts_with("///")) return Fail("No host part in the URL");
  return url;
}

struct Request {
  const char* method = "GET";
  CURLU* url = nullptr;
  std::vector<std::string> headers = {};
  std::string_view body = {};  // sent for PUT
  bool closeUnreadOn200 = false;
  std::chrono::milliseconds timeout = {};
  size_t maxBodyBytes = 0;  // more stops the transfer
};

struct Reply {
  long status = 0;  // 0 until a whole final head has arrived
  // Of the final head, trimmed; empty when absent.
  std::string etag = {};
  std::string retryAfter = {};
  // After a 200, as much of the body as arrived; after any other status only
  // its first kErrorBodyKept bytes, since it goes into an error text.
  std::string body = {};
  size_t bodyBytes = 0;               // how many body bytes arrived
  bool overLimit = false;             // the body had more than maxBodyBytes
  std::optional<Error> failure = {};  // why the exchange did not complete
  // The final head announced a body (Content-Length other than 0, or a
  // Transfer-Encoding), and whether the client dropped the connection after a
  // head that must have none.
  bool bodyAnnounced = false;
  bool droppedAfterHead = false;
};

// What the callbacks of one transfer see.
struct Transfer {
  CURL* handle = nullptr;
  bool closeUnreadOn200 = false;
  size_t maxBodyBytes = 0;
  Reply reply = {};
};

// A header value without the optional white space around it and the line
// break after it.
std::string_view trimSpace(std::string_view s) { return text::Trim(s, " \t", " \t\r\n"); }

// Keeps the headers that the client acts on; the last one of a name counts.
void noteHeader(Reply& reply, std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trimSpace(line.substr(colon + 1));
  if (text::EqualFoldASCII(name, "ETag")) {
    reply.etag = value;
  } else if (text::EqualFoldASCII(name, "Retry-After")) {
    reply.retryAfter = value;
  } else if (text::EqualFoldASCII(name, "Transfer-Encoding") ||
             (text::EqualFoldASCII(name, "Content-Length") && value != "0")) {
    reply.bodyAnnounced = true;
  }
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  if (t->reply.status != 0) return length;
  if (line.starts_with("HTTP/")) {
    // A new head (after an interim answer): only the final one's headers count.
    t->reply.etag.clear();
    t->reply.retryAfter.clear();
    t->reply.bodyAnnounced = false;
    return length;
  }
  if (line != "\r\n" && line != "\n") {
    noteHeader(t->reply, line);
    return length;
  }
  long code = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return length;  // an interim answer such as 100 Continue
  t->reply.status = code;
  // A 304 has no body. One that announces a body anyway breaks the protocol:
  // its bytes, read on the reused connection, would be taken for the next
  // answer's head. Stopping here (a write error) closes that connection.
  if (code == 304 && t->reply.bodyAnnounced) {
    t->reply.droppedAfterHead = true;
    return 0;
  }
  if (code != 200) return length;
  curl_off_t bodyLength = -1;
  curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &bodyLength);
  // Returning 0 stops the transfer here (a write error), closing the
  // connection unread.
  if (t->closeUnreadOn200) return bodyLength != 0 ? 0 : length;
  if (bodyLength > 0) {
    if (static_cast<uint64_t>(bodyLength) > t->maxBodyBytes) {
      t->reply.overLimit = true;
      return 0;
    }
    t->reply.body.reserve(static_cast<size_t>(bodyLength));
  }
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  Reply& r = t->reply;
  const size_t length = size * count;
  // Stops the transfer at the limit; the bytes counted never pass it.
  if (length > t->maxBodyBytes - r.bodyBytes) {
    r.overLimit = true;
    return 0;
  }
  r.bodyBytes += length;
  if (r.status == 200) {
    r.body.append(data, length);
  } else if (r.body.size() < kErrorBodyKept) {
    r.body.append(data, std::min(length, kErrorBodyKept - r.body.size()));
  }
  return length;
}

// The body of a failed answer as its error text holds it: whole when short,
// else its first kErrorBodyBytes, cut back to a character boundary so that a
// character is never split, and a note of its size (or of the limit that
// stopped the reading).
std::string errorBodyText(const Reply& reply, size_t maxBodyBytes) {
  if (reply.bodyBytes <= kErrorBodyBytes && !reply.overLimit) return reply.body;
  std::string_view start = reply.body;
  const size_t cut = text::CharBoundaryAtMost(start, kErrorBodyBytes);
  if (reply.overLimit) {
    return fmt::format("{}\u2026 (more than {} bytes)", start.substr(0, cut), maxBodyBytes);
  }
  return fmt::format("{}\u2026 ({} bytes in all)", start.substr(0, cut), reply.bodyBytes);
}

// A header value with a control character (other than TAB) would break the
// request apart; refused before anything is sent. The value is not quoted,
// since it may be the service token.
Result<> checkHeaders(const std::vector<std::string>& headers) {
  for (const std::string& line : headers) {
    size_t colon = line.find(':');
    for (size_t i = colon + 1; i < line.size(); ++i) {
      auto c = static_cast<unsigned char>(line[i]);
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        return Fail("invalid value for header {:?}", line.substr(0, colon));
      }
    }
  }
  return {};
}

// Runs one exchange on this thread's handle. The reply carries what arrived,
// also when the exchange failed part way; its body goes into bodyStorage's
// storage.
Reply perform(const Request& req, std::string bodyStorage = {}) {
  Reply failed;
  if (Result<> ok = checkHeaders(req.headers); !ok) {
    failed.failure = ok.error();
    return failed;
  }
  CURL* h = threadHandle();
  if (h == nullptr) {
    failed.failure = Error("cannot create an HTTP handle");
    return failed;
  }
  HeaderList headers;
  for (const std::string& line : req.headers) {
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (list == nullptr) {
      failed.failure = Error("out of memory");
      return failed;
    }
    (void)headers.release();
    headers.reset(list);
  }

  Transfer transfer{
      .handle = h, .closeUnreadOn200 = req.closeUnreadOn200, .maxBodyBytes = req.maxBodyBytes};
  transfer.reply.body = std::move(bodyStorage);
  transfer.reply.body.clear();
  char errorText[CURL_ERROR_SIZE] = "";
  curl_easy_reset(h);  // keeps the handle's connections, drops the last call's options
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, errorText);
  set(CURLOPT_CURLU, req.url);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // No signals: the two loops call from their own threads.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, &transfer);
  if (std::string_view(req.method) == "PUT") {
    set(CURLOPT_CUSTOMREQUEST, "PUT");
    set(CURLOPT_POSTFIELDS, req.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (rc == CURLE_OK) rc = curl_easy_perform(h);
  curl_easy_reset(h);  // nothing of this call may outlive it inside the handle

  Reply reply = std::move(transfer.reply);
  const bool stoppedOnPurpose =
      rc == CURLE_WRITE_ERROR &&
      ((reply.status == 200 && req.closeUnreadOn200) || reply.droppedAfterHead);
  if (rc != CURLE_OK && !stoppedOnPurpose) {
    reply.failure = Error(errorText[0] != '\0' ? errorText : curl_easy_strerror(rc));
  }
  return reply;
}

// An ETag that can be sent back as it came: an entity-tag, quoted and
// optionally weak (W/"…"), of printable ASCII other than the quote, not too
// long. Anything else, "*" above all (to which "If-None-Match: *" would have
// a server answer 304 for ever), is not sent back, and its list not kept.
bool sendableETag(std::string_view etag) {
  constexpr size_t kMaxETagBytes = 1024;
  if (etag.size() > kMaxETagBytes) return false;
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"') return false;
  return std::ranges::all_of(etag.substr(1, etag.size() - 2),
                             [](char c) { return c == 0x21 || (c >= 0x23 && c < 0x7f); });
}

constexpr std::chrono::seconds kMaxRetryAfter(1000000000);

}  // namespace

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  value = trimSpace(value);
  if (value.empty()) return std::nullopt;
  if (std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc::result_out_of_range || n > uint64_t(kMaxRetryAfter.count())) {
      return kMaxRetryAfter;
    }
    return std::chrono::seconds(n);
  }
  // IMF-fixdate, as in "Sun, 06 Nov 1994 08:49:37 GMT".
  const std::string text(value);
  struct tm tm = {};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0' || text.size() != 29) return std::nullopt;
  const struct tm read = tm;
  const time_t at = timegm(&tm);
  // timegm moves a day that does not exist (31 Feb) into the next month, and
  // sets the weekday: a date that changes was not a real one.
  if (at == static_cast<time_t>(-1) || tm.tm_mday != read.tm_mday || tm.tm_mon != read.tm_mon ||
      tm.tm_year != read.tm_year || tm.tm_wday != read.tm_wday) {
    return std::nullopt;
  }
  // In whole seconds: a date centuries away does not fit the clock's
  // nanoseconds, and converting it would wrap around. ceil(at - now) is at
  // less now's whole seconds.
  const int64_t nowSeconds =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const int64_t wait = static_cast<int64_t>(at) - nowSeconds;
  return std::chrono::seconds(std::clamp<int64_t>(wait, 0, kMaxRetryAfter.count()));
}

// A remembered list: the ETag of the 200 that brought it, and what it decoded to.
template <typename Record>
struct Kept {
  std::string etag = {};
  std::shared_ptr<const std::vector<Record>> list = {};
};

struct Client::Memory {
  std::mutex mu;
  Kept<domain::ComputeVM> vms;
  Kept<domain::ComputeAttachment> atts;
  std::optional<std::chrono::seconds> retryVMs;
  std::optional<std::chrono::seconds> retryAtts;

  template <typename Record>
  Kept<Record>& kept() {
    if constexpr (std::is_same_v<Record, domain::ComputeVM>) {
      return vms;
    } else {
      return atts;
    }
  }
  std::optional<std::chrono::seconds>& retry(std::string_view path) {
    return path == kVMPath ? retryVMs : retryAtts;
  }
  // Only a 429 or 503 asks for a wait; any other answer (or none) clears it.
  void noteRetry(std::string_view path, const Reply& reply) {
    std::optional<std::chrono::seconds> wait;
    if (reply.status == 429 || reply.status == 503) {
      wait = ParseRetryAfter(reply.retryAfter, std::chrono::system_clock::now());
    }
    std::lock_guard lock(mu);
    retry(path) = wait;
  }
};

void GlobalInit() {
  CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
  if (rc != CURLE_OK) base::LogError("http init failed", {{"err", curl_easy_strerror(rc)}});
}

namespace {

// Tells hook of the request on the way out, with the outcome last set.
class Reporter {
 public:
  Reporter(const RequestHook& hook, std::string_view method, std::string_view path)
      : hook_(hook), method_(method), path_(path), start_(std::chrono::steady_clock::now()) {}
  ~Reporter() {
    if (!hook_) return;
    hook_({.Method = method_,
           .Path = path_,
           .Outcome = outcome,
           .Duration = std::chrono::steady_clock::now() - start_});
  }
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  std::string_view outcome = kOutcomeInvalid;

 private:
  const RequestHook& hook_;
  std::string_view method_;
  std::string_view path_;
  std::chrono::steady_clock::time_point start_;
};

std::string_view outcomeOf(const Reply& reply) {
  if (reply.status == 0) return kOutcomeTransport;
  return reply.status == 200 ? kOutcomeOK : kOutcomeStatus;
}

}  // namespace

Client Client::New(std::string baseURL, std::string serviceToken, Limits limits) {
  return Client(std::move(baseURL), std::move(serviceToken), kTimeout, limits);
}

Client::Client(std::string baseURL, std::string serviceToken, std::chrono::milliseconds timeout,
               Limits limits)
    : baseURL_(std::move(baseURL)),
      serviceToken_(std::move(serviceToken)),
      timeout_(timeout),
      limits_(limits),
      memory_(std::make_shared<Memory>()) {}

std::optional<std::chrono::seconds> Client::RetryAfter(List list) const {
  std::lock_guard lock(memory_->mu);
  return memory_->retry(list == List::kVMs ? kVMPath : kAttachmentPath);
}

Result<> Client::GetVMs(std::vector<domain::ComputeVM>& vms) const { return getJSON(kVMPath, vms); }

Result<> Client::PutVMs(std::span<const domain::ComputeVM> vms) const {
  return putJSON(kVMPath, vms);
}

Result<> Client::GetAttachments(std::vector<domain::ComputeAttachment>& atts) const {
  return getJSON(kAttachmentPath, atts);
}

Result<> Client::PutAttachments(std::span<const domain::ComputeAttachment> atts) const {
  return putJSON(kAttachmentPath, atts);
}

void Client::setAuthHeaders(std::vector<std::string>& headers) const {
  if (!serviceToken_.empty()) headers.push_back("X-Service-Token: " + serviceToken_);
}

template <typename Record>
Result<> Client::getJSON(std::string_view path, std::vector<Record>& records) const {
  Reporter report(onRequest_, "GET", path);
  Result<URL> url = parseURL(baseURL_ + std::string(path));
  if (!url) return Wrap(url.error(), "build GET {}", path);
  Request req{.method = "GET",
              .url = url->get(),
              .timeout = timeout_,
              .maxBodyBytes = limits_.MaxResponseBytes};
  setAuthHeaders(req.headers);
  Kept<Record> kept;
  {
    std::lock_guard lock(memory_->mu);
    kept = memory_->kept<Record>();
  }
  if (!kept.etag.empty()) req.headers.push_back("If-None-Match: " + kept.etag);
  BodyBuffers& buffers = threadBuffers();
  Reply reply = perform(req, std::move(buffers.answer));
  report.outcome = outcomeOf(reply);
  memory_->noteRetry(path, reply);
  if (reply.status == 0) {
    return Wrap(reply.failure.value_or(Error("no answer")), "GET {}", path);
  }
  // Unchanged since the list kept; a 304 to a plain GET stays an error below.
  if (reply.status == 304 && !kept.etag.empty()) {
    report.outcome = kOutcomeNotModified;
    keep(buffers.answer, std::move(reply.body));
    records = *kept.list;  // element by element: the records' storage is reused
    return {};
  }
  if (reply.status != 200) {
    return Fail("GET {}: status {}: {}", path, reply.status,
                errorBodyText(reply, limits_.MaxResponseBytes));
  }
  if (reply.overLimit) {
    report.outcome = kOutcomeInvalid;
    return Fail("GET {}: answer body over the limit of {} bytes", path, limits_.MaxResponseBytes);
  }
  // A body cut short by the time limit or the connection (fewer bytes than
  // its Content-Length, say) is never taken for the list, even where what
  // came happens to decode: "[]" and a lost rest would stop every VM.
  if (reply.failure) {
    report.outcome = kOutcomeTransport;
    remember<Record>({});
    return Wrap(*reply.failure, "decode {}", path);
  }
  Result<> decoded = wire::DecodeListInto<Record>(reply.body, records, limits_.MaxRecords);
  keep(buffers.answer, std::move(reply.body));
  if (!decoded) {
    report.outcome = kOutcomeInvalid;
    remember<Record>({});
    return Wrap(decoded.error(), "decode {}", path);
  }
  if (sendableETag(reply.etag)) {
    remember<Record>({reply.etag, std::make_shared<const std::vector<Record>>(records)});
  } else {
    remember<Record>({});
  }
  return {};
}

template <typename Record>
void Client::remember(Kept<Record> kept) const {
  std::lock_guard lock(memory_->mu);
  memory_->kept<Record>() = std::move(kept);
}

template <typename Record>
Result<> Client::putJSON(std::string_view path, std::span<const Record> payload) const {
  Reporter report(onRequest_, "PUT", path);
  std::string& body = threadBuffers().request;
  if (Result<> encoded = wire::EncodeListInto(payload, body); !encoded) {
    return Wrap(encoded.error(), "encode {}", path);
  }
  Result<URL> url = parseURL(baseURL_ + std::string(path));
  if (!url) return Wrap(url.error(), "build PUT {}", path);
  Request req{.method = "PUT",
              .url = url->get(),
              // Expect: 100-continue would hold a large body back until the
              // server answers or a second passes.
              .headers = {"Content-Type: application/json", "Expect:"},
              .body = body,
              .closeUnreadOn200 = true,
              .timeout = timeout_,
              .maxBodyBytes = limits_.MaxResponseBytes};
  setAuthHeaders(req.headers);
  Reply reply = perform(req);
  if (body.capacity() > kMaxKeptBody) std::string().swap(body);
  report.outcome = outcomeOf(reply);
  memory_->noteRetry(path, reply);
  if (reply.status == 0) {
    return Wrap(reply.failure.value_or(Error("no answer")), "PUT {}", path);
  }
  if (reply.status != 200) {
    return Fail("PUT {}: status {}: {}", path, reply.status,
                errorBodyText(reply, limits_.MaxResponseBytes));
  }
  return {};
}

}  // namespace compute::cplclient
