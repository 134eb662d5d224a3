#include "escpos-text/render.hpp"

#include <gtest/gtest.h>

#include <string>

#include "peripheral/peripheral.hpp"
#include "testing/netns.hpp"
#include "testing/printer.hpp"

namespace {

using namespace std::chrono_literals;
using escpos::RenderText;

const std::string kCut = std::string(escpos::kCutLine) + "\n";

// Bytes spelt out, so that no byte of a command can be mistaken for text.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  // Appending byte by byte keeps zeros, which a C string literal would end at. Values have to be
  // in 0 to 255, since the cast keeps the low eight bits only.
  for (int value : values) bytes += static_cast<char>(value);
  return bytes;
}

const std::string kInit = Bytes({0x1B, 0x40});
// ESC d n. The count travels in one byte, so 255 is the most one command can feed.
std::string Feed(int lines) { return Bytes({0x1B, 0x64, lines}); }
// GS ! n holds width minus one in bits 4 to 6 and height minus one in bits 0 to 2. Size(0x21) is
// therefore three times as wide and twice as high, and Size(0x77) is eight times both.
std::string Size(int n) { return Bytes({0x1D, 0x21, n}); }

struct RenderCase {
  const char* name;
  std::string bytes;
  std::string text;
};

void ExpectRendered(const RenderCase& c) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(RenderText(c.bytes), c.text);
}

// The first line feed of ESC d ends a pending line and the others are blank lines: "a", Feed(3),
// "b" gives "a", two blank lines and "b". Feed(0) ends a pending line but adds none, so a second
// Feed(0) prints nothing. Text still pending at the end of the input gets a line end of its own.
TEST(EscposRenderTest, TextAndLineFeeds) {
  const RenderCase cases[] = {
      {"nothing", "", ""},
      {"lines", "Hello\nWorld\n", "Hello\nWorld\n"},
      {"blank lines are kept", "\n\na\n", "\n\na\n"},
      {"text never fed still shows", "Total 12.00", "Total 12.00\n"},
      {"ESC d n feeds n lines", "a" + Feed(3) + "b", "a\n\n\nb\n"},
      {"ESC d on an empty line", Feed(2), "\n\n"},
      {"ESC d 0 prints a pending line only", "a" + Feed(0) + Feed(0) + "b\n", "a\nb\n"},
      {"ESC d 255", Feed(255), std::string(255, '\n')},
      {"ESC @ is not shown", kInit + "a\n" + kInit, "a\n"},
      {"ESC @ drops a line not fed yet", "lost" + kInit + "kept\n", "kept\n"},
  };
  for (const auto& c : cases) ExpectRendered(c);
}

// A mark is written when text follows, not when the command arrives, so a size with no text leaves
// no trace. It is repeated on each enlarged line. Normal size needs no mark at the start of a
// line, but a return to it within a line is marked [x1]; the two spaces before "kr" are the mark's
// own and the one in the text.
TEST(EscposRenderTest, EnlargedTextIsMarked) {
  const RenderCase cases[] = {
      {"double", Size(0x11) + "Big\n", "[x2] Big\n"},
      {"wide", Size(0x10) + "Wide\n", "[x2 wide] Wide\n"},
      {"tall", Size(0x01) + "Tall\n", "[x2 tall] Tall\n"},
      {"both, unequal", Size(0x21) + "Sum\n", "[x3 wide x2 tall] Sum\n"},
      {"largest", Size(0x77) + "Max\n", "[x8] Max\n"},
      {"bits 3 and 7 do not count", Size(0x88) + "n\n", "n\n"},
      {"the size stays for later lines", Size(0x11) + "a\nb\n", "[x2] a\n[x2] b\n"},
      {"back to normal", Size(0x11) + "a\n" + Size(0x00) + "b\n", "[x2] a\nb\n"},
      {"changes within a line", "Sum " + Size(0x11) + "12" + Size(0x00) + " kr\n",
       "Sum [x2] 12[x1]  kr\n"},
      {"a size without text shows nothing", Size(0x11) + "\n", "\n"},
      {"ESC @ resets the size", Size(0x11) + kInit + "a\n", "a\n"},
  };
  for (const auto& c : cases) ExpectRendered(c);
}

