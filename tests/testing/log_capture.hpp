// Keeps the process logger's records while a test runs, and puts standard
// error back when it ends.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/logger.hpp"

namespace testing_support {

class LogCapture {
 public:
  LogCapture() {
    auto sink = std::make_unique<Sink>();
    sink_ = sink.get();
    support::log::SetSink(std::move(sink));
  }
  ~LogCapture() { support::log::SetSink(support::log::StderrSink()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string records() const { return sink_->records(); }
  // How often `text` occurs in the records.
  int Count(std::string_view text) const {
    const std::string all = records();
    int count = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }

 private:
  class Sink : public support::log::Sink {
   public:
    void Write(std::string_view record) override {
      std::lock_guard lock(mutex_);
      records_ += record;
    }
    std::string records() {
      std::lock_guard lock(mutex_);
      return records_;
    }

   private:
    std::mutex mutex_;
    std::string records_;
  };

  Sink* sink_ = nullptr;
};

}  // namespace testing_support
