#include "ls/lister.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/obex/response.h"
#include "common/os/results.h"
#include "common/text/codepage.h"
#include "common/tools/connection.h"
#include "common/tools/folders.h"
#include "common/tools/listing.h"
#include "common/tools/options.h"
#include "common/tools/report.h"
#include "common/tools/transfer.h"

namespace {

constexpr char CODESET_UTF8[] = "IBM-1208";

// A UTF-8 character of n bytes never takes more than 4n bytes in a local
// code set.
constexpr size_t LOCAL_BYTES_PER_UTF8_BYTE = 4;

constexpr char ELEM_PARENT_FOLDER[] = "parent-folder";
constexpr char ELEM_FOLDER[] = "folder";
constexpr char ELEM_FILE[] = "file";
constexpr char ATTR_NAME[] = "name";
constexpr char ATTR_SIZE[] = "size";

constexpr char TELECOM[] = "telecom";
constexpr char TELECOM_SLASH[] = "telecom/";
constexpr int STATUS_FAILED = VORN_ERR_FAILED;

constexpr size_t FAILURE_TEXT_SIZE = 256;

// The folder-listing format compares names over the shorter of the two
// lengths, so "parent-folder" also takes names that begin it.
bool begins_alike(const char* name, const char* word) {
  size_t n = std::strlen(name);
  size_t w = std::strlen(word);
  return std::strncmp(name, word, n < w ? n : w) == 0;
}

// The value of the last attribute whose name begins alike with `word`.
const char* find_attribute(const XML_Char** attributes, const char* word) {
  const char* value = nullptr;
  for (int i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
    if (begins_alike(attributes[i], word)) value = attributes[i + 1];
  }
  return value;
}

// Prints a listing name in the local code set; when it cannot be converted
// at all, its UTF-8 bytes as they came.
void print_name(const char* raw) {
  std::string safe = listing_printable(raw);
  const char* utf8 = safe.c_str();
  size_t len = safe.size();
  std::vector<char> local(len * LOCAL_BYTES_PER_UTF8_BYTE + 1);
  int32_t written = 0;
  int r = cp_convert_counted(CODESET_UTF8, local_codeset, utf8, static_cast<int32_t>(len),
                             local.data(), static_cast<int32_t>(local.size()), &written);
  if (r == 0) {
    std::fwrite(local.data(), 1, static_cast<size_t>(written), stdout);
  } else {
    std::fwrite(utf8, 1, len, stdout);
  }
}

// A listing whose last answer was SUCCESS must also be a complete document:
// when no End-of-Body told the parser so, say it now.
int finish_document(XML_Parser parser) {
  XML_ParsingStatus status;
  XML_GetParsingStatus(parser, &status);
  if (status.parsing == XML_FINISHED) return 0;
  return XML_Parse(parser, "", 0, 1) == XML_STATUS_OK ? 0 : -1;
}

// A response text or the parser's complaint ends with a blank, as it
// always has (scripts match it); a sentence of its own ends with its ".".
void report_failure(const vorn_session* s, int result, XML_Parser parser) {
  if (result == VORN_ERR_INTERRUPTED) return;  // the clean-up says what happened
  char text[FAILURE_TEXT_SIZE];
  ls_failureText(s, result, parser, text, sizeof text);
  bool sentence = XML_GetErrorCode(parser) == XML_ERROR_NONE && report_isSentence(result);
  std::fprintf(stderr, sentence ? "ERR: %s\n" : "ERR: %s \n", text);
}

// Walks to the folder and prints its listing; the exit status.
int list_folder(vorn_session* s, const char* path, XML_Parser* parser) {
  std::string where;
  if (folders_enter(s, path, &where) != VORN_OK) return STATUS_FAILED;
  int r = ls_getFileByType(s, LS_LISTING_TYPE, parser);
  if (r == 0) r = ls_getRecBody(s, parser);
  if (r == 0 && vorn_response_code(&s->packet) == OBEX_RSP_SUCCESS) {
    r = finish_document(*parser);
    if (r == 0) return 0;
  }
  report_failure(s, r, *parser);
  // A listing given up half-way is still under way at the phone.
  (void)vtools_abortIfUnderway(s, r);
  return -1;
}

}  // namespace

void help() {
  trace_entry("help");
  // These four lines stay word for word: scripts match them.
  std::printf("vorn_ls v0.7\n\n");
  std::printf("Usage: vorn_ls <device> <filename>\n\n");
  std::printf("All arguments are compulsory and order is important. Returncodes are used to\n");
  std::printf("indicate errors.\n\n");
  std::printf("       vorn_ls [options] <device> <folder>\n\n");
  std::printf("Options (before <device>):\n");
  std::printf("  -q, --quiet              no progress display (vorn_ls shows none)\n");
  std::printf("  -b RATE, --bit-rate RATE set the line's bit rate first\n");
  std::printf("  -h, --help               this text\n");
  std::printf("  -V, --version            the version\n\n");
}

int setupExpat(XML_Parser* parser) {
  *parser = XML_ParserCreate(nullptr);
  trace_entry("setupExpat");
  if (*parser == nullptr) return 1;
  XML_SetElementHandler(*parser, startElement, endElement);
  return 0;
}

int teardownExpat(XML_Parser* parser) {
  trace_entry("teardownExpat");
  XML_ParserFree(*parser);
  *parser = nullptr;
  return 0;
}

