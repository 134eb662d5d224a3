/*
 * Converts between the program's strings and tables and the library's structs, which borrow their
 * bytes instead of copying them.
 */
#include "rabbitmq/amqp_values.hpp"

#include <variant>

namespace rabbitmq::detail {

amqp_bytes_t Bytes(const std::string& text) {
  // The library's struct has no const pointer, hence the cast; the view is meant for reading only.
  return {text.size(), const_cast<char*>(text.data())};
}

std::string Text(amqp_bytes_t bytes) {
  // An empty value may come with a null pointer, which is kept from the string constructor.
  if (bytes.len == 0) return {};
  return {static_cast<const char*>(bytes.bytes), bytes.len};
}

AmqpTable::AmqpTable(const Table& entries) {
  for (const auto& [key, value] : entries) {
    amqp_table_entry_t entry{};
    entry.key = Bytes(key);
    if (const auto* text = std::get_if<std::string>(&value)) {
      entry.value.kind = AMQP_FIELD_KIND_UTF8;
      entry.value.value.bytes = Bytes(*text);
    } else {
      entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
      // std::get throws if the value is neither a string nor a bool, so a new kind in Table needs
      // a branch here.
      entry.value.value.boolean = std::get<bool>(value) ? 1 : 0;
    }
    entries_.push_back(entry);
  }
}

}  // namespace rabbitmq::detail
