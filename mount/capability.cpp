/*
 * Reads a capability document with expat's callbacks into a parse_run, from which both public
 * functions take their answer. on_start notes which element is open, on_text gathers its
 * characters, and on_end turns them into a number and, at the end of a Memory, hands the finished
 * element to take_memory. Each public call parses the whole document anew and uses the run only if
 * the parse succeeded.
 */
#include "mount/capability.h"

#include <expat.h>

#include <cstring>
#include <string>

namespace {

// Names must match exactly, case included. The field names also serve as identities:
// parse_run.field holds the address of one, and on_end compares those addresses.
constexpr char GENERAL[] = "General";
constexpr char MEMORY[] = "Memory";
constexpr char FREE[] = "Free";
constexpr char USED[] = "Used";
constexpr char NAME_LENGTH[] = "FileNLen";
constexpr uint64_t MAX_COUNT = UINT64_MAX / 2;  // the sums cannot wrap

// One Memory element as it is read.
struct memory_read {
  bool free_ok = false, used_ok = false, broken = false, name_ok = false;
  uint64_t free = 0, used = 0, name = 0;
};

struct parse_run {
  int general = 0;          // depth inside General elements
  bool in_memory = false;
  const char* field = nullptr;  // FREE, USED or NAME_LENGTH while inside one
  std::string text;
  memory_read memory;
  int memories = 0;      // Memory elements that gave Free
  bool all_used = true;  // ... and each gave Used too
  capability_memory_info sums;
  uint64_t name_max = 0;  // the shortest FileNLen (0: none given)
};

// Blanks inside, a sign or an empty text fail: "1 024" and "+5" are refused. On failure *n may
// hold the digits read so far.
bool plain_number(const std::string& text, uint64_t* n) {
  size_t from = text.find_first_not_of(" \t\r\n");
  size_t to = text.find_last_not_of(" \t\r\n");
  if (from == std::string::npos) return false;
  *n = 0;
  for (size_t i = from; i <= to; ++i) {
    // Tested before the multiplication, so that ten times *n plus a digit stays within MAX_COUNT.
    if (text[i] < '0' || text[i] > '9' || *n > (MAX_COUNT - 9) / 10) return false;
    *n = *n * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  return true;
}

void take_memory(parse_run* run) {
  const memory_read& m = run->memory;
  // A name limit of 0 would take no name: it tells nothing.
  if (m.name_ok && m.name > 0 && (run->name_max == 0 || m.name < run->name_max))
    run->name_max = m.name;
  // The name limit is taken above this return, so bad counts do not lose it. An element whose Free
  // would push the sum past MAX_COUNT is left out whole.
  if (m.broken || !m.free_ok || run->sums.free > MAX_COUNT - m.free) return;
  ++run->memories;
  run->sums.free += m.free;
  run->all_used = run->all_used && m.used_ok;
  if (m.used_ok) run->sums.total += m.free + m.used;
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** /*attributes*/) {
  auto* run = static_cast<parse_run*>(data);
  if (std::strcmp(name, GENERAL) == 0) ++run->general;
  if (run->general > 0 && std::strcmp(name, MEMORY) == 0) {
    run->in_memory = true;
    // Starts clean, so that nothing from the previous Memory carries over into this one.
    run->memory = memory_read{};
  }
  if (!run->in_memory) return;
  for (const char* field : {FREE, USED, NAME_LENGTH}) {
    if (std::strcmp(name, field) != 0) continue;
    run->field = field;
    run->text.clear();
  }
}

void XMLCALL on_end(void* data, const XML_Char* name) {
  auto* run = static_cast<parse_run*>(data);
  if (run->field == NAME_LENGTH && std::strcmp(name, NAME_LENGTH) == 0) {
    // Apart from the counts: a name limit that does not read breaks no sum.
    run->memory.name_ok = plain_number(run->text, &run->memory.name);
    run->field = nullptr;
  } else if (run->field != nullptr && std::strcmp(name, run->field) == 0) {
    bool is_free = run->field == FREE;
    uint64_t n = 0;
    bool ok = plain_number(run->text, &n);
    // Stays set once a count fails to read, even if a later one in the same Memory is good; of
    // several readable ones the last counts.
    run->memory.broken = run->memory.broken || !ok;
    (is_free ? run->memory.free : run->memory.used) = n;
    (is_free ? run->memory.free_ok : run->memory.used_ok) = ok;
    run->field = nullptr;
  } else if (run->in_memory && std::strcmp(name, MEMORY) == 0) {
    take_memory(run);
    run->in_memory = false;
  } else if (std::strcmp(name, GENERAL) == 0 && run->general > 0) {
    --run->general;
  }
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  auto* run = static_cast<parse_run*>(data);
  // Expat may deliver one text in pieces, "1048" and then "576", so they are joined; `s` is not
  // null-terminated.
  if (run->field != nullptr) run->text.append(s, static_cast<size_t>(len));
}

}  // namespace

namespace {

bool parse(const std::string& xml, parse_run* run) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) return false;
  XML_SetUserData(parser, run);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  // The final 1 says that this is the whole document, so an element left open is an error. The
  // callbacks have by then filled part of *run.
  bool parsed = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) != XML_STATUS_ERROR;
  XML_ParserFree(parser);
  return parsed;
}

}  // namespace

bool capability_memory(const std::string& xml, capability_memory_info* m) {
  *m = capability_memory_info{};
  parse_run run;
  if (!parse(xml, &run) || run.memories == 0) return false;
  *m = run.sums;
  m->has_total = run.all_used;
  // The sum covers only the elements that gave Used, so it is cleared rather than passed on as a
  // total.
  if (!m->has_total) m->total = 0;
  return true;
}

bool capability_nameMax(const std::string& xml, uint32_t* max) {
  *max = 0;
  parse_run run;
  if (!parse(xml, &run) || run.name_max == 0) return false;
  *max = run.name_max > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(run.name_max);
  return true;
}