// The forms 65, 66 and 104 carry one more byte, which has to be swallowed with the command.
// Otherwise the 0x0A after 66 would print a line feed and the 0x41 after 104 the letter A.
TEST(EscposRenderTest, CutsAreDrawn) {
  const RenderCase cases[] = {
      {"LF ESC i", "a" + Bytes({0x0A, 0x1B, 0x69}), "a\n" + kCut},
      {"ESC i prints a pending line first", "a" + Bytes({0x1B, 0x69}) + "b\n",
       "a\n" + kCut + "b\n"},
      {"GS V 0", Bytes({0x1D, 0x56, 0}), kCut},
      {"GS V 1", Bytes({0x1D, 0x56, 1}), kCut},
      {"GS V 48", Bytes({0x1D, 0x56, 48}), kCut},
      {"GS V 49", Bytes({0x1D, 0x56, 49}), kCut},
      {"GS V 65 n takes its n", Bytes({0x1D, 0x56, 65, 3}) + "x\n", kCut + "x\n"},
      {"GS V 66 n takes its n", Bytes({0x1D, 0x56, 66, 0x0A}), kCut},
      {"GS V 104 n takes its n", Bytes({0x1D, 0x56, 104, 0x41}), kCut},
  };
  for (const auto& c : cases) ExpectRendered(c);
}

// For an unknown command only the introducing byte is turned into hex; what follows is rendered by
// the ordinary rules, so no text is lost to a guessed parameter length. A known command that lacks
// its last byte is treated the same way: GS V 65 without its n shows as <1d>VA.
TEST(EscposRenderTest, OtherControlBytesAreShownInHex) {
  const RenderCase cases[] = {
      {"C0 controls", Bytes({0x00, 0x07}) + "bell\r\n", "<00><07>bell<0d>\n"},
      {"tab and DEL", Bytes({0x09, 0x7F}), "<09><7f>\n"},
      {"a terminal's escape", Bytes({0x1B}) + "[2J" + Bytes({0x1B}) + "]0;x" + Bytes({0x07}),
       "<1b>[2J<1b>]0;x<07>\n"},
      {"unknown ESC command: its parameter is rendered as it comes",
       Bytes({0x1B, 0x45, 0x01}) + "Bold\n", "<1b>E<01>Bold\n"},
      {"unknown GS command", Bytes({0x1D, 0x42, 0x01}), "<1d>B<01>\n"},
      {"GS V of no known form", Bytes({0x1D, 0x56, 0x02}), "<1d>V<02>\n"},
      {"ESC alone at the end", Bytes({0x1B}), "<1b>\n"},
      {"ESC d cut short", Bytes({0x1B, 0x64}), "<1b>d\n"},
      {"GS ! cut short", Bytes({0x1D, 0x21}), "<1d>!\n"},
      {"GS V cut short", Bytes({0x1D, 0x56}), "<1d>V\n"},
      {"GS V 65 cut short", Bytes({0x1D, 0x56, 65}), "<1d>VA\n"},
  };
  for (const auto& c : cases) ExpectRendered(c);
}

// A sequence that is not well formed is shown byte by byte, and reading goes on right after its
// first byte: in E2 28 A1 the 28 still comes out as "(". C2 9B is well formed but encodes a C1
// control, so it goes to hex too, while C2 A0, the first character after that range, passes.
// Literals are split before letters such as "d", which would otherwise be read as part of the hex
// escape.
TEST(EscposRenderTest, OnlyWellFormedUtf8PassesAsText) {
  const RenderCase cases[] = {
      {"two-byte letters",
       "Sm\xC3\xB8rrebr\xC3\xB8"
       "d\n",
       "Sm\xC3\xB8rrebr\xC3\xB8"
       "d\n"},
      {"three bytes", "\xE2\x82\xAC 25\n", "\xE2\x82\xAC 25\n"},
      {"four bytes", "\xF0\x9F\xA7\xBE\n", "\xF0\x9F\xA7\xBE\n"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF\n"},
      {"C1 control as UTF-8 (CSI)",
       "\xC2\x9B"
       "2J",
       "<c2><9b>2J\n"},
      {"first character after C1", "\xC2\xA0", "\xC2\xA0\n"},
      {"lone C1 byte",
       "\x9B"
       "2J",
       "<9b>2J\n"},
      {"code page byte",
       "\xE6"
       "x",
       "<e6>x\n"},
      {"overlong", "\xC0\xAF", "<c0><af>\n"},
      {"overlong three bytes", "\xE0\x80\xAF", "<e0><80><af>\n"},
      {"surrogate", "\xED\xA0\x80", "<ed><a0><80>\n"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "<f4><90><80><80>\n"},
      {"cut short", "a\xE2\x82", "a<e2><82>\n"},
      {"a bad continuation", "\xE2\x28\xA1", "<e2>(<a1>\n"},
  };
  for (const auto& c : cases) ExpectRendered(c);
}

// Whatever arrives, nothing but line ends, printable ASCII and whole UTF-8
// characters (never a C1 control) reaches the terminal.
bool SafeForATerminal(const std::string& text, const std::string& input) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n' || (byte >= 0x20 && byte < 0x7F)) continue;
    // What is left below 0x80 is DEL and the controls other than line feed.
    if (byte < 0x80) return false;
    // Inputs of two bytes at most: the only text of high bytes is the input
    // itself, when it is one two-byte character other than a C1 control.
    const auto first = static_cast<unsigned char>(input[0]);
    const auto second = input.size() == 2 ? static_cast<unsigned char>(input[1]) : 0;
    // Lead bytes start at C2 because C0 and C1 could only begin overlong forms, and DF is the last
    // lead byte of a two-byte character. After C2, second bytes 80 to 9F would encode the C1
    // controls U+0080 to U+009F.
    if (input.size() != 2 || first < 0xC2 || first > 0xDF || second < 0x80 || second > 0xBF ||
        (first == 0xC2 && second < 0xA0) || text != input + "\n") {
      return false;
    }
  }
  return true;
}

