#include "kelbix/job_uuid.hpp"

#include <openssl/evp.h>

#include "support/hex.hpp"

namespace kelbix {

std::string NameBasedUuid(const UuidBytes& name_space, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  std::string input(name_space.begin(), name_space.end());
  input += name;
  // A print is far slower than a fetch of the algorithm; no need to keep it.
  if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr) != 1 ||
      size < 16) {
    return {};
  }
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);  // version 5
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = support::EncodeHex({reinterpret_cast<const char*>(digest), 16});
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string JobUuid(std::string_view scope, std::string_view key) {
  if (key.empty()) return {};
  std::string name(scope);
  name += '\n';
  name += key;
  const std::string uuid = NameBasedUuid(kPrintJobNamespace, name);
  return uuid.empty() ? std::string() : "urn:uuid:" + uuid;
}

}  // namespace kelbix
