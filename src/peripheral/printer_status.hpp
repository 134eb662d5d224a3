// What a receipt printer's status request answers: the printer's own port
// status (IEEE 1284, read through the kernel's USB printer driver) together
// with its spooler queue. Reading either never waits on a print: while the
// spooler's USB backend holds the printer, the port is not read at all and
// the answer is made of what the spooler tells.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace peripheral {

// The IEEE 1284 port status bits, as the kernel's printer driver hands them
// (linux/lp.h). "Error" is active low: the bit is set while there is none.
inline constexpr std::uint8_t kPortNoError = 0x08;
inline constexpr std::uint8_t kPortSelected = 0x10;
inline constexpr std::uint8_t kPortPaperEmpty = 0x20;

// What could be learnt from the printer itself.
struct PortReading {
  enum class Source {
    kPort,       // `status` holds the port status byte
    kHeld,       // the spooler's USB backend has the printer (or is handing it back)
    kUnplugged,  // no USB printer with these ids
    kUnknown,    // a printer is there but its port cannot be read
  };
  PortReading() = default;
  PortReading(Source source_, std::uint8_t status_ = 0, std::optional<bool> cover_open_ = {},
              std::optional<bool> paper_near_end_ = {})
      : source(source_),
        status(status_),
        cover_open(cover_open_),
        paper_near_end(paper_near_end_) {}

  Source source = Source::kUnknown;
  std::uint8_t status = 0;
  // Only when the printer answered ESC/POS real-time status requests
  // (DLE EOT 2 and 4).
  std::optional<bool> cover_open;
  std::optional<bool> paper_near_end;
};

// What the spooler tells of the printer's queue.
struct SpoolerReading {
  enum class State { kIdle, kProcessing, kStopped, kMissing, kUnreachable };
  SpoolerReading() = default;
  SpoolerReading(State state_, std::optional<int> jobs_ = {}) : state(state_), jobs(jobs_) {}

  State state = State::kUnreachable;
  std::optional<int> jobs;  // pending and printing; only when the queue was read
};

// The status reply: one line of JSON, e.g.
// {"state":"paper-out","online":false,"jobs":2,"spooler":"processing"}.
// state: ready, paper-out, offline, error, busy, unplugged or unknown;
// never ready unless the spooler has an idle queue for the printer: a
// stopped or missing queue, or a spooler that cannot be asked, is error.
// online: whether the printer itself can print (null while it cannot be read).
// jobs, spooler: null when the spooler could not be asked.
std::string describePrinterStatus(const PortReading& port, const SpoolerReading& spooler);

// Finds the USB printer with these ids (four hex digits each) under `sysfs`
// and reads its port status through the kernel's printer driver node under
// `dev`, without waiting for a printer that is busy. A printer whose device
// id names ESC/POS is also asked for its cover and paper sensors (waiting
// at most 300 ms for the answers).
// With several printers of the model, `unit` tells which: the printer-class
// interface at `unit_devpath` (a sysfs path, as its device event gave it;
// gone means unplugged), else the first one whose device reports
// `unit_serial`, else the first one in name order.
struct PrinterUnit {
  std::string_view devpath;
  std::string_view serial;
};
PortReading readPrinterPort(std::string_view vendor_id, std::string_view product_id,
                            const std::filesystem::path& sysfs = "/sys",
                            const std::filesystem::path& dev = "/dev", PrinterUnit unit = {});

// Asks the ESC/POS printer behind `fd` (the driver's node, non-blocking,
// open for reading and writing) for its cover and paper sensors: answers
// still waiting from an earlier request are dropped, DLE EOT 2 and 4 are
// sent, and the two one-byte answers are waited for at most 300 ms. Sets
// cover_open and paper_near_end from the answers that came with their fixed
// bits right; the others stay as they were.
void askRealTimeStatus(int fd, PortReading& reading);

// Asks the spooler (libcups, its own server settings) for the state and the
// job count of the queue `name`, with short timeouts.
SpoolerReading readSpoolerQueue(const std::string& name);

}  // namespace peripheral
