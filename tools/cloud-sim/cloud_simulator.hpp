// A stand-in for the cloud core API on loopback. Boxes register, poll for
// their broker connection string and token, and register peripherals over
// HTTP as they would with the cloud; the back office (a test in the same
// process, or a developer with curl) attaches boxes and inspects what the
// cloud has seen.
//
// HTTP, all bodies JSON:
//   POST /kelbixes                       register a box
//   POST /kelbixes/{id}                  poll: 404 unknown box (empty body),
//                                        400 authorization_pending, 200 credentials
//   POST /kelbixes/{id}/peripherals      needs "Authorization: Bearer <token>":
//                                        401 without a usable one, 404 unknown box,
//                                        401 when not that box's token
//   POST /backoffice/attach              {"activationCode": "..."}
//   GET  /backoffice/state               boxes, peripherals and request counts
// A fault (SetFault) answers the box's three operations in place of the API;
// the back office is never affected.
// Bodies that do not fit the API description's request schema, or are not
// sent as application/json, get 400 {"error":"invalid_request","message":...}.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud-sim/fault.hpp"
#include "cloud-sim/state.hpp"
#include "support/error.hpp"

namespace cloudsim {

enum class RequestLog {
  kQuiet,
  kLogged,  // one record per answered request (method, path, status) through the process logger
};

class CloudSimulator {
 public:
  // `connection_string` is the broker URI that attached boxes receive.
  explicit CloudSimulator(std::string connection_string, RequestLog log = RequestLog::kQuiet);
  ~CloudSimulator();  // stops serving
  CloudSimulator(const CloudSimulator&) = delete;
  CloudSimulator& operator=(const CloudSimulator&) = delete;

  // Listens on 127.0.0.1:`port` (0 picks a free port) and serves on
  // background threads until Stop. Fails when already serving, when the port
  // cannot be bound, or when the built-in API description cannot be used.
  support::Status Start(int port = 0);
  // The port it listens on; 0 while stopped.
  int port() const;
  // "http://127.0.0.1:<port>", the base URL a box is configured with.
  std::string url() const;
  // Ends serving once the requests in flight are answered. What the cloud
  // knows, and the fault set, are kept: a later Start serves the same boxes
  // (on the same port when given it, as a cloud that comes back).
  void Stop();

  // From the next request on, the box's operations are answered as `fault`
  // says (kNone: as the API describes), whether serving now or later. Each
  // request is counted in State() all the same.
  void SetFault(Fault fault);
  // The cloud loses its records of the box: its polls and peripheral
  // registrations get the API's 404 with an empty body, the back office no
  // longer shows or attaches it, and its id and activation code are never
  // handed out again. Whether the cloud knew the box.
  bool Forget(KelbixId kelbix_id);

  // Back office: attaches the box with this activation code, making its
  // token. Attaching again changes nothing.
  support::Result<KelbixId> Attach(std::string_view activation_code);
  StateView State() const;
  // The token the box was given, for tests that check what the box stored;
  // no HTTP route shows it. Empty while the box is unknown or not attached.
  std::optional<std::string> TokenOf(KelbixId kelbix_id) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cloudsim
