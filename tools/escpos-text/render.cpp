#include "escpos-text/render.hpp"

#include <cstddef>

#include "support/hex.hpp"

namespace escpos {
namespace {

constexpr unsigned char kLf = 0x0A;
constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kGs = 0x1D;

struct Size {
  int width = 1;
  int height = 1;
  bool operator==(const Size&) const = default;
};

// GS ! n: bits 4-6 the width, bits 0-2 the height, each magnification less one.
Size SizeOf(unsigned char n) { return {((n >> 4) & 0x7) + 1, (n & 0x7) + 1}; }

std::string Marker(Size size) {
  const std::string width = "x" + std::to_string(size.width);
  const std::string height = "x" + std::to_string(size.height);
  if (size.width == size.height) return "[" + width + "] ";
  if (size.height == 1) return "[" + width + " wide] ";
  if (size.width == 1) return "[" + height + " tall] ";
  return "[" + width + " wide " + height + " tall] ";
}

std::string Hex(unsigned char byte) {
  std::string shown(1, '<');
  support::AppendHex(shown, byte);
  return shown + '>';
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the UTF-8 character that starts `text`, when it is well
// formed (shortest form, no surrogate, at most U+10FFFF) and not a C1
// control, which some terminals obey; otherwise 0.
std::size_t Utf8Length(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    if (lead == 0xC2) low = 0xA0;  // U+0080..U+009F are the C1 controls
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!IsContinuation(at(i))) return 0;
  }
  return length;
}

// The paper as it comes out: the line being printed and the size of the
// characters that are set.
class Paper {
 public:
  std::string Finish() {
    if (!line_.empty()) Feed();
    return std::move(out_);
  }

  void Text(std::string_view text) {
    if (size_ != line_size_) {
      line_ += Marker(size_);
      line_size_ = size_;
    }
    line_ += text;
  }

  void Shown(unsigned char byte) { line_ += Hex(byte); }

  void Feed() {
    out_ += line_;
    out_ += '\n';
    line_.clear();
    line_size_ = Size{};
  }

  void Feed(unsigned char lines) {
    if (lines == 0 && !line_.empty()) Feed();
    for (unsigned char i = 0; i < lines; ++i) Feed();
  }

  void Cut() {
    if (!line_.empty()) Feed();
    out_ += kCutLine;
    out_ += '\n';
  }

  void Initialize() {
    line_.clear();
    line_size_ = size_ = Size{};
  }

  void SetSize(Size size) { size_ = size; }

 private:
  std::string out_;
  std::string line_;
  Size size_;
  Size line_size_;  // of the text last put on the line; the line starts at x1
};

// GS V m, or GS V m n: how many bytes the cut takes, 0 when m is none of
// the cut's forms.
std::size_t CutLength(unsigned char m) {
  switch (m) {
    case 0:
    case 1:
    case 48:
    case 49:
      return 3;
    case 65:
    case 66:
    case 97:
    case 98:
    case 103:
    case 104:
      return 4;
    default:
      return 0;
  }
}

// Takes the command at the start of `rest` (which starts with ESC or GS)
// and returns how many bytes it used; 0 when it is unknown or cut short.
std::size_t Command(std::string_view rest, Paper& paper) {
  if (rest.size() < 2) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  if (byte(0) == kEsc) {
    switch (byte(1)) {
      case '@':
        paper.Initialize();
        return 2;
      case 'i':
        paper.Cut();
        return 2;
      case 'd':
        if (rest.size() < 3) return 0;
        paper.Feed(byte(2));
        return 3;
      default:
        return 0;
    }
  }
  if (byte(1) == '!') {
    if (rest.size() < 3) return 0;
    paper.SetSize(SizeOf(byte(2)));
    return 3;
  }
  if (byte(1) == 'V' && rest.size() >= 3) {
    const std::size_t length = CutLength(byte(2));
    if (length == 0 || rest.size() < length) return 0;
    paper.Cut();
    return length;
  }
  return 0;
}

}  // namespace

std::string RenderText(std::string_view receipt) {
  Paper paper;
  std::size_t i = 0;
  while (i < receipt.size()) {
    const auto byte = static_cast<unsigned char>(receipt[i]);
    const std::string_view rest = receipt.substr(i);
    if (byte == kLf) {
      paper.Feed();
      ++i;
    } else if (byte == kEsc || byte == kGs) {
      const std::size_t used = Command(rest, paper);
      if (used == 0) paper.Shown(byte);
      i += used == 0 ? 1 : used;
    } else if (byte >= 0x20 && byte < 0x7F) {
      paper.Text(rest.substr(0, 1));
      ++i;
    } else if (const std::size_t length = Utf8Length(rest); length != 0) {
      paper.Text(rest.substr(0, length));
      i += length;
    } else {
      paper.Shown(byte);
      ++i;
    }
  }
  return paper.Finish();
}

}  // namespace escpos
