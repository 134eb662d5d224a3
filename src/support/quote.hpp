// Text from outside (a broker's reason, a device id from an event) put into
// an error or log line: quoted, with control characters escaped, so it can
// never break the line or pass for something else.
#pragma once

#include <string>
#include <string_view>

namespace support {

// The text in double quotes, with \" \\ \n \r \t and \xNN escapes.
std::string QuoteText(std::string_view text);

}  // namespace support