TEST(EscposRenderTest, NoInputOfOneOrTwoBytesReachesTheTerminalRaw) {
  int unsafe = 0;
  for (int a = 0; a < 256; ++a) {
    const std::string one = Bytes({a});
    if (!SafeForATerminal(RenderText(one), one)) ++unsafe;
    for (int b = 0; b < 256; ++b) {
      const std::string two = Bytes({a, b});
      if (!SafeForATerminal(RenderText(two), two)) {
        ADD_FAILURE() << "unsafe for " << a << " " << b << ": " << RenderText(two);
        // Gives up at the sixth bad input, so that a broken renderer does not print thousands of
        // failures.
        if (++unsafe > 5) return;
      }
    }
  }
  // One-byte inputs are only counted above, so for them this is the check that fails.
  EXPECT_EQ(unsafe, 0);
}

// The activation slip as printing.cpp sends it, one job.
const std::string kActivationSlip = kInit + Feed(5) + Size(0x10) + "Aktiveringskode" + Feed(1) +
                                    Size(0x30) + "K7QX2M9A" + Feed(1) + Feed(8) +
                                    Bytes({0x0A, 0x1B, 0x69});
// Feed(5) on an empty line gives the five blank lines. Each Feed(1) only ends the text before it,
// and Feed(8) with the LF after it makes the nine blank lines before the cut.
const std::string kActivationSlipText = std::string(5, '\n') +
                                        "[x2 wide] Aktiveringskode\n"
                                        "[x4 wide] K7QX2M9A\n" +
                                        std::string(9, '\n') + kCut;

TEST(EscposRenderTest, TheActivationSlipReadsAsOnPaper) {
  EXPECT_EQ(RenderText(kActivationSlip), kActivationSlipText);
}

// The agent's own slip, through a real spooler (the test's own): what the
// printer gets is what the renderer is built for.
TEST(EscposRenderTest, TheAgentsActivationSlipThroughTheSpooler) {
  KELBIX_REQUIRE_ROOT();
  auto own = testing_support::OwnSpooler::Start();
  ASSERT_TRUE(own) << own.error().message;
  auto printer = (*own)->AddPrinter();
  ASSERT_TRUE(printer) << printer.error().message;
  // The queue's name is "<vendor>-<product>" of the record.
  const std::string& name = (*printer)->name();
  const auto dash = name.rfind('-');
  peripheral::Peripheral record;
  record.SetDeviceLP(17, name.substr(0, dash), name.substr(dash + 1), "TM-T20");
  ASSERT_TRUE(record.PrintActivationCode("K7QX2M9A"));
  ASSERT_TRUE((*printer)->WaitUntilIdle(20s));
  ASSERT_EQ((*printer)->Jobs().size(), 1u);
  const std::string paper = (*printer)->Jobs().front();
  EXPECT_EQ(paper, kActivationSlip);
  EXPECT_EQ(RenderText(paper), kActivationSlipText);
}

}  // namespace