int ls_getFileByType(vorn_session* s, const char* type, XML_Parser* parser) {
  trace_entry("ls_getFileByType");
  obex_packet* p = &s->packet;
  int r = obex_opcode_get(p);
  if (r == 0) {
    r = obex_hi_type(p, reinterpret_cast<const uint8_t*>(type),
                     static_cast<int32_t>(std::strlen(type) + 1));
  }
  if (r == 0) r = vtools_exchange(s);
  if (r == 0) r = parseBody(p, parser);
  return r;
}

int ls_getRecBody(vorn_session* s, XML_Parser* parser) {
  trace_entry("ls_getRecBody");
  obex_packet* p = &s->packet;
  while (vorn_response_code(p) == OBEX_RSP_CONTINUE) {
    int r = obex_opcode_get(p);
    if (r == 0) r = vtools_exchange(s);
    if (r == 0) r = parseBody(p, parser);
    if (r != 0) return r;
  }
  return 0;
}

int parseBody(const obex_packet* p, XML_Parser* parser) {
  trace_entry("parseBody");
  int result = 0;
  for (uint32_t off = vorn_parseStart(p); off < p->len && result == 0;) {
    obex_header h = vorn_parseNext(p, off);
    if (h.data == nullptr) result = -1;  // a length field below 3: not walkable
    if (h.hi == OBEX_HI_BODY || h.hi == OBEX_HI_END_OF_BODY) {
      int is_final = h.hi == OBEX_HI_END_OF_BODY ? 1 : 0;
      if (XML_Parse(*parser, reinterpret_cast<const char*>(h.data), static_cast<int>(h.len),
                    is_final) == XML_STATUS_ERROR) {
        result = -1;
      }
      // A header cut by the end of its packet: the listing is not all there,
      // even when the bytes inside happen to close the document.
      if (h.next > p->len) result = -1;
    }
    off = h.next;
  }
  // The entries of this piece are out before the next request goes.
  std::fflush(stdout);
  return result;
}

void XMLCALL startElement(void* user_data, const XML_Char* name, const XML_Char** attributes) {
  (void)user_data;
  trace_entry("startElement");
  if (begins_alike(name, ELEM_PARENT_FOLDER)) {
    std::printf(".. directory\n");
    return;
  }
  bool folder = std::strcmp(name, ELEM_FOLDER) == 0;
  if (!folder && !begins_alike(name, ELEM_FILE)) return;
  const char* entry = find_attribute(attributes, ATTR_NAME);
  if (entry == nullptr || entry[0] == '\0') return;  // nothing one could fetch
  print_name(entry);
  if (folder) {
    std::printf("\tdirectory\n");
  } else {
    const char* size = find_attribute(attributes, ATTR_SIZE);
    std::printf("\t%s\n", size != nullptr ? listing_printable(size).c_str() : "");
  }
}

void XMLCALL endElement(void* user_data, const XML_Char* name) {
  (void)user_data;
  (void)name;
  trace_entry("endElement");
}

void fakeTelecom() {
  trace_entry("fakeTelecom");
  // This listing stays word for word: scripts match it.
  std::printf("..\tdirectory\n");
  std::printf("cal\tdirectory\n");
  std::printf("cal.vcs\t0\n");
  std::printf("devinfo.txt\t0\n");
  std::printf("pb\tdirectory\n");
  std::printf("pb.vcf\t0\n");
  std::printf("rtc.txt\t0\n");
}

bool ls_isTelecom(const char* path) {
  trace_entry("ls_isTelecom");
  return std::strcmp(path, TELECOM) == 0 || std::strcmp(path, TELECOM_SLASH) == 0;
}

void ls_failureText(const vorn_session* s, int result, XML_Parser parser, char* text,
                    unsigned size) {
  const obex_packet* p = &s->packet;
  trace_entry("ls_failureText");
  XML_Error error = XML_GetErrorCode(parser);
  if (error != XML_ERROR_NONE) {
    std::snprintf(text, size, "%s at line %lu", XML_ErrorString(error),
                  static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)));
  } else if (report_isSentence(result)) {
    std::snprintf(text, size, "%s", report_answer(s, result).c_str());
  } else {
    std::snprintf(text, size, "%s", vorn_respstring(vtools_answerCode(result, p)));
  }
}

namespace {

const cli_program LS_PROGRAM = {"vorn_ls", nullptr, 2, 2, help, nullptr, STATUS_FAILED};

// The result of a listing step, a failure also when stdout did not take
// the listing.
int written(int r) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "ERR: Could not write the listing.\n");
    r = STATUS_FAILED;
  }
  return r;
}

// Before the port is opened: the parser made (into run->job) and the path
// checked. The fixed listing of telecom needs no phone at all.
int prepare(folders_run* run) {
  if (setupExpat(static_cast<XML_Parser*>(run->job)) != 0) {
    std::fprintf(stderr, "ERR: Could not allocate memory for XML parser.\n");
    return VORN_ERR_FAILED;
  }
  if (!cli_acceptPath(run->args.operands[0], &run->path)) return VORN_ERR_FAILED;
  if (!ls_isTelecom(run->path)) return VORN_OK;
  fakeTelecom();
  int r = written(VORN_OK);
  return r == VORN_OK ? FOLDERS_DONE : r;
}

// Connected: lists; the step's result.
int list(folders_run* run) {
  return written(list_folder(run->session, run->path, static_cast<XML_Parser*>(run->job)));
}

// The listing aborts a failed GET itself, where it failed.
const folders_program LS_RUN = {&LS_PROGRAM, nullptr, nullptr, prepare, list, false};

}  // namespace

int ls_main(int argc, char** argv) {
  XML_Parser parser = nullptr;
  int status = folders_main(&LS_RUN, argc, argv, &parser);
  if (parser != nullptr) teardownExpat(&parser);
  return status;
}
