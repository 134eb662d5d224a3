// Receipt printer bytes as text a person can read in a terminal: what the
// agent sends a printer (the activation slip, the cloud's receipts) shown as
// it would come out on paper, without ever passing a control byte on raw.
#pragma once

#include <string>
#include <string_view>

namespace escpos {

// The cut line that stands for ESC i and GS V.
inline constexpr std::string_view kCutLine = "-------- cut --------";

// Renders a whole byte stream, one output line per printed line, each ending
// in "\n":
//  - printable ASCII and well-formed UTF-8 pass as they are;
//  - LF and ESC d n feed lines (ESC d 0 only prints a pending line);
//  - GS ! n sets the character size: text printed enlarged is preceded by a
//    marker such as "[x2 wide] ", "[x2 tall] " or "[x3] ", and a change
//    back within a line by "[x1] ";
//  - ESC @ resets the size and, as on the printer, drops a line not yet fed;
//  - ESC i and GS V (its function A, B, C and D forms) cut: a pending line
//    is printed, then kCutLine;
//  - any other byte, and a command cut short by the end of the stream, is
//    shown as "<1b>"-style lowercase hex; the bytes after an unknown command
//    are rendered as they come.
// Text never fed is still shown, as a last line.
std::string RenderText(std::string_view receipt);

}  // namespace escpos
