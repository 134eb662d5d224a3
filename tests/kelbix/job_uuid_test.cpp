#include "kelbix/job_uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kelbix/journal.hpp"

namespace kelbix {
namespace {

// The published example of a name-based UUID of version 5 (RFC 9562,
// appendix A.4): the DNS namespace and "www.example.com".
TEST(JobUuidTest, NameBasedUuidGivesThePublishedExample) {
  constexpr UuidBytes kDns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                              0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  EXPECT_EQ(NameBasedUuid(kDns, "www.example.com"), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
}

// A copy of a request names the job of the first; nothing else does: not
// another request of the queue, not the same request on another queue, not
// a shift of bytes between queue and key.
TEST(JobUuidTest, OneRequestOneUuid) {
  const std::string receipt = JournalKey("m-1", std::nullopt, "reply", "receipt 1");
  EXPECT_EQ(JobUuid("17-04b8-0e15", receipt), JobUuid("17-04b8-0e15", receipt));
  const std::string uuids[] = {
      JobUuid("17-04b8-0e15", receipt),
      JobUuid("17-04b8-0e15", JournalKey("m-2", std::nullopt, "reply", "receipt 1")),
      JobUuid("17-04b8-0e15", JournalKey("m-1", std::nullopt, "reply", "receipt 2")),
      JobUuid("18-04b8-0e15", receipt),
      JobUuid("17-04b8-0e1", "5\n" + receipt),
  };
  EXPECT_EQ(std::set<std::string>(std::begin(uuids), std::end(uuids)).size(), std::size(uuids));
  for (const auto& uuid : uuids) {
    ASSERT_EQ(uuid.size(), 9u + 36u) << uuid;
    EXPECT_EQ(uuid.substr(0, 9), "urn:uuid:") << uuid;
    EXPECT_EQ(uuid[9 + 14], '5') << uuid << ": version 5";
    EXPECT_NE(std::string("89ab").find(uuid[9 + 19]), std::string::npos) << uuid << ": variant";
  }
  // The derivation is kept for good: a redelivery after an upgrade must
  // find the job the older agent submitted.
  // (The value is Python's uuid.uuid5 of the namespace and the name.)
  EXPECT_EQ(JobUuid("17-04b8-0e15", "m-1"), "urn:uuid:f841daea-df54-5167-a89c-c44f08afe812");
  EXPECT_EQ(JobUuid("17-04b8-0e15", ""), "") << "a request without an id has no uuid";
}

}  // namespace
}  // namespace kelbix
