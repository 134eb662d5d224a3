/*
 * Turns uevent messages into Events and formats Events as messages again. ParseUevent chooses the
 * form by the eight prefix bytes, the NUL among them. The udev form takes action and path from its
 * properties, the kernel form from the text before its first NUL; both share ParseProperties and
 * CheckAction, as both formatters share PropertyBlock. Nothing is kept between calls.
 */
#include "udev/uevent.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "support/quote.hpp"
#include "support/text.hpp"

namespace udev {
namespace {

// The header udev puts before its property block. Its fields are in the
// sender's byte order, except the magic, which is big-endian so that socket
// filters can test it.
constexpr std::string_view kUdevPrefix{"libudev\0", 8};
constexpr std::uint32_t kUdevMagic = 0xfeedcafe;
// Copied byte for byte from and to messages, so the order and width of the fields are the wire
// format and must stay.
struct UdevHeader {
  char prefix[8];
  std::uint32_t magic;
  std::uint32_t header_size;
  std::uint32_t properties_off;
  std::uint32_t properties_len;
  std::uint32_t filter_subsystem_hash;
  std::uint32_t filter_devtype_hash;
  std::uint32_t filter_tag_bloom_hi;
  std::uint32_t filter_tag_bloom_lo;
};
// The 8 prefix bytes and eight fields of 4 bytes make 40; padding or a changed field would break
// the sum.
static_assert(sizeof(UdevHeader) == 40);

constexpr std::array<std::string_view, 8> kActions{"add",    "remove",  "change", "move",
                                                   "online", "offline", "bind",   "unbind"};

support::Status CheckAction(std::string_view action) {
  for (auto known : kActions) {
    // Case is ignored in the comparison only; the event keeps the action as it was sent.
    if (support::EqualsIgnoringCase(action, known)) return {};
  }
  return support::Fail("unknown action " + support::QuoteText(action));
}

// KEY=VALUE strings, each ended by a NUL (the last one may lack it); empty
// strings between them are skipped.
support::Status ParseProperties(std::string_view block, Event& event) {
  while (!block.empty()) {
    const auto end = block.find('\0');
    const auto entry = block.substr(0, end);
    // "A=1", NUL, NUL, "B=2" gives the entries "A=1", "" and "B=2". The last has no NUL, so the
    // block becomes empty and the loop ends.
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 1);
    if (entry.empty()) continue;
    const auto equals = entry.find('=');
    // "=x" is refused, while "K=" has an empty value and "K=a=b" the value "a=b", as the first "="
    // divides.
    if (equals == std::string_view::npos || equals == 0) {
      return support::Fail("malformed property " + support::QuoteText(entry));
    }
    // When a name comes twice, the later value wins.
    event.properties.insert_or_assign(std::string(entry.substr(0, equals)),
                                      std::string(entry.substr(equals + 1)));
  }
  return {};
}

support::Result<Event> ParseUdevForm(std::string_view message) {
  UdevHeader header{};
  if (message.size() < sizeof header) return support::Fail("udev message shorter than its header");
  // The message may start at any address, so the header is copied out rather than read in place.
  std::memcpy(&header, message.data(), sizeof header);
  if (ntohl(header.magic) != kUdevMagic) return support::Fail("udev message of unknown format");
  // The offset is checked against the size first, so the subtraction cannot wrap, and no sum of
  // two 32-bit fields is formed that could. With 100 bytes and offset 40, a length up to 60
  // passes.
  if (header.properties_off < sizeof header || header.properties_off > message.size() ||
      header.properties_len > message.size() - header.properties_off) {
    return support::Fail("udev message with properties outside the message");
  }
  Event event;
  if (auto parsed =
          ParseProperties(message.substr(header.properties_off, header.properties_len), event);
      !parsed) {
    return std::unexpected(parsed.error());
  }
  // A missing ACTION reads as empty text, which CheckAction refuses below.
  event.action = event.Property("ACTION");
  event.devpath = event.Property("DEVPATH");
  if (event.devpath.empty()) return support::Fail("udev message without DEVPATH");
  if (auto known = CheckAction(event.action); !known) return std::unexpected(known.error());
  return event;
}

support::Result<Event> ParseKernelForm(std::string_view message) {
  const auto end = message.find('\0');
  const auto summary = message.substr(0, end);
  const auto at = summary.find('@');
  // In "add@/devices/x" the "@" is at 3 and the path starts at 4. The tests run in this order so
  // that nothing is read after an "@" at the very end.
  if (at == std::string_view::npos || at + 1 == summary.size() || summary[at + 1] != '/') {
    return support::Fail("message is neither udev's nor the kernel's form");
  }
  Event event;
  event.action = std::string(summary.substr(0, at));
  event.devpath = std::string(summary.substr(at + 1));
  if (auto known = CheckAction(event.action); !known) return std::unexpected(known.error());
  // Without a NUL the message is the summary alone, which is a valid event with no properties.
  if (end != std::string_view::npos) {
    if (auto parsed = ParseProperties(message.substr(end + 1), event); !parsed) {
      return std::unexpected(parsed.error());
    }
  }
  return event;
}

// The map yields the names in sorted order, and the last string gets its NUL as well.
std::string PropertyBlock(const Event& event) {
  std::string block;
  for (const auto& [name, value] : event.properties) {
    block += name;
    block += '=';
    block += value;
    block += '\0';
  }
  return block;
}

}  // namespace

// A property that is missing and one that is empty look the same here; search `properties` to tell
// them apart.
std::string Event::Property(std::string_view name) const {
  const auto found = properties.find(name);
  return found == properties.end() ? std::string() : found->second;
}

support::Result<Event> ParseUevent(std::string_view message) {
  if (message.starts_with(kUdevPrefix)) return ParseUdevForm(message);
  return ParseKernelForm(message);
}

std::string FormatUdevMessage(const Event& event) {
  Event full = event;
  // ParseUdevForm reads action and path from the properties alone, so both are put there,
  // replacing entries of the same name. The caller's event stays as it was, since `full` is a
  // copy.
  full.properties.insert_or_assign("ACTION", event.action);
  full.properties.insert_or_assign("DEVPATH", event.devpath);
  const std::string block = PropertyBlock(full);
  // The hash and bloom fields stay zero; ParseUdevForm does not look at them.
  UdevHeader header{};
  std::memcpy(header.prefix, kUdevPrefix.data(), kUdevPrefix.size());
  header.magic = htonl(kUdevMagic);
  header.header_size = sizeof header;
  header.properties_off = sizeof header;
  header.properties_len = static_cast<std::uint32_t>(block.size());
  // The size is given because the header contains NUL bytes, at which a plain C string would end.
  std::string message(reinterpret_cast<const char*>(&header), sizeof header);
  return message + block;
}

std::string FormatKernelMessage(const Event& event) {
  std::string message = event.action + "@" + event.devpath;
  // Ends the summary, so that ParseKernelForm finds where the properties begin.
  message += '\0';
  return message + PropertyBlock(event);
}

}  // namespace udev
