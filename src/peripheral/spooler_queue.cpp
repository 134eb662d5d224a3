// The spooler's side of a status request, asked over IPP through the
// spooler's client library: one Get-Printer-Attributes request for the
// queue's state and its job count.
#include <cups/cups.h>
#include <cups/ipp.h>

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "peripheral/printer_status.hpp"
#include "support/environment.hpp"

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

// Gives up at the first timeout instead of waiting again.
int NoMoreWaiting(http_t*, void*) { return 0; }

}  // namespace

SpoolerReading ReadSpoolerQueue(const std::string& name) {
  // The library reads CUPS_SERVER and its kin from the environment, which
  // the main thread may be rewriting.
  std::shared_lock environment(support::EnvironmentMutex());
  std::unique_ptr<http_t, HttpClose> http(httpConnect2(
      cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectMillis, nullptr));
  if (!http) return {};
  httpSetTimeout(http.get(), kReplySeconds, NoMoreWaiting, nullptr);

  char uri[HTTP_MAX_URI];
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                       "/printers/%s", name.c_str()) != HTTP_URI_STATUS_OK) {
    return {State::kMissing};
  }
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  static const char* const kAttributes[] = {"printer-state", "queued-job-count"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                std::size(kAttributes), nullptr, kAttributes);
  // cupsDoRequest takes the request and frees it.
  std::unique_ptr<ipp_t, IppDelete> response(cupsDoRequest(http.get(), request, "/"));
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

}  // namespace peripheral
