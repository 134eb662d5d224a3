/*
 * Splits the input into arguments, parses them with a single boolean flag, v, and checks the
 * result by outcome: no diagnostics on success, the bare usage for help, and the usage after other
 * text for an error.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/input.hpp"
#include "fuzz/targets.hpp"
#include "support/flags.hpp"

namespace kelbix_fuzz {

// The arguments after the program path, separated by NUL bytes as in argv.
int FuzzFlags(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view text = AsText(data, size);
  // Empty arguments in the middle are kept but a final NUL adds none: "a", NUL, NUL, "b" gives
  // "a", "", "b", while "a", NUL gives just "a".
  while (!text.empty()) {
    const auto end = text.find('\0');
    args.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  support::BoolFlag flags[] = {{"v", "output log to stdout", false}};
  const support::FlagParse parse = support::ParseFlags("kelbix", args, flags);

  // Compared exactly, so a change to the flag's name or help text above must be made here too.
  const std::string usage = "Usage of kelbix:\n  -v\toutput log to stdout\n";
  switch (parse.outcome) {
    case support::FlagOutcome::kParsed:
      Require(parse.diagnostics.empty(), "a good command line has diagnostics");
      // The size test guards the subtraction, which would otherwise step before the start of args.
      Require(parse.rest.size() <= args.size() &&
                  std::equal(parse.rest.begin(), parse.rest.end(),
                             args.end() - static_cast<std::ptrdiff_t>(parse.rest.size())),
              "the arguments left are not the end of the command line");
      break;
    case support::FlagOutcome::kHelp:
      Require(parse.diagnostics == usage, "help prints more or less than the usage");
      break;
    case support::FlagOutcome::kError:
      Require(parse.diagnostics.size() > usage.size() && parse.diagnostics.ends_with("\n" + usage),
              "a bad command line gets no complaint line before the usage");
      break;
  }
  return 0;
}

}  // namespace kelbix_fuzz
