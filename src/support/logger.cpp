#include "support/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "support/hex.hpp"
#include "support/io.hpp"
#include "support/syslog_client.hpp"

namespace support::log {
namespace {

class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  // A record normally leaves in one write, which keeps it whole for readers of
  // the stream; a failing destination has nowhere left to report to.
  void Write(std::string_view record) override { (void)WriteAll(fd_, record, "log"); }

 private:
  int fd_;
};

class SyslogClientSink final : public Sink {
 public:
  explicit SyslogClientSink(SyslogClient client) : client_(std::move(client)) {}
  void Write(std::string_view record) override { client_.Send(record); }

 private:
  SyslogClient client_;
};

struct Logger {
  std::mutex mutex;
  std::unique_ptr<Sink> sink = StderrSink();
};

// Never destroyed: threads may still log while the process exits, and a fatal
// record ends the process without running destructors anyway.
Logger& TheLogger() {
  static Logger& logger = *new Logger();
  return logger;
}

std::string Header() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char header[64];
  size_t length = std::strftime(header, sizeof header, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(header, length);
}

void AppendPlaceholder(std::string& out, char verb, const std::vector<Operand>& operands,
                       size_t& next) {
  if (next < operands.size()) {
    out += operands[next++].text;
  } else {
    // A visible marker makes a format/operand mismatch easy to spot in the log.
    out += "%!";
    out += verb;
    out += "(MISSING)";
  }
}

void WriteRecord(std::string_view record) {
  const std::string escaped = EscapeRecord(record);
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mutex);
  logger.sink->Write(escaped);
}

}  // namespace

std::string JoinLine(const std::vector<Operand>& operands) {
  std::string out;
  for (size_t i = 0; i < operands.size(); ++i) {
    if (i > 0) out += ' ';
    out += operands[i].text;
  }
  return out;
}

std::string JoinPlain(const std::vector<Operand>& operands) {
  std::string out;
  for (size_t i = 0; i < operands.size(); ++i) {
    if (i > 0 && !operands[i - 1].is_text && !operands[i].is_text) out += ' ';
    out += operands[i].text;
  }
  return out;
}

std::string FormatText(std::string_view format, const std::vector<Operand>& operands) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    char verb = format[++i];
    if (verb == 's' || verb == 'd') {
      AppendPlaceholder(out, verb, operands, next);
    } else if (verb == '%') {
      out += '%';
    } else {
      out += '%';
      out += verb;
    }
  }
  return out;
}

std::string EscapeRecord(std::string_view record) {
  const bool final_newline = record.ends_with('\n');
  if (final_newline) record.remove_suffix(1);
  std::string out;
  out.reserve(record.size() + 1);
  for (char c : record) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      AppendHex(out, byte);
    } else {
      out += c;
    }
  }
  if (final_newline) out += '\n';
  return out;
}

std::string MakeRecord(std::string_view text) {
  std::string record = Header();
  record += text;
  if (!text.ends_with('\n')) record += '\n';
  return record;
}

void SetSink(std::unique_ptr<Sink> sink) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mutex);
  logger.sink = std::move(sink);
}

std::unique_ptr<Sink> StderrSink() { return std::make_unique<FdSink>(STDERR_FILENO); }
std::unique_ptr<Sink> StdoutSink() { return std::make_unique<FdSink>(STDOUT_FILENO); }
std::unique_ptr<Sink> SyslogSink(SyslogClient client) {
  return std::make_unique<SyslogClientSink>(std::move(client));
}

void Emit(std::string_view text) { WriteRecord(MakeRecord(text)); }

void EmitFatal(std::string_view text) {
  const std::string record = EscapeRecord(MakeRecord(text));
  Logger& logger = TheLogger();
  // Holding the lock to the end keeps other threads' records from following
  // the fatal one; _Exit skips destructors that running threads might still need.
  std::lock_guard lock(logger.mutex);
  logger.sink->Write(record);
  std::_Exit(1);
}

}  // namespace support::log
