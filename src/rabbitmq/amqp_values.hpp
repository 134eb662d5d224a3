// The library's views of strings and tables, and back.
#pragma once

#include <amqp.h>

#include <string>
#include <vector>

#include "rabbitmq/values.hpp"

namespace rabbitmq::detail {

// Points into `text`, which must outlive the view.
amqp_bytes_t Bytes(const std::string& text);
std::string Text(amqp_bytes_t bytes);

// Owns the entries an amqp_table_t points into; `entries` must outlive it.
class AmqpTable {
 public:
  explicit AmqpTable(const Table& entries);
  amqp_table_t get() {
    return {static_cast<int>(entries_.size()), entries_.empty() ? nullptr : entries_.data()};
  }

 private:
  std::vector<amqp_table_entry_t> entries_;
};

}  // namespace rabbitmq::detail
