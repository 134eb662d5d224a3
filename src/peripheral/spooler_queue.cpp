// The spooler's side of a status request, asked over IPP through the
// spooler's client library: one Get-Printer-Attributes request for the
// queue's state and its job count. And the question whether a queue has a
// job of a given job-uuid: one Get-Jobs request.
#include <cups/cups.h>
#include <cups/ipp.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "peripheral/peripheral.hpp"
#include "peripheral/printer_status.hpp"
#include "support/uri.hpp"

namespace peripheral {
namespace {

using State = SpoolerReading::State;

// The spooler is local (a socket or loopback): a reply takes milliseconds.
// These bound a spooler that hangs, so that the queue's next print request
// does not wait long behind a status request.
constexpr int kConnectMillis = 1000;
constexpr double kReplySeconds = 2.0;

struct HttpClose {
  void operator()(http_t* http) const { httpClose(http); }
};
struct IppDelete {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};

using Http = std::unique_ptr<http_t, HttpClose>;
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

// Gives up at the first timeout instead of waiting again.
int NoMoreWaiting(http_t*, void*) { return 0; }

// A connection to the spooler of the environment's settings, bounded as
// above; none when it cannot be made. The library reads CUPS_SERVER and its
// kin from the process environment, which nothing writes once the agent
// has started.
Http ConnectToSpooler() {
  Http http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                         kConnectMillis, nullptr));
  if (http) httpSetTimeout(http.get(), kReplySeconds, NoMoreWaiting, nullptr);
  return http;
}

// A request about the queue `name`, asking for `attributes`; none for a
// name that makes no URI.
Ipp QueueRequest(ipp_op_t operation, const std::string& name,
                 std::span<const char* const> attributes) {
  char uri[HTTP_MAX_URI];
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                       "/printers/%s", name.c_str()) != HTTP_URI_STATUS_OK) {
    return nullptr;
  }
  Ipp request(ippNewRequest(operation));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(attributes.size()), nullptr, attributes.data());
  return request;
}

}  // namespace

SpoolerReading readSpoolerQueue(const std::string& name) {
  Http http = ConnectToSpooler();
  if (!http) return {};
  static const char* const kAttributes[] = {"printer-state", "queued-job-count"};
  Ipp request = QueueRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, name, kAttributes);
  if (!request) return {State::kMissing};
  // cupsDoRequest takes the request and frees it.
  Ipp response(cupsDoRequest(http.get(), request.release(), "/"));
  if (!response) {
    return {cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND ? State::kMissing : State::kUnreachable};
  }
  if (ippGetStatusCode(response.get()) == IPP_STATUS_ERROR_NOT_FOUND) return {State::kMissing};

  SpoolerReading reading{State::kUnreachable};
  if (ipp_attribute_t* state = ippFindAttribute(response.get(), "printer-state", IPP_TAG_ENUM)) {
    switch (ippGetInteger(state, 0)) {
      case IPP_PSTATE_IDLE:
        reading.state = State::kIdle;
        break;
      case IPP_PSTATE_PROCESSING:
        reading.state = State::kProcessing;
        break;
      case IPP_PSTATE_STOPPED:
        reading.state = State::kStopped;
        break;
      default:
        break;
    }
  }
  if (ipp_attribute_t* jobs =
          ippFindAttribute(response.get(), "queued-job-count", IPP_TAG_INTEGER)) {
    reading.jobs = ippGetInteger(jobs, 0);
  }
  return reading;
}

support::Result<bool> SpoolerHasJob(const std::string& queue, const std::string& uuid) {
  Http http = ConnectToSpooler();
  if (!http) return support::Fail("no connection to the spooler");
  static const char* const kAttributes[] = {"job-uuid", "number-of-documents"};
  Ipp request = QueueRequest(IPP_OP_GET_JOBS, queue, kAttributes);
  if (!request) return support::Fail("no spooler queue can be named " + queue);
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  Ipp response(cupsDoRequest(http.get(), request.release(), "/"));
  // A queue the spooler does not have has no job; printing to it fails
  // with its own error.
  const ipp_status_t status = response ? ippGetStatusCode(response.get()) : cupsLastError();
  if (status == IPP_STATUS_ERROR_NOT_FOUND) return false;
  if (!response) return support::Fail(std::string("Get-Jobs: ") + cupsLastErrorString());
  if (status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    return support::Fail(std::string("Get-Jobs: ") + ippErrorString(status));
  }
  // One job group after another; a job without its document (its
  // submitter ended before sending it) printed nothing.
  bool uuid_matches = false;
  int documents = 0;
  const auto found = [&] { return uuid_matches && documents > 0; };
  for (ipp_attribute_t* attribute = ippFirstAttribute(response.get()); attribute != nullptr;
       attribute = ippNextAttribute(response.get())) {
    if (ippGetGroupTag(attribute) != IPP_TAG_JOB || ippGetName(attribute) == nullptr) {
      if (found()) return true;
      uuid_matches = false;
      documents = 0;
      continue;
    }
    const std::string_view name = ippGetName(attribute);
    if (name == "job-uuid") {
      const char* value = ippGetString(attribute, 0, nullptr);
      uuid_matches = value != nullptr && uuid == value;
    } else if (name == "number-of-documents") {
      documents = ippGetInteger(attribute, 0);
    }
  }
  return found();
}

}  // namespace peripheral

