#include "common/tools/listing.h"

#include <climits>
#include <cstring>

#include "common/obex/response.h"
#include "common/os/results.h"
#include "common/tools/transfer.h"

namespace {

constexpr char LISTING_TYPE[] = "x-obex/folder-listing";  // sent with its NUL
constexpr char ELEM_FILE[] = "file";
constexpr char ELEM_FOLDER[] = "folder";
constexpr char ATTR_NAME[] = "name";
constexpr unsigned char C1_LEAD = 0xC2;  // UTF-8 lead byte of U+0080..U+00BF
constexpr unsigned char C1_LAST = 0x9F;  // last continuation byte of U+0080..U+009F
constexpr unsigned char SPACE = 0x20;
constexpr unsigned char DEL = 0x7F;

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attributes) {
  auto* entries = static_cast<std::vector<listing_entry>*>(user);
  bool folder = std::strcmp(name, ELEM_FOLDER) == 0;
  if (!folder && std::strcmp(name, ELEM_FILE) != 0) return;
  listing_entry e;
  e.folder = folder;
  for (int i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
    if (std::strcmp(attributes[i], ATTR_NAME) == 0) e.name = attributes[i + 1];
  }
  entries->push_back(std::move(e));
}

// Feeds the Body and End-of-Body headers of one response.
int feed_packet(listing_reader* reader, const obex_packet* p) {
  for (uint32_t off = vorn_parseStart(p); off < p->len;) {
    obex_header h = vorn_parseNext(p, off);
    if (h.data == nullptr || h.next > p->len) return VORN_ERR_FAILED;  // not walkable, or cut
    if (h.hi == OBEX_HI_BODY || h.hi == OBEX_HI_END_OF_BODY) {
      int r = listing_feed(reader, reinterpret_cast<const char*>(h.data), h.len,
                           h.hi == OBEX_HI_END_OF_BODY);
      if (r != 0) return r;
    }
    off = h.next;
  }
  return 0;
}

int exchange_and_feed(vorn_session* s, listing_reader* reader) {
  const obex_packet* p = &s->packet;
  int r = vtools_exchange(s);
  if (r != 0) return r;
  int32_t code = vorn_response_code(p);
  if (code != OBEX_RSP_SUCCESS && code != OBEX_RSP_CONTINUE) return VORN_ERR_FAILED;
  return feed_packet(reader, p);
}

}  // namespace

int listing_begin(listing_reader* reader, std::vector<listing_entry>* entries) {
  reader->entries = entries;
  reader->parser = XML_ParserCreate(nullptr);
  if (reader->parser == nullptr) return VORN_ERR_FAILED;
  XML_SetUserData(reader->parser, entries);
  XML_SetStartElementHandler(reader->parser, on_start);
  return 0;
}

int listing_feed(listing_reader* reader, const char* data, size_t len, bool final) {
  if (len > INT_MAX) return VORN_ERR_FAILED;
  return XML_Parse(reader->parser, data, static_cast<int>(len), final ? 1 : 0) == XML_STATUS_OK
             ? 0
             : VORN_ERR_FAILED;
}

int listing_finish(listing_reader* reader) {
  XML_ParsingStatus status;
  XML_GetParsingStatus(reader->parser, &status);
  if (status.parsing == XML_FINISHED) return 0;
  return listing_feed(reader, "", 0, true);
}

void listing_end(listing_reader* reader) {
  if (reader->parser != nullptr) XML_ParserFree(reader->parser);
  reader->parser = nullptr;
}

std::string listing_error(const listing_reader* reader) {
  XML_Error error = XML_GetErrorCode(reader->parser);
  if (error == XML_ERROR_NONE) return "";
  return std::string(XML_ErrorString(error)) + " at line " +
         std::to_string(XML_GetCurrentLineNumber(reader->parser));
}

int listing_fetch(vorn_session* s, std::vector<listing_entry>* entries, std::string* parse_error) {
  obex_packet* p = &s->packet;
  listing_reader reader;
  if (listing_begin(&reader, entries) != 0) return VORN_ERR_FAILED;
  int r = obex_opcode_get(p);
  if (r == 0) {
    r = obex_hi_type(p, reinterpret_cast<const uint8_t*>(LISTING_TYPE),
                     static_cast<int32_t>(sizeof LISTING_TYPE));
  }
  if (r == 0) r = exchange_and_feed(s, &reader);
  while (r == 0 && vorn_response_code(p) == OBEX_RSP_CONTINUE) {
    r = obex_opcode_get(p);
    if (r == 0) r = exchange_and_feed(s, &reader);
  }
  if (r == 0) r = listing_finish(&reader);
  *parse_error = listing_error(&reader);
  listing_end(&reader);
  return session_fail(s, r, STEP_LISTING);
}

std::string listing_printable(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < SPACE || c == DEL) {
      out += '?';
    } else if (c == C1_LEAD && i + 1 < utf8.size() &&
               static_cast<unsigned char>(utf8[i + 1]) <= C1_LAST) {
      out += '?';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool listing_isLocalName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}
