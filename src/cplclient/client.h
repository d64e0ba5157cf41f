// Control-plane client: GET and PUT of the record lists, one request per call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/records.h"

namespace compute::cplclient {

// Initialises the HTTP library; main calls it once before any thread starts.
void GlobalInit();

// What one answer may hold. The defaults are far above any real host, so that
// only a broken or hostile control plane meets them; they keep one pass of
// the agent within a few hundred MiB whatever the answer holds.
struct Limits {
  size_t MaxResponseBytes = size_t{64} << 20;  // body bytes of any answer
  size_t MaxRecords = 100000;                  // records of one GET
  bool operator==(const Limits&) const = default;
};

// The longest answer body that goes whole into an error text; a longer one is
// cut there, at a character boundary, with a note of its size.
inline constexpr size_t kErrorBodyBytes = 1024;

// One request as it ended, for what counts them.
struct RequestEvent {
  std::string_view Method = {};   // "GET" or "PUT"
  std::string_view Path = {};     // as in error texts
  std::string_view Outcome = {};  // one of the kOutcome names below
  std::chrono::nanoseconds Duration = {};
};
inline constexpr std::string_view kOutcomeOK = "ok";
inline constexpr std::string_view kOutcomeNotModified = "not_modified";  // 304: the kept list
inline constexpr std::string_view kOutcomeStatus = "status";             // an answer other than 200
inline constexpr std::string_view kOutcomeTransport = "transport";       // no answer, or cut short
inline constexpr std::string_view kOutcomeInvalid = "invalid";  // unusable request or answer

// Called from the calling task at the end of every request; must not throw.
using RequestHook = std::function<void(const RequestEvent&)>;

// A list kept with its ETag (in the implementation).
template <typename Record>
struct Kept;

// The two lists the control plane serves.
using domain::List;

// The wait a Retry-After value asks for: delta-seconds, or an HTTP date (the
// IMF-fixdate form) counted from now, a past one as 0. Anything else is
// malformed: none. Very long waits are cut to a billion seconds.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

// The control plane's lists as the passes use them: each GET fills a list
// that a loop keeps from pass to pass, reusing the records already there and
// their texts' storage (on failure the list holds an unspecified part of the
// answer); each PUT sends a report.
class Lists {
 public:
  virtual ~Lists() = default;
  virtual Result<> GetVMs(std::vector<domain::ComputeVM>& vms) const = 0;
  virtual Result<> PutVMs(std::span<const domain::ComputeVM> vms) const = 0;
  virtual Result<> GetAttachments(std::vector<domain::ComputeAttachment>& atts) const = 0;
  virtual Result<> PutAttachments(std::span<const domain::ComputeAttachment> atts) const = 0;
};

// The control plane over HTTP. Made once, so both sync loops may call it at
// the same time; what it
// remembers between calls (below) is behind a lock, and copies share it.
// Each call is one attempt within one overall time limit, and only status 200
// counts as success. Error texts name the request by its path alone and never
// hold the service token. An answer over one of the limits fails the call as
// soon as it goes over: a body with more bytes stops the transfer, a list
// with more records stops the decoding.
//
// A list answered with an ETag is remembered with it, and the next GET of that
// list asks with If-None-Match; a 304 to that GET returns the remembered list.
// A 200 without an ETag forgets the list again, so a control plane that sends
// none sees no conditional requests.
class Client final : public Lists {
 public:
  // A client with the 15-second limit per request; nothing is checked yet.
  static Client New(std::string baseURL, std::string serviceToken, Limits limits = {});
  Client(std::string baseURL, std::string serviceToken, std::chrono::milliseconds timeout,
         Limits limits = {});

  // Set before the client is shared: told of every request.
  void OnRequest(RequestHook hook) { onRequest_ = std::move(hook); }

  // A loop that keeps its list from pass to pass allocates nothing for an
  // unchanged one.
  Result<> GetVMs(std::vector<domain::ComputeVM>& vms) const override;
  Result<> PutVMs(std::span<const domain::ComputeVM> vms) const override;
  Result<> GetAttachments(std::vector<domain::ComputeAttachment>& atts) const override;
  Result<> PutAttachments(std::span<const domain::ComputeAttachment> atts) const override;

  // The wait that the last answer on list's path (GET or PUT) asked for with
  // Retry-After, when it was a 429 or 503 with a well-formed one; else none.
  std::optional<std::chrono::seconds> RetryAfter(List list) const;

 private:
  struct Memory;

  // GET of baseURL_ + path, decoded as a list of Record into records.
  template <typename Record>
  Result<> getJSON(std::string_view path, std::vector<Record>& records) const;
  // PUT of payload, encoded, to baseURL_ + path; the answer to a 200 is not read.
  template <typename Record>
  Result<> putJSON(std::string_view path, std::span<const Record> payload) const;
  // Replaces the list kept for Record's path.
  template <typename Record>
  void remember(Kept<Record> kept) const;
  // Adds "X-Service-Token" to headers unless the token is empty.
  void setAuthHeaders(std::vector<std::string>& headers) const;

  std::string baseURL_;
  std::string serviceToken_;
  std::chrono::milliseconds timeout_;
  Limits limits_;
  RequestHook onRequest_;
  std::shared_ptr<Memory> memory_;
};

}  // namespace compute::cplclient
