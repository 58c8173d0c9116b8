/*
 * Turns the card files of a backup folder into one text, vCard 3.0 or CSV, for address books.
 * contacts_main reads the command line into a contacts_run, opens and lists the cards folder, then
 * appends one card after another to the run's text. Nothing is written until that text is
 * complete, so a failure to open or list the folder leaves the output untouched. A card that
 * cannot be read or parsed gets an error line and a mark in the run, and the others still go out.
 * Property text passes through the cleaning and escaping helpers on its way into a line or field.
 */
#include "contacts/exporter.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/options.h"
#include "common/os/os.h"
#include "common/tools/transfer.h"

namespace {

constexpr char OPT_FORMAT = 1;  // long name only
constexpr char OPT_OUTPUT = 'o';
const cli_option CONTACTS_OPTIONS[] = {
    {OPT_FORMAT, "format", true}, {OPT_OUTPUT, "output", true}, {0, nullptr, false}};
constexpr int MAX_OPERANDS = 1;  // DIR, in the place of a DEVICE
constexpr char CARDS_FOLDER[] = "contacts";
constexpr char CARDS_SUBFOLDER[] = "cards";
constexpr char CARD_SUFFIX[] = ".vcf";
constexpr char STANDARD_OUTPUT[] = "-";
constexpr char CRLF[] = "\r\n";
constexpr char EXTENSION_PREFIX[] = "x-";  // a type of a card's own making
constexpr char JOINER[] = "; ";  // several numbers or addresses in one CSV field
constexpr size_t N_FIELDS = 5;   // family; given; additional; prefixes; suffixes
constexpr size_t ADR_FIELDS = 7;
constexpr unsigned char DELETE_CHAR = 0x7F;
constexpr unsigned char FIRST_PRINTING = 0x20;
constexpr uint32_t READ_PIECE = 65536;
// The mode a fresh cli_args starts with; parse_line takes any other value as a sign that -m was
// given.
constexpr int NO_MODE_GIVEN = cli_args{}.mode;

enum output_format { FORMAT_VCARD, FORMAT_CSV };

const cli_program CONTACTS_PROGRAM = {"vorn_contacts", CONTACTS_OPTIONS, 0, MAX_OPERANDS,
                                      contacts_usage, "A DIR is needed.", nullptr,
                                      CLI_STATUS_USAGE};

// The types each property keeps (small letters; "x-" ones too).
const char* const TEL_TYPES[] = {"pref", "work",  "home", "voice", "fax",  "msg",  "cell", "pager",
                                 "bbs",  "modem", "car",  "isdn",  "video", "pcs", nullptr};
const char* const EMAIL_TYPES[] = {"internet", "x400", "pref", "home", "work", nullptr};
const char* const ADR_TYPES[] = {"dom",  "intl", "postal", "parcel",
                                 "home", "work", "pref",   nullptr};

// The CSV columns of numbers, in the order a number's types are asked.
struct number_column {
  const char* type;
  size_t place;  // among the columns
};
const char* const CSV_COLUMNS[] = {"name", "cell", "home", "work", "fax", "other", "email", "note"};
// These indices must keep step with the order of CSV_COLUMNS: the header is built from that array,
// the rows from these numbers. A new column needs both.
constexpr size_t CSV_NAME = 0, CSV_CELL = 1, CSV_HOME = 2, CSV_WORK = 3, CSV_FAX = 4,
                 CSV_OTHER = 5, CSV_EMAIL = 6, CSV_NOTE = 7;
constexpr size_t CSV_COUNT = sizeof CSV_COLUMNS / sizeof CSV_COLUMNS[0];
// The order decides where a number with several types goes, since number_place stops at the first
// match: a number marked both home and fax lands under fax, one marked work and cell under cell.
const number_column NUMBER_COLUMNS[] = {
    {"fax", CSV_FAX}, {"cell", CSV_CELL}, {"home", CSV_HOME}, {"work", CSV_WORK}};

// Line breaks as '\n', other control characters left out.
std::string cleaned(const std::string& text) {
  // A CR LF pair, a lone CR and a lone LF each become one '\n', so the later steps have a single
  // kind of line break to look for. A tab becomes a space: "a\r\nb\tc" gives "a\nb c".
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that the bytes of UTF-8 characters from 0x80 up compare as large values and are
    // kept; as negative numbers they would be dropped as control characters.
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n' || (c >= FIRST_PRINTING && c != DELETE_CHAR)) {
      out.push_back(text[i]);
    } else if (c == '\t') {
      out.push_back(' ');
    }
  }
  return out;
}

