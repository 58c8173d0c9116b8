/*
 * Turns a command line into cli_args and holds the messages, path checks and help text the
 * programs share. cli_parse walks argv once, sending option words to take_long or take_short. Both
 * look the option up in the common table and then the program's own, settle its value and pass it
 * to take, which stores it or ends the run. CLI_EXIT travels back up with *status already set, and
 * CLI_RUN means carry on. Stored values are pointers into argv, so argv must outlive the cli_args.
 */
#include "cli/options.h"

#include "common/os/os.h"
#include "common/dialogue/modes.h"
#include "common/text/codepage.h"
#include "common/tools/path.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef VORN_VERSION
#error "VORN_VERSION comes from the project's version in CMake"
#endif

namespace {

constexpr char OPT_HELP = 'h';
constexpr char OPT_VERSION = 'V';
constexpr char OPT_QUIET = 'q';
constexpr char OPT_RATE = 'b';
constexpr char OPT_MODE = 'm';
// The C locale's code set: a locale that holds no name beyond ASCII.
constexpr uint32_t ASCII_CODEPAGE = 367;

// The entry with letter 0 ends the table, as find_in expects of a program's own table too. The
// last field says whether the option takes a value.
const cli_option COMMON_OPTIONS[] = {{OPT_HELP, "help", false},
                                     {OPT_VERSION, "version", false},
                                     {OPT_QUIET, "quiet", false},
                                     {OPT_RATE, "bit-rate", true},
                                     {OPT_MODE, "mode", true},
                                     {0, nullptr, false}};

// With long_name null the search goes by letter, otherwise by long name alone. A null table counts
// as empty. The length must match exactly, so "--mode=auto" (length 4) finds "mode", while "--mod"
// finds nothing: abbreviations are not accepted.
const cli_option* find_in(const cli_option* table, char letter, const char* long_name,
                          size_t long_len) {
  for (; table != nullptr && table->letter != 0; ++table) {
    // Letters from 1 to CLI_LONG_ONLY_LAST only serve as the option's index in cli_args; they must
    // not be reachable as a short option.
    bool long_only = table->letter > 0 && table->letter <= CLI_LONG_ONLY_LAST;
    if (long_name == nullptr && table->letter == letter && !long_only) return table;
    if (long_name != nullptr && table->long_name != nullptr &&
        std::strlen(table->long_name) == long_len &&
        std::strncmp(table->long_name, long_name, long_len) == 0) {
      return table;
    }
  }
  return nullptr;
}

const cli_option* find_option(const cli_program* program, char letter, const char* long_name,
                              size_t long_len) {
  // The common options come first, so a program's entry with the same letter or long name would
  // never be reached.
  const cli_option* o = find_in(COMMON_OPTIONS, letter, long_name, long_len);
  return o != nullptr ? o : find_in(program->options, letter, long_name, long_len);
}

// A usage error: its line, then where the whole usage is, on stderr.
void point_to_help(const cli_program* program) {
  std::fprintf(stderr, "Try '%s --help'.\n", program->name);
}

// `format` must hold exactly one %s, filled from `what`. The result is CLI_EXIT every time, so a
// caller can return it directly.
int wrong_line(const cli_program* program, const char* format, const char* what, int* status) {
  std::fprintf(stderr, format, what);
  point_to_help(program);
  *status = CLI_STATUS_USAGE;
  return CLI_EXIT;
}

// An unknown rate, and the ones a line can be set to.
void report_rate(const char* value) {
  std::fprintf(stderr, "ERR: Unknown bit rate %s. A line can be set to", value);
  // A rate of 0 marks the end of the list os_bitRateAt walks through.
  for (size_t k = 0; os_bitRateAt(k) != 0; ++k)
    std::fprintf(stderr, "%s %u", k == 0 ? "" : ",", static_cast<unsigned>(os_bitRateAt(k)));
  std::fprintf(stderr, ".\n");
}

// Takes one option with its value; CLI_EXIT (and *status) when the run
// ends here.
int take(const cli_program* program, const cli_option* o, const char* value, cli_args* args,
         int* status) {
  switch (o->letter) {
    // Help and version act where they stand: words after them are not looked at, and the operand
    // count is not checked, so "--help" works without a DEVICE.
    case OPT_HELP:
      program->usage();
      *status = CLI_STATUS_OK;
      return CLI_EXIT;
    case OPT_VERSION:
      cli_printVersion(program->name);
      *status = CLI_STATUS_OK;
      return CLI_EXIT;
    case OPT_QUIET: args->quiet = true; return CLI_RUN;
    case OPT_RATE: {
      char* end = nullptr;
      unsigned long rate = std::strtoul(value, &end, 10);
      // An empty value needs its own test, since strtoul gives 0 for it with `end` at the
      // terminator; "9600x" fails because `end` stops at the x. The range test must come before
      // the cast: with a 64-bit long, 4294976896 would otherwise wrap to 9600.
      if (*value == '\0' || *end != '\0' || rate > UINT32_MAX ||
          !cli_knownRate(static_cast<uint32_t>(rate))) {
        report_rate(value);
        *status = CLI_STATUS_USAGE;
        return CLI_EXIT;
      }
      args->bit_rate = static_cast<uint32_t>(rate);
      return CLI_RUN;
    }
    case OPT_MODE:
      args->mode = vorn_modeOf(value);
      if (args->mode == OBEX_MODE_UNKNOWN) {
        std::fprintf(stderr, "ERR: Unknown mode %s (", value);
        for (int m = 0; m < OBEX_MODE_COUNT; ++m)
          std::fprintf(stderr, "%s%s", m == 0 ? "" : ", ", vorn_modeName(m));
        std::fprintf(stderr, ").\n");
        *status = CLI_STATUS_USAGE;
        return CLI_EXIT;
      }
      args->mode_name = value;
      return CLI_RUN;
    default:
      // A program's own option is recorded by letter. When it is repeated, `value` holds the last
      // one, while the kept list holds them all in command-line order. That list is shared by all
      // letters; once it is full, further values are left out of it and values_lost is set.
      args->given[static_cast<unsigned char>(o->letter)] = true;
      args->value[static_cast<unsigned char>(o->letter)] = value;
      if (value != nullptr && args->kept_count == CLI_VALUES_KEPT) {
        args->values_lost = true;
      } else if (value != nullptr) {
        args->kept_letter[args->kept_count] = o->letter;
        args->kept_value[args->kept_count++] = value;
      }
      return CLI_RUN;
  }
}

// "--name" or "--name=value"; *i moves past a value in the next word.
int take_long(const cli_program* program, int argc, char** argv, int* i, cli_args* args,
              int* status) {
  const char* name = argv[*i] + 2;
  const char* equals = std::strchr(name, '=');
  // The name ends at the first '=', so a value may itself contain '='.
  size_t len = equals != nullptr ? static_cast<size_t>(equals - name) : std::strlen(name);
  const cli_option* o = find_option(program, 0, name, len);
  if (o == nullptr || (equals != nullptr && !o->takes_value)) {
    return wrong_line(program, "ERR: Unknown option %s.\n", argv[*i], status);
  }
  const char* value = nullptr;
  if (o->takes_value) {
    if (equals != nullptr) {
      value = equals + 1;
    } else if (*i + 1 < argc) {
      // The next word is taken whatever it looks like, even "--" or one starting with '-'.
      // Advancing *i keeps cli_parse from reading it again.
      value = argv[++*i];
    } else {
      return wrong_line(program, "ERR: Option %s needs a value.\n", argv[*i], status);
    }
  }
  return take(program, o, value, args, status);
}

// "-x", "-xyz" (letters without values), "-oFILE" or "-o FILE".
int take_short(const cli_program* program, int argc, char** argv, int* i, cli_args* args,
               int* status) {
  const char* word = argv[*i];
  // For "-qb9600" the first pass takes q, the second finds b and takes the rest, "9600", as its
  // value.
  for (size_t k = 1; word[k] != '\0'; ++k) {
    const cli_option* o = find_option(program, word[k], nullptr, 0);
    if (o == nullptr) {
      char unknown[3] = {'-', word[k], '\0'};
      return wrong_line(program, "ERR: Unknown option %s.\n", unknown, status);
    }
    const char* value = nullptr;
    if (o->takes_value) {
      if (word[k + 1] != '\0') {
        value = word + k + 1;
      } else if (*i + 1 < argc) {
        value = argv[++*i];
      } else {
        char needs[3] = {'-', word[k], '\0'};
        return wrong_line(program, "ERR: Option %s needs a value.\n", needs, status);
      }
    }
    if (take(program, o, value, args, status) == CLI_EXIT) return CLI_EXIT;
    // The rest of the word, if any, was the value; going on would read its characters as options.
    if (o->takes_value) break;
  }
  return CLI_RUN;
}

// The line that says what is wrong with the operand count (DEVICE
// counted).
void report_count(const cli_program* program, int count) {
  if (count == 0) {
    std::fprintf(stderr, "ERR: A DEVICE is needed.\n");
  } else if (count < program->min_operands) {
    std::fprintf(stderr, "ERR: %s\n", program->missing);
  } else {
    std::fprintf(stderr, "ERR: Too many operands.\n");
  }
}

// A lone "-" and an empty word both count as operands.
bool is_option(const char* word) { return word[0] == '-' && word[1] != '\0'; }

}  // namespace

