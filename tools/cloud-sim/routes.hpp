// The HTTP face of the simulated cloud: the box's three operations of the
// core API, and the back office that attaches boxes and shows the state.
#pragma once

#include <httplib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cloud-sim/api_description.hpp"
#include "cloud-sim/fault.hpp"
#include "cloud-sim/registry.hpp"
#include "support/error.hpp"

namespace cloudsim {

class Routes {
 public:
  // The references must outlive the server the routes are installed on;
  // `fault` is read afresh for every request of the box's operations.
  Routes(const ApiDescription& description, Registry& registry, const std::atomic<Fault>& fault,
         std::string connection_string);

  void Install(httplib::Server& server);

 private:
  void PostKelbixes(const httplib::Request& req, httplib::Response& res);
  void PostKelbixesToken(const httplib::Request& req, httplib::Response& res);
  void PostKelbixesPeripherals(const httplib::Request& req, httplib::Response& res);
  void Attach(const httplib::Request& req, httplib::Response& res);
  void ShowState(const httplib::Request& req, httplib::Response& res);
  void Unrouted(const httplib::Request& req, httplib::Response& res);
  // Counts the request of `operation`, then answers it as the fault set
  // says; whether it did, which leaves nothing for the operation itself.
  bool AnsweredByFault(Operation operation, httplib::Response& res);

  // The body as JSON, once its content type and its shape have been checked
  // against the operation's request schema; otherwise the message for the
  // client.
  support::Result<nlohmann::json> ReadBody(const httplib::Request& req,
                                           std::string_view operation_id) const;

  const ApiDescription& description_;
  Registry& registry_;
  const std::atomic<Fault>& fault_;
  const std::string connection_string_;
  const nlohmann::json attach_schema_;
};

}  // namespace cloudsim
