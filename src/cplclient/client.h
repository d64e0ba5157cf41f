// Control-plane client: GET and PUT of the record lists, one request per call.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/records.h"

namespace compute::cplclient {

// Initialises the HTTP library; main calls it once before any thread starts.
void GlobalInit();

// Made once and only read afterwards, so both sync loops may call it at the
// same time. Each call is one attempt within one overall time limit, and only
// status 200 counts as success. Error texts name the request by its path
// alone and never hold the service token.
class Client {
 public:
  // A client with the 15-second limit per request; nothing is checked yet.
  static Client New(std::string baseURL, std::string serviceToken);
  Client(std::string baseURL, std::string serviceToken, std::chrono::milliseconds timeout);

  Result<std::vector<domain::ComputeVM>> GetVMs() const;
  Result<> PutVMs(std::span<const domain::ComputeVM> vms) const;
  Result<std::vector<domain::ComputeAttachment>> GetAttachments() const;
  Result<> PutAttachments(std::span<const domain::ComputeAttachment> atts) const;

 private:
  // GET of baseURL_ + path, decoded as a list of Record.
  template <typename Record>
  Result<std::vector<Record>> getJSON(std::string_view path) const;
  // PUT of payload, encoded, to baseURL_ + path; the answer to a 200 is not read.
  template <typename Record>
  Result<> putJSON(std::string_view path, std::span<const Record> payload) const;
  // Adds "X-Service-Token" to headers unless the token is empty.
  void setAuthHeaders(std::vector<std::string>& headers) const;

  std::string baseURL_;
  std::string serviceToken_;
  std::chrono::milliseconds timeout_;
};

}  // namespace compute::cplclient
