// The command-line option parser.  The tool defines no options; the parser
// still recognises option syntax so that a help request, a mistyped option and
// malformed option syntax each get their answer, and so that "--" lets a
// positional argument begin with a dash.
//
// Rules, from the first argument after the program path:
//   - parsing stops at the first argument shorter than two characters or not
//     beginning with "-"; it and everything after are positional;
//   - "--" stops parsing and is dropped;
//   - otherwise the name is the text after one or two dashes, cut at the first
//     "=" that is not its first character; an empty name, or one beginning with
//     "-" or "=", is bad syntax;
//   - "h" and "help" ask for the usage text; any other name is undefined.
//
// Thread safety: ParseFlags is a pure function.

#ifndef FERROBAKE_FERROBAKE_FLAGS_H_
#define FERROBAKE_FERROBAKE_FLAGS_H_

#include <string>
#include <vector>

namespace ferrobake {

struct FlagParse {
  enum Outcome {
    kOk,        // positional holds the remaining arguments
    kHelp,      // a help request: print message, exit 0
    kBadUsage,  // bad syntax or undefined option: print message, exit 2
  };
  Outcome outcome = kOk;
  std::vector<std::string> positional;
  // Text for standard error when outcome is not kOk, ending with the usage
  // line "Usage of <program>:\n".
  std::string message;
};

// The usage text: "Usage of " + program + ":\n".
std::string UsageText(const std::string& program);

// Parses args (the arguments after the program path).  program is the program
// path exactly as invoked, used in the usage text.
FlagParse ParseFlags(const std::string& program, const std::vector<std::string>& args);

}  // namespace ferrobake

#endif  // FERROBAKE_FERROBAKE_FLAGS_H_
