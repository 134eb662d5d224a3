// Fuzz targets of the agent's parsers: each is a plain function from one
// input to 0, linked both by a libFuzzer program of its own (scripts/fuzz)
// and by the regression test, which runs it over every saved input. A broken
// invariant aborts the process, which libFuzzer records as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelbix_fuzz {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);

// .env and kelbix.conf content; every value read is written back with
// FormatLine and must read back the same.
int FuzzEnvFile(const std::uint8_t* data, std::size_t size);
// WriteConfig's whole file: what it writes reads back unchanged, or it is
// refused and the file stays as it was.
int FuzzConfigWrite(const std::uint8_t* data, std::size_t size);
// The URI splitter both of the next two stand on.
int FuzzUri(const std::uint8_t* data, std::size_t size);
// Broker connection strings.
int FuzzAmqpUri(const std::uint8_t* data, std::size_t size);
// The core API base URL and the references resolved against it.
int FuzzApiUrl(const std::uint8_t* data, std::size_t size);
// Reply bodies of the three cloud operations.
int FuzzApiRecords(const std::uint8_t* data, std::size_t size);
// Netlink uevent messages in both forms.
int FuzzUevent(const std::uint8_t* data, std::size_t size);
// The event filter: its rules, its patterns, and events against them.
int FuzzEventFilter(const std::uint8_t* data, std::size_t size);
// The command line.
int FuzzFlags(const std::uint8_t* data, std::size_t size);
// kelbix.conf's peripheral list entries: read, and written by this agent.
int FuzzPeripheralList(const std::uint8_t* data, std::size_t size);

struct Target {
  std::string_view name;  // folder under fuzz/corpus and fuzz/regressions
  Entry entry;
};

std::span<const Target> Targets();

// The entry of the target called `name`; aborts when there is none.
Entry EntryOf(std::string_view name);

}  // namespace kelbix_fuzz