std::string trimmed(const std::string& s) {
  // Only spaces and '\n' are stripped, the white space that cleaned lets through. When a is npos
  // the text is blank or empty and b is never used.
  size_t a = s.find_first_not_of(" \n"), b = s.find_last_not_of(" \n");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// A text value as 3.0 escapes it.
std::string escaped(const std::string& text) {
  std::string out;
  // Cleaning comes first, so no raw line break or control character reaches the output line. A
  // '\n' becomes a backslash and an n; a comma, semicolon or backslash gets a backslash before it.
  for (char c : cleaned(text)) {
    if (c == '\n') out += "\\n";
    else if (c == '\\' || c == ',' || c == ';') out += {'\\', c};
    else out.push_back(c);
  }
  return out;
}

std::string text_of(const card& c, const card_property& p) {
  return trimmed(cleaned(card_text(c, p)));
}

// "N", "ADR": the fields, at least `least` of them (at most too, when given).
std::string structured(const card& c, const card_property& p, size_t least, bool cut) {
  std::vector<std::string> fields = card_fields(c, p);
  // Short lists are padded with empty fields, and long ones shortened only when `cut` is set. With
  // least 5, a name of "Doe" and "Jane" comes out as "Doe;Jane;;;".
  if (fields.size() < least || (cut && fields.size() > least)) fields.resize(least);
  std::string out;
  // Each field is escaped before the joining semicolons go in, so a semicolon within a field stays
  // distinct from a separator.
  for (size_t k = 0; k < fields.size(); ++k) out += (k ? ";" : "") + escaped(trimmed(fields[k]));
  return out;
}

// A type a card made up ("x-custom"), when it is a plain name: anything
// else could hold the line's own syntax (':', ';', ',', a bare CR).
bool plain_extension(const std::string& type) {
  // rfind with position 0 tests the very start only. The size test refuses a bare "x-" with
  // nothing after it.
  if (type.rfind(EXTENSION_PREFIX, 0) != 0 || type.size() == sizeof EXTENSION_PREFIX - 1)
    return false;
  return std::all_of(type.begin(), type.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool listed(const char* const* list, const std::string& type) {
  // Extension types pass whatever the list says. Listed types are compared exactly, so they match
  // only in small letters.
  if (plain_extension(type)) return true;
  for (; *list != nullptr; ++list)
    if (type == *list) return true;
  return false;
}

std::string type_parameter(const card_property& p, const char* const* kept) {
  // Keeps the card's order and drops repeats: cell, pref, cell gives ";TYPE=cell,pref". With no
  // type kept the result is empty and the line has no TYPE at all.
  std::vector<std::string> types;
  for (const std::string& t : p.types)
    if (listed(kept, t) && std::find(types.begin(), types.end(), t) == types.end())
      types.push_back(t);
  std::string out;
  for (const std::string& t : types) out += (out.empty() ? ";TYPE=" : ",") + t;
  return out;
}

// The name a person knows the card by: FN, else N's parts in reading order,
// else ORG, else the first number.
std::string display_name(const card& c) {
  // An FN that is blank once trimmed counts as missing, and the search goes on to N.
  if (const card_property* fn = card_find(c, "FN"); fn != nullptr && !text_of(c, *fn).empty())
    return text_of(c, *fn);
  if (const card_property* n = card_find(c, "N"); n != nullptr && !n->binary) {
    std::vector<std::string> f = card_fields(c, *n);
    // A card may give fewer than five fields; padding makes the fixed indices below valid.
    f.resize(N_FIELDS);
    std::string name;
    // Reading order: prefixes, given, additional, family, suffixes. "Doe;Jane;Q;Dr;Jr" reads "Dr
    // Jane Q Doe Jr"; empty parts add no space.
    for (size_t k : {3, 1, 2, 0, 4}) {
      std::string part = trimmed(cleaned(f[k]));
      if (!part.empty()) name += (name.empty() ? "" : " ") + part;
    }
    if (!name.empty()) return name;
  }
  for (const char* other : {"ORG", "TEL"})
    if (const card_property* p = card_find(c, other); p != nullptr && !p->binary) {
      std::string text = trimmed(cleaned(card_fields(c, *p)[0]));
      if (!text.empty()) return text;
    }
  return "";
}

// The 3.0 lines of every property of one name that `kept` lists types for
// (nullptr: no types).
void add_lines(const card& c, const char* name, const char* const* kept, std::string* out) {
  for (const card_property& p : c.properties) {
    if (p.name != name || p.binary) continue;
    std::string value = p.name == "ADR" ? structured(c, p, ADR_FIELDS, true)
                        : p.name == "ORG" ? structured(c, p, 1, false)
                                          : escaped(text_of(c, p));
    // Skips an empty value, and a structured one whose fields are all empty, such as an ADR of six
    // bare semicolons.
    if (value.find_first_not_of(';') == std::string::npos) continue;
    std::string line = p.name + (kept != nullptr ? type_parameter(p, kept) : "") + ":" + value;
    *out += contacts_fold(line);
  }
}

// ---- CSV ----

std::string csv_field(const std::string& text) {
  // Line breaks go out as CR LF. A value holding a comma, quote or line break is wrapped in quotes
  // with its own quotes doubled, so a"b becomes "a""b"; other values stay bare.
  std::string value;
  for (char ch : text) value += ch == '\n' ? std::string(CRLF) : std::string(1, ch);
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string out = "\"";
  for (char ch : value) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return out + "\"";
}

size_t number_place(const card_property& p) {
  for (const number_column& n : NUMBER_COLUMNS)
    if (card_hasType(p, n.type)) return n.place;
  return CSV_OTHER;
}

void join(std::string* field, const std::string& text, const char* joiner) {
  // The joiner goes only between two texts that are not empty, so an empty number leaves no stray
  // "; ".
  if (!text.empty()) *field += (field->empty() ? "" : joiner) + text;
}

// ---- The run ----

struct contacts_run {
  std::string dir;
  int format = FORMAT_VCARD;
  const char* output = STANDARD_OUTPUT;
  // 0 while not open. open_cards fills it, and contacts_main closes it on both its ways out after
  // that.
  HFILE cards = 0;
  std::vector<std::string> names;
  std::string text;  // what goes out
  // Set by export_card; it turns the exit status into a failure even when the output was written.
  bool left_out = false;
};

void each_name(void* context, const char* entry) {
  auto* names = static_cast<std::vector<std::string>*>(context);
  std::string name = entry;
  size_t suffix = sizeof CARD_SUFFIX - 1;
  // The suffix is matched in small letters only, and a file named just ".vcf" does not count.
  if (name.size() > suffix && name.compare(name.size() - suffix, suffix, CARD_SUFFIX) == 0)
    names->push_back(name);
}

std::string card_path(const contacts_run* run, const std::string& name) {
  // For messages only: the files themselves are reached by name through the open folder handle.
  return run->dir + "/" + CARDS_FOLDER + "/" + CARDS_SUBFOLDER + "/" + name;
}

// The file's bytes; "" with *why set when it cannot be one card.
bool read_card_file(const contacts_run* run, const std::string& name, std::string* bytes,
                    std::string* why) {
  OS_PATH_INFO info{};
  APIRET rc = os_query_at(run->cards, name.c_str(), &info);
  if (rc == NO_ERROR && info.type != OS_PATH_FILE) {
    *why = "it is no regular file";
    return false;
  }
  // The size is checked before the file is opened, so an oversized file is refused without reading
  // any of it.
  if (rc == NO_ERROR && info.size > CARD_MAX_BYTES) {
    *why = "larger than " + std::to_string(CARD_MAX_BYTES) + " bytes";
    return false;
  }
  HFILE file = 0;
  if (rc == NO_ERROR) rc = os_open_file_at(run->cards, name.c_str(), OS_AT_READ, &file);
  std::vector<char> piece(READ_PIECE);
  // got starts at 1 to let the first read happen; a read of 0 bytes is the end of the file. The
  // size test stops a file that grew after the query, at most one piece past CARD_MAX_BYTES.
  for (uint32_t got = 1; rc == NO_ERROR && got > 0 && bytes->size() <= CARD_MAX_BYTES;) {
    rc = os_read_at(file, piece.data(), READ_PIECE, bytes->size(), &got);
    if (rc == NO_ERROR) bytes->append(piece.data(), got);
  }
  if (file != 0) DosClose(file);
  if (rc != NO_ERROR) *why = os_errorText(static_cast<int>(rc));
  return rc == NO_ERROR;
}

void export_card(contacts_run* run, const std::string& name) {
  std::string bytes, why;
  card c;
  // `why` stays empty for a card that was read and parsed, and the test below relies on that.
  if (read_card_file(run, name, &bytes, &why) && !card_read(bytes, &c)) why = c.reason;
  if (!why.empty()) {
    std::fprintf(stderr, "ERR: Could not read the card %s: %s; left out.\n",
                 card_path(run, name).c_str(), why.c_str());
    run->left_out = true;
    return;
  }
  run->text += run->format == FORMAT_CSV ? contacts_csvRow(c) : contacts_vcard(c);
}

APIRET write_all(HFILE handle, const std::string& bytes) {
  APIRET rc = NO_ERROR;
  for (size_t at = 0; rc == NO_ERROR && at < bytes.size();) {
    uint32_t written = 0;
    rc = DosWrite(handle, bytes.data() + at, static_cast<uint32_t>(bytes.size() - at), &written);
    // A write that reports success but takes nothing would repeat forever; it is treated as a full
    // disk.
    if (rc == NO_ERROR && written == 0) rc = ENOSPC;
    at += written;
  }
  return rc;
}

// The text whole into -o FILE: into a new file beside it, then renamed
// over it. The temporary name is known beforehand, so whatever is there of
// it (a leftover, a link someone planted) is removed itself first, and the
// file is made new, never opened through a link.
APIRET write_file(const std::string& path, const std::string& bytes) {
  // "out.vcf" splits into "." and "out.vcf", "/out.vcf" into "/" and "out.vcf", "a/b.vcf" into "a"
  // and "b.vcf".
  size_t slash = path.rfind('/');
  std::string folder_name = slash == std::string::npos ? "."
                            : slash == 0                ? "/"
                                                        : path.substr(0, slash);
  std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  std::string temp = vtools_tempName(name, DosQueryProcessId());
  // The folder as the user named it, its links followed.
  std::vector<char> target(PATH_MAX + 1);
  HFILE folder = 0, file = 0;
  APIRET rc = os_follow_links(folder_name.c_str(), target.data(), target.size());
  if (rc == NO_ERROR) rc = os_open_folder(target.data(), &folder);
  if (rc != NO_ERROR) return rc;
  (void)os_remove_at(folder, temp.c_str());
  rc = os_open_file_at(folder, temp.c_str(), OS_AT_CREATE_NEW, &file);
  if (rc == NO_ERROR) {
    rc = write_all(file, bytes);
    // An error may show only at the close, so its result counts too. The rename comes after both
    // succeeded; until then the file at `path` keeps its old contents.
    APIRET closed = DosClose(file);
    if (rc == NO_ERROR) rc = closed;
    if (rc == NO_ERROR) rc = os_rename_at(folder, temp.c_str(), folder, name.c_str());
    if (rc != NO_ERROR) (void)os_remove_at(folder, temp.c_str());
  }
  DosClose(folder);
  return rc;
}

int write_output(const contacts_run* run) {
  bool to_stdout = std::string(run->output) == STANDARD_OUTPUT;
  APIRET rc = to_stdout ? write_all(HANDLE_STDOUT, run->text) : write_file(run->output, run->text);
  if (rc == NO_ERROR) return CLI_STATUS_OK;
  std::fprintf(stderr, "ERR: Could not write %s: %s.\n",
               to_stdout ? "the standard output" : run->output,
               os_errorText(static_cast<int>(rc)));
  return CLI_STATUS_USAGE;
}

// The cards folder of DIR; false after its "ERR: " line.
bool open_cards(contacts_run* run) {
  HFILE top = 0, contacts = 0;
  // A link DIR names is followed: the user named it. The folders below are
  // the backup's, never through a link.
  std::vector<char> target(PATH_MAX + 1);
  APIRET rc = os_follow_links(run->dir.c_str(), target.data(), target.size());
  if (rc == NO_ERROR) rc = os_open_folder(target.data(), &top);
  if (rc == NO_ERROR) rc = os_open_folder_at(top, CARDS_FOLDER, &contacts);
  if (rc == NO_ERROR) rc = os_open_folder_at(contacts, CARDS_SUBFOLDER, &run->cards);
  if (rc == NO_ERROR) rc = os_list_folder_at(run->cards, each_name, &run->names);
  // The two upper folders are needed only to reach the cards and are closed on success and failure
  // alike. run->cards is left open for the caller, also when only the listing failed.
  if (contacts != 0) DosClose(contacts);
  if (top != 0) DosClose(top);
  if (rc == NO_ERROR) return true;
  std::fprintf(stderr, "ERR: Could not read the folder %s/%s/%s: %s.\n", run->dir.c_str(),
               CARDS_FOLDER, CARDS_SUBFOLDER, os_errorText(static_cast<int>(rc)));
  return false;
}

bool parse_line(int argc, char** argv, contacts_run* run, int* status) {
  cli_args args;
  // Here cli_parse has set *status itself; the checks after it start from the usage status and
  // change it only once everything has passed.
  if (cli_parse(&CONTACTS_PROGRAM, argc, argv, &args, status) == CLI_EXIT) return false;
  *status = CLI_STATUS_USAGE;
  if (args.operand_count < 0) {
    std::fprintf(stderr, "ERR: %s\nTry 'vorn_contacts --help'.\n", CONTACTS_PROGRAM.missing);
    return false;
  }
  if (args.bit_rate != 0 || args.mode != NO_MODE_GIVEN) {
    std::fprintf(stderr, "ERR: vorn_contacts reads no phone: -b and -m do not apply.\n"
                         "Try 'vorn_contacts --help'.\n");
    return false;
  }
  run->dir = args.device;
  if (const char* format = cli_value(&args, OPT_FORMAT); format != nullptr) {
    std::string f = format;
    if (f != "vcard" && f != "csv") {
      std::fprintf(stderr, "ERR: Unknown format %s (vcard, csv).\nTry 'vorn_contacts --help'.\n",
                   format);
      return false;
    }
    run->format = f == "csv" ? FORMAT_CSV : FORMAT_VCARD;
  }
  if (const char* output = cli_value(&args, OPT_OUTPUT); output != nullptr) run->output = output;
  *status = CLI_STATUS_OK;
  return true;
}

}  // namespace

std::string contacts_fold(const std::string& line) {
  std::string out;
  size_t room = CONTACTS_LINE_OCTETS;
  for (size_t at = 0; at < line.size();) {
    // If the cut would fall inside a UTF-8 character, whose later bytes start with the bits 10,
    // `end` moves back to its first byte and the whole character goes to the next line. It stays
    // at least one byte past `at`, so the loop advances even on malformed text.
    size_t end = std::min(line.size(), at + room);
    // Never inside a character: back to the start of the one cut.
    while (end < line.size() && end > at + 1 && (static_cast<unsigned char>(line[end]) >> 6) == 0x2)
      --end;
    out += (at ? " " : "") + line.substr(at, end - at) + CRLF;
    at = end;
    room = CONTACTS_LINE_OCTETS - 1;  // the space that starts a folded line counts
  }
  return out.empty() ? std::string(CRLF) : out;
}

std::string contacts_vcard(const card& c) {
  std::string out = std::string("BEGIN:VCARD") + CRLF + "VERSION:3.0" + CRLF;
  const card_property* n = card_find(c, "N");
  // N goes out with exactly five fields; a card without a usable one gets "N:;;;;", as version 3.0
  // requires the property.
  out += contacts_fold("N:" + (n != nullptr && !n->binary ? structured(c, *n, N_FIELDS, true)
                                                          : std::string(N_FIELDS - 1, ';')));
  out += contacts_fold("FN:" + escaped(display_name(c)));
  add_lines(c, "TEL", TEL_TYPES, &out);
  add_lines(c, "EMAIL", EMAIL_TYPES, &out);
  add_lines(c, "ADR", ADR_TYPES, &out);
  add_lines(c, "ORG", nullptr, &out);
  add_lines(c, "BDAY", nullptr, &out);
  add_lines(c, "NOTE", nullptr, &out);
  return out + "END:VCARD" + CRLF;
}

std::string contacts_csvHeader() {
  std::string out;
  for (size_t k = 0; k < CSV_COUNT; ++k) out += std::string(k ? "," : "") + CSV_COLUMNS[k];
  return out + CRLF;
}

std::string contacts_csvRow(const card& c) {
  // Starts with an empty text per column, so a row has as many fields as the header whatever the
  // card holds. Two cell numbers 1 and 2 share a field as "1; 2"; several notes are set on lines
  // of their own.
  std::vector<std::string> fields(CSV_COUNT);
  fields[CSV_NAME] = display_name(c);
  for (const card_property& p : c.properties) {
    if (p.binary) continue;
    if (p.name == "TEL") join(&fields[number_place(p)], text_of(c, p), JOINER);
    else if (p.name == "EMAIL") join(&fields[CSV_EMAIL], text_of(c, p), JOINER);
    else if (p.name == "NOTE") join(&fields[CSV_NOTE], text_of(c, p), "\n");
  }
  std::string out;
  for (size_t k = 0; k < CSV_COUNT; ++k) out += (k ? "," : "") + csv_field(fields[k]);
  return out + CRLF;
}

void contacts_usage() {
  std::printf(
      "Usage: vorn_contacts [OPTIONS] DIR\n\n"
      "Writes the contacts of the backup folder DIR (DIR/contacts/cards/*.vcf, as\n"
      "vorn_backup keeps them) for address books: as vCard 3.0 (N, FN, TEL, EMAIL,\n"
      "ADR, ORG, BDAY, NOTE, in UTF-8) or as CSV (name, numbers by type, e-mail,\n"
      "note). A card that does not parse is left out and named. No phone is needed.\n\n"
      "Options (anywhere before --):\n"
      "      --format FORMAT      vcard (the default) or csv\n"
      "  -o, --output FILE        write to FILE (replaced whole) instead of the\n"
      "                           standard output ('-')\n"
      "  -h, --help               this text\n"
      "  -V, --version            the version\n\n");
  cli_printVersion("vorn_contacts");
}

int contacts_main(int argc, char** argv) {
  (void)os_guard_standard_streams();
  contacts_run run;
  int status = CLI_STATUS_OK;
  if (!parse_line(argc, argv, &run, &status)) return status;
  if (!open_cards(&run)) {
    // The cards folder may be open already when listing it is what failed.
    if (run.cards != 0) DosClose(run.cards);
    return CLI_STATUS_USAGE;
  }
  // Sorted by bytes, so the output order does not depend on the order of the folder's listing;
  // "10.vcf" comes before "2.vcf".
  std::sort(run.names.begin(), run.names.end());
  if (run.format == FORMAT_CSV) run.text = contacts_csvHeader();
  for (const std::string& name : run.names) export_card(&run, name);
  DosClose(run.cards);
  status = write_output(&run);
  // A card left out gives the failing status even after a good write, so a script can tell that
  // the export is not complete.
  return run.left_out ? CLI_STATUS_USAGE : status;
}
