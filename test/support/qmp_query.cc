/*
 * Holds one short QMP conversation per question: connect, run one command, close. QmpReturn turns
 * a failed step into a test failure plus null, which PciDeviceIDs passes on as an empty list.
 */
#include "support/qmp_query.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/error.h"
#include "qmp/client.h"

namespace compute::testsupport {

using nlohmann::json;
using namespace std::chrono_literals;

json QmpReturn(const std::string& socket, const std::string& command) {
  qmp::Client client = qmp::NewClient(socket, 10s);
  if (Result<> ok = client.Connect(); !ok) {
    ADD_FAILURE() << ok.error().message();
    return nullptr;
  }
  Result<std::string> reply = client.ExecuteCommand(command);
  // Closed before the reply is looked at, so the failure paths too leave the socket free for the
  // next client.
  client.Close();
  if (!reply) {
    ADD_FAILURE() << reply.error().message();
    return nullptr;
  }
  // With exceptions off, bad JSON yields a discarded value, which is_object rejects.
  json doc = json::parse(*reply, nullptr, false);
  if (!doc.is_object() || !doc.contains("return")) {
    ADD_FAILURE() << command << ": " << *reply;
    return nullptr;
  }
  return doc["return"];
}

std::vector<std::string> PciDeviceIDs(const std::string& socket) {
  std::vector<std::string> out;
  json buses = QmpReturn(socket, R"({"execute": "query-pci"})");
  if (!buses.is_array()) return out;
  for (const json& bus : buses) {
    for (const json& d : bus.value("devices", json::array())) {
      if (std::string id = d.value("qdev_id", ""); !id.empty()) out.push_back(id);
    }
  }
  return out;
}

}  // namespace compute::testsupport
