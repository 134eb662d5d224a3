// JSON for the simulator's tests, read without exceptions: a reply that is
// not what the test expects fails the test instead of throwing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "cloud-sim/json_schema.hpp"

namespace cloudsim_test {

inline nlohmann::json Json(std::string_view text) {
  auto parsed = cloudsim::ParseJson(text);
  if (!parsed) {
    ADD_FAILURE() << "not JSON: " << text << ": " << parsed.error().message;
    return nullptr;
  }
  return *parsed;
}

// The text member `name` of an object; empty when there is none.
inline std::string TextAt(const nlohmann::json& object, const std::string& name) {
  auto member = object.find(name);
  const auto* text = member == object.end() ? nullptr : member->get_ptr<const std::string*>();
  return text == nullptr ? std::string() : *text;
}

// The integer member `name` of an object; -1 when there is none.
inline std::int64_t IntAt(const nlohmann::json& object, const std::string& name) {
  auto member = object.find(name);
  const auto* number = member == object.end() ? nullptr : member->get_ptr<const std::int64_t*>();
  return number == nullptr ? -1 : *number;
}

}  // namespace cloudsim_test