int cli_parse(const cli_program* program, int argc, char** argv, cli_args* args, int* status) {
  *args = cli_args{};
  // The operands keep their order at the front of argv[1..]: GNU's
  // permutation, each option taken where it stands.
  int operands = 1;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    char* word = argv[i];
    if (options_end || !is_option(word)) {  // "-" is a name too
      // `operands` never passes i, so this overwrites only words already read. "-q dev a" leaves
      // dev in argv[1] and a in argv[2].
      argv[operands++] = word;
      continue;
    }
    if (std::strcmp(word, "--") == 0) {
      options_end = true;
      continue;
    }
    int r = word[1] == '-' ? take_long(program, argc, argv, &i, args, status)
                           : take_short(program, argc, argv, &i, args, status);
    if (r == CLI_EXIT) return CLI_EXIT;
  }
  int count = operands - 1;
  // The count and both limits include DEVICE, while operand_count below leaves it out: "dev a"
  // counts 2 and gives operand_count 1.
  if (count < program->min_operands ||
      (program->max_operands != CLI_NO_LIMIT && count > program->max_operands)) {
    report_count(program, count);
    if (program->wrong_count != nullptr) {
      program->wrong_count(argc);
    } else {
      point_to_help(program);
    }
    *status = program->wrong_status;
    return CLI_EXIT;
  }
  args->device = argv[1];
  args->operands = argv + 2;
  args->operand_count = count - 1;
  return CLI_RUN;
}

