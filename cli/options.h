// The command line of every program, GNU-style: options anywhere before
// "--", and the other words, in their order, are DEVICE and then the
// program's operands ("vorn_get [OPTIONS] DEVICE PATH..."). "--" ends the
// options: every word after it is an operand, so a phone path that begins
// with '-' comes after "--". A lone "-" is an operand.
//
// Options every program takes:
//   -h, --help            the usage text on stdout, status 0
//   -V, --version         "<program> <version>" on stdout (the project's
//                         version, the same for every program), status 0
//   -q, --quiet           no progress display (cli_args.quiet)
//   -b RATE, --bit-rate RATE
//                         the line's bit rate (cli_args.bit_rate); a rate the
//                         serial line does not know: "ERR: Unknown bit rate
//                         RATE." on stderr, status 1
//   -m MODE, --mode MODE  how the phone is switched into OBEX mode
//                         (cli_args.mode, common/dialogue/modes.h): ericsson,
//                         cprot, motorola, siemens, none or auto; another
//                         name: "ERR: Unknown mode MODE (ericsson, cprot,
//                         motorola, siemens, none, auto)." on stderr, status 1
// and the program's own, from its table (cli_program.options): a letter, an
// optional long name, and whether a value follows ("-o FILE", "--output
// FILE" or "--output=FILE"). Letters without a value may be grouped ("-rq").
// An option with a long name only ("--json", "--phone-tz ZONE") has a key
// from 1 to CLI_LONG_ONLY_LAST in place of its letter, which cli_given and
// cli_value then take; no "-x" word reaches it:
//   constexpr char OPT_JSON = 1;
//   {OPT_JSON, "json", false}
//
// Wrong command lines, each a usage error: one "ERR: " line on stderr
// and "Try 'PROGRAM --help'." under it:
//   an unknown option     "ERR: Unknown option X.", status 1
//   a missing value       "ERR: Option X needs a value.", status 1
//   too few operands      "ERR: A DEVICE is needed." or the program's own
//                         `missing` line ("ERR: A FOLDER is needed ('/' for
//                         the top folder).")
//   too many operands     "ERR: Too many operands."
// A wrong operand count then has the program's wrong_count printer in place
// of the "Try" line (when it has one), status wrong_status.
//
// The usage texts share one form (cli_printHelp): the synopsis lines, what
// the program does, its options, the common ones, and the program's name
// with the project's version.
//
// Results:
//   cli_parse      CLI_RUN: *args is filled, the program goes on;
//                  CLI_EXIT: the program returns *status at once (help,
//                  version, a wrong command line; the text is printed).
//                  *args points into argv, nothing is allocated; the
//                  operands stand in order at the front of argv[1..]
//                  (the options taken out, as GNU getopt permutes them).
//   cli_given      whether the program's option `letter` was given
//   cli_value      the value of the last `letter` given; nullptr if none
//   cli_values     every value of `letter`, in the order given (an option
//                  that may be repeated: vorn_backup --folder A --folder B);
//                  false when more values were given than a command line
//                  keeps (CLI_VALUES_KEPT of all options together), the
//                  kept ones in *values all the same
//   cli_knownRate  true for the bit rates the serial line can be set to
//   cli_printVersion  writes the version line for `program` on stdout
#pragma once

#include <cstdint>
#include <vector>

inline constexpr int CLI_RUN = 0;
inline constexpr int CLI_EXIT = 1;

inline constexpr int CLI_STATUS_OK = 0;
inline constexpr int CLI_STATUS_USAGE = 1;  // unknown option, bad rate
inline constexpr int CLI_NO_LIMIT = -1;     // max_operands without a limit
inline constexpr char CLI_LONG_ONLY_LAST = 31;  // keys 1..31: long-only options

// One program option. The table ends with a row whose letter is 0.
struct cli_option {
  char letter;            // 'o' for "-o"; a key 1..CLI_LONG_ONLY_LAST for none
  const char* long_name;  // "output" for "--output"; nullptr for none
  bool takes_value;
};

struct cli_program {
  const char* name;           // "vorn_get", for the version line
  const cli_option* options;  // the program's own options; nullptr for none
  int min_operands;           // DEVICE counted
  int max_operands;           // DEVICE counted; CLI_NO_LIMIT for any number
  void (*usage)();            // prints the usage text on stdout
  // What is missing when DEVICE came without enough operands, as a sentence
  // ("A PATH is needed.").
  const char* missing;
  // Prints what a wrong operand count prints (argc as main got it); nullptr
  // for the "Try 'PROGRAM --help'." line.
  void (*wrong_count)(int argc);
  int wrong_status;  // the status for a wrong operand count
};

inline constexpr int CLI_LETTERS = 128;
inline constexpr int CLI_VALUES_KEPT = 64;  // values of all options, in order

struct cli_args {
  bool quiet = false;
  uint32_t bit_rate = 0;  // 0: the line stays as the system set it
  int mode = -1;          // OBEX_MODE_DEFAULT: the link's own
  const char* mode_name = nullptr;  // the -m name as given (a known one); nullptr: none
  const char* device = nullptr;
  char** operands = nullptr;  // the words after DEVICE
  int operand_count = 0;      // DEVICE not counted
  bool given[CLI_LETTERS] = {};
  const char* value[CLI_LETTERS] = {};
  // Every value given, with its option's letter, for options that repeat.
  char kept_letter[CLI_VALUES_KEPT] = {};
  const char* kept_value[CLI_VALUES_KEPT] = {};
  int kept_count = 0;
  bool values_lost = false;  // more than CLI_VALUES_KEPT
};

int cli_parse(const cli_program* program, int argc, char** argv, cli_args* args, int* status);
bool cli_given(const cli_args* args, char letter);
const char* cli_value(const cli_args* args, char letter);
bool cli_values(const cli_args* args, char letter, std::vector<const char*>* values);
bool cli_knownRate(uint32_t rate);
void cli_printVersion(const char* program);

// Paths on the phone, checked before the port is opened by the one rule
// (path_split, common/tools/path.h): PATH_OK with *rest pointing into
// `path` past its leading '/', else PATH_EMPTY_NAME or PATH_DOT_NAME.
int cli_checkPath(const char* path, const char** rest);
// The "ERR: " line for a path cli_checkPath refused (path_refusal), on
// stderr.
void cli_reportPath(int check, const char* path);
// The "ERR: Could not convert name X." line with the locale's character set.
void cli_reportUnconvertible(const char* name);
// A path of vorn_ls or vorn_get: first that it converts, then its form;
// true with *rest as cli_checkPath gives it, false after the "ERR: " line.
bool cli_acceptPath(const char* path, const char** rest);
// A program's usage text: "Usage: " and each synopsis line (nullptr ends
// them; at most CLI_SYNOPSIS_LINES), a blank line, `about` (lines ending in
// "\n"), "Options (anywhere before --):", the program's own option lines, those
// every program has (`quiet` says what -q does for it), a blank line and
// the version line.
inline constexpr int CLI_SYNOPSIS_LINES = 3;
struct cli_help {
  const char* synopsis[CLI_SYNOPSIS_LINES];
  const char* about;
  const char* options;  // the program's own option lines; "" for none
  const char* quiet;
};
void cli_printHelp(const char* program, const cli_help* help);