namespace peripheral {

std::string Peripheral::SpoolerQueue() const {
  const std::string derived = PrintQueueName();
  if (!Unit.Known()) return derived;
  Http http = ConnectToSpooler();
  if (!http) return derived;
  Ipp request(ippNewRequest(IPP_OP_CUPS_GET_PRINTERS));
  static const char* const kAttributes[] = {"printer-name", "printer-info"};
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kAttributes)), nullptr, kAttributes);
  Ipp response(cupsDoRequest(http.get(), request.release(), "/"));
  if (!response) return derived;
  // The model's queues, "<vendor>-<product>" and "<vendor>-<product>-<suffix>",
  // with the unit each was made for.
  const std::string model = VendorId + "-" + ProductId;
  std::vector<std::string> names;
  std::vector<UnitOwner> owners;
  auto take = [&](std::string_view name, std::string_view info) {
    if (!name.starts_with(model)) return;
    const auto rest = name.substr(model.size());
    if (!rest.empty() && !(rest.starts_with('-') && IsNameSuffix(rest.substr(1)))) return;
    if (auto owner = ParseSpoolerTag(info)) {
      names.emplace_back(name);
      owners.push_back(std::move(*owner));
    }
  };
  std::string_view name, info;
  for (ipp_attribute_t* attribute = ippFirstAttribute(response.get()); attribute != nullptr;
       attribute = ippNextAttribute(response.get())) {
    const char* attribute_name = ippGetName(attribute);
    if (ippGetGroupTag(attribute) != IPP_TAG_PRINTER || attribute_name == nullptr) {
      take(name, info);
      name = info = {};
      continue;
    }
    const char* value = ippGetString(attribute, 0, nullptr);
    if (value == nullptr) continue;
    if (std::string_view(attribute_name) == "printer-name") name = value;
    if (std::string_view(attribute_name) == "printer-info") info = value;
  }
  take(name, info);
  if (auto match = MatchOwner(owners, Unit)) return names[*match];
  return derived;
}

}  // namespace peripheral

namespace peripheral {

std::optional<UnitOwner> SpoolerQueueOwner(const std::string& name) {
  Http http = ConnectToSpooler();
  if (!http) return std::nullopt;
  static const char* const kAttributes[] = {"printer-info", "device-uri"};
  Ipp request = QueueRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, name, kAttributes);
  if (!request) return std::nullopt;
  Ipp response(cupsDoRequest(http.get(), request.release(), "/"));
  if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_EVENTS_COMPLETE) {
    return std::nullopt;
  }
  auto text = [&](const char* attribute) -> std::string_view {
    ipp_attribute_t* found = ippFindAttribute(response.get(), attribute, IPP_TAG_ZERO);
    const char* value = found != nullptr ? ippGetString(found, 0, nullptr) : nullptr;
    return value != nullptr ? value : "";
  };
  if (auto owner = ParseSpoolerTag(text("printer-info"))) return owner;
  // A queue made before units were told apart points at its printer by the
  // spooler's own USB address, whose serial (percent-encoded) tells the unit.
  const std::string_view uri = text("device-uri");
  const auto query = uri.find('?');
  if (!uri.starts_with("usb://") || query == std::string_view::npos) return std::nullopt;
  for (std::string_view rest = uri.substr(query + 1); !rest.empty();) {
    const auto end = std::min(rest.find('&'), rest.size());
    const std::string_view parameter = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!parameter.starts_with("serial=")) continue;
    auto serial = support::PercentDecode(parameter.substr(7));
    if (serial && !serial->empty()) return UnitOwner{{}, std::move(*serial), {}};
  }
  return std::nullopt;
}

}  // namespace peripheral