bool cli_given(const cli_args* args, char letter) {
  return args->given[static_cast<unsigned char>(letter) % CLI_LETTERS];
}

const char* cli_value(const cli_args* args, char letter) {
  return args->value[static_cast<unsigned char>(letter) % CLI_LETTERS];
}

// Gathers the values of one letter in the order given. False means that some value did not fit the
// shared list, perhaps another letter's, so `values` may be incomplete.
bool cli_values(const cli_args* args, char letter, std::vector<const char*>* values) {
  values->clear();
  for (int k = 0; k < args->kept_count; ++k)
    if (args->kept_letter[k] == letter) values->push_back(args->kept_value[k]);
  return !args->values_lost;
}

bool cli_knownRate(uint32_t rate) { return os_knownBitRate(rate); }

void cli_printVersion(const char* program) { std::printf("%s %s\n", program, VORN_VERSION); }

// *rest skips one leading '/' at most and is set even when the path is refused: "/Pictures/a"
// gives "Pictures/a". The split names are dropped, as only the verdict is wanted.
int cli_checkPath(const char* path, const char** rest) {
  *rest = path[0] == PATH_SEPARATOR_CHAR ? path + 1 : path;
  path_names names;
  return path_split(path, &names);
}

void cli_reportPath(int check, const char* path) {
  std::fprintf(stderr, "ERR: %s\n", path_refusal(check, path).c_str());
}

bool cli_acceptPath(const char* path, const char** rest) {
  // Conversion is tested first; on that refusal *rest is left untouched.
  if (!cp_converts_to_units(path)) {
    cli_reportUnconvertible(path);
    return false;
  }
  int check = cli_checkPath(path, rest);
  if (check != PATH_OK) cli_reportPath(check, path);
  return check == PATH_OK;
}

// The synopsis ends at a null entry or after CLI_SYNOPSIS_LINES. The options text must end with
// its own newline, because the common options follow it directly.
void cli_printHelp(const char* program, const cli_help* help) {
  for (int k = 0; k < CLI_SYNOPSIS_LINES && help->synopsis[k] != nullptr; ++k)
    std::printf("%s%s %s\n", k == 0 ? "Usage: " : "       ", program, help->synopsis[k]);
  std::printf("\n%s\nOptions (anywhere before --):\n%s", help->about, help->options);
  std::printf("  -b, --bit-rate RATE      set the line's bit rate first\n");
  std::printf("  -m, --mode MODE          the way into OBEX mode: ericsson, cprot, motorola,\n"
              "                           siemens, none (the default on tcp: and bt:) or auto;\n"
              "                           the default on a serial device is ericsson, going on\n"
              "                           as auto when the phone answers it ERROR\n");
  std::printf("  -q, --quiet              %s\n", help->quiet);
  std::printf("  -h, --help               this text\n");
  std::printf("  -V, --version            the version\n\n");
  cli_printVersion(program);
}

void cli_reportUnconvertible(const char* name) {
  // The code page is the number after the first '-' of local_codeset, or 0 without one. A name
  // ending in "-367" therefore gets the LANG hint. Where the system has no name for the code page,
  // local_codeset itself is shown.
  const char* number = std::strchr(local_codeset, '-');
  uint32_t codepage =
      number != nullptr ? static_cast<uint32_t>(std::strtoul(number + 1, nullptr, 10)) : 0;
  const char* set = os_codeset_of_codepage(codepage);
  std::fprintf(stderr,
               "ERR: Could not convert name %s. The locale's character set %s cannot hold it.%s\n",
               name, set != nullptr ? set : local_codeset,
               codepage == ASCII_CODEPAGE ? " Set LANG=C.UTF-8 to keep such names." : "");
}
