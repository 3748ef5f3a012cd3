/*
 * Decides from the first argument alone whether the command line is a help request, a usage error
 * or a list of positional arguments. Help and error texts both end with UsageText, and positional
 * is filled only when the outcome stays kOk.
 */
#include "ferrobake/flags.h"

namespace ferrobake {

std::string UsageText(const std::string& program) { return "Usage of " + program + ":\n"; }

FlagParse ParseFlags(const std::string& program, const std::vector<std::string>& args) {
  FlagParse parse;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Testing the size first makes arg[0] and arg[1] valid to read, and leaves "" and "-" as
    // positional.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // the terminator: dropped, the rest is positional
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      parse.outcome = FlagParse::kBadUsage;
      parse.message = "bad flag syntax: " + arg + "\n" + UsageText(program);
      return parse;
    }
    // A value after "=" is accepted syntax; with no options defined it is never used.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) name.resize(eq);
    if (name == "h" || name == "help") {
      parse.outcome = FlagParse::kHelp;
      parse.message = UsageText(program);
      return parse;
    }
    parse.outcome = FlagParse::kBadUsage;
    parse.message = "flag provided but not defined: -" + name + "\n" + UsageText(program);
    return parse;
  }
  // Each pass breaks or returns, so i is 1 after a dropped "--" and 0 otherwise.
  parse.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return parse;
}

}  // namespace ferrobake
