#include "common/tools/info.h"

#include <expat.h>

#include <cctype>
#include <cstring>

#include "common/dialogue/modem.h"
#include "common/log/log.h"
#include "common/os/results.h"

namespace {

constexpr char CMD_MAKER[] = "AT+CGMI";
constexpr char CMD_MODEL[] = "AT+CGMM";
constexpr char CMD_REVISION[] = "AT+CGMR";
constexpr char CMD_SERIAL[] = "AT+CGSN";
constexpr char CMD_BATTERY[] = "AT+CBC";
constexpr char CMD_SIGNAL[] = "AT+CSQ";
constexpr char CMD_MEMORY[] = "AT*EMEM";
constexpr char EMEM_LEAD[] = "*EMEM:";
constexpr char EMEM_TYPE[] = "ME";
constexpr int SIGNAL_DBM_BASE = -113;
constexpr int SIGNAL_DBM_STEP = 2;
constexpr uint64_t MAX_NUMBER = UINT64_C(1) << 62;  // no memory is larger

// Whether the dialogue can go on after `r`.
bool dialogue_ends(int r) { return r == VR_INTERRUPTED || r == VR_LINE_LOST; }

// A plain decimal number, blanks around it allowed; false for anything
// else or one beyond MAX_NUMBER.
bool read_number(const std::string& text, uint64_t* value) {
  size_t at = text.find_first_not_of(" \t\r\n");
  size_t end = text.find_last_not_of(" \t\r\n");
  if (at == std::string::npos) return false;
  uint64_t v = 0;
  for (size_t i = at; i <= end; ++i) {
    if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
    auto digit = static_cast<uint64_t>(text[i] - '0');
    if (v > (MAX_NUMBER - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

// The numbers of "+CBC: 0,100" after its colon, separated by commas.
std::vector<std::string> values_of(const std::string& line) {
  std::vector<std::string> out;
  size_t colon = line.find(':');
  std::string rest = colon == std::string::npos ? line : line.substr(colon + 1);
  size_t from = 0;
  for (size_t comma = rest.find(','); ; comma = rest.find(',', from)) {
    out.push_back(rest.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

// The information line of one command; "" when the phone gave none.
int ask(vorn_session* s, const char* command, std::string* line) {
  char info[MODEM_LINE_LIMIT + 1];
  int r = vorn_query_t(&s->link, command, info, INFO_COMMAND_WAIT_MS);
  line->clear();
  if (r == VR_OK) *line = info;
  // What a silent or refusing phone sent late is no answer to the next one.
  if (r == VR_NOTHING) (void)vorn_drain_serial(&s->link);
  return r;
}

// One identity text: kept when the phone gave a printable one.
int ask_text(vorn_session* s, const char* command, bool* has, std::string* value) {
  std::string line;
  int r = ask(s, command, &line);
  std::string text = info_text(line);
  if (r == VR_OK && !text.empty()) {
    *has = true;
    *value = text;
  }
  return r;
}

void take_battery(const std::string& line, phone_info* out) {
  std::vector<std::string> v = values_of(line);
  uint64_t connection = 0, percent = 0;
  if (v.size() < 2 || !read_number(v[0], &connection) || !read_number(v[1], &percent) ||
      percent > INFO_BATTERY_MAX || connection > INFO_BATTERY_MAX)
    return;
  out->has_battery = true;
  out->battery_connection = static_cast<int>(connection);
  out->battery_percent = static_cast<int>(percent);
}

void take_signal(const std::string& line, phone_info* out) {
  std::vector<std::string> v = values_of(line);
  uint64_t rssi = 0;
  if (v.empty() || !read_number(v[0], &rssi) || rssi > INFO_SIGNAL_MAX) return;
  out->has_signal = true;
  out->signal = static_cast<int>(rssi);
  out->signal_dbm = SIGNAL_DBM_BASE + SIGNAL_DBM_STEP * out->signal;
}

// ---- The capability object ----

enum class field { none, type, free, used, name_limit };

struct capability_read {
  std::vector<info_memory> memory;
  int depth_in_memory = 0;  // > 0 inside a Memory element
  field at = field::none;
  std::string text;
  bool broken = false;  // a bound passed or a number that does not read
};

void XMLCALL on_start(void* context, const XML_Char* name, const XML_Char** /*attributes*/) {
  auto* c = static_cast<capability_read*>(context);
  if (c->broken) return;
  if (std::strcmp(name, "Memory") == 0 && c->depth_in_memory == 0) {
    if (c->memory.size() >= INFO_MEMORY_MAX) {
      c->broken = true;
      return;
    }
    c->memory.emplace_back();
    c->depth_in_memory = 1;
    return;
  }
  if (c->depth_in_memory == 0) return;
  ++c->depth_in_memory;
  c->text.clear();
  c->at = std::strcmp(name, "MemType") == 0    ? field::type
          : std::strcmp(name, "Free") == 0     ? field::free
          : std::strcmp(name, "Used") == 0     ? field::used
          : std::strcmp(name, "FileNLen") == 0 ? field::name_limit
                                               : field::none;
  if (std::strcmp(name, "CaseSenN") == 0) c->memory.back().case_sensitive = true;
}

void XMLCALL on_text(void* context, const XML_Char* text, int len) {
  auto* c = static_cast<capability_read*>(context);
  if (c->at == field::none || c->broken) return;
  if (c->text.size() + static_cast<size_t>(len) > INFO_TEXT_MAX) {
    c->broken = true;
    return;
  }
  c->text.append(text, static_cast<size_t>(len));
}

void take_field(capability_read* c) {
  info_memory& m = c->memory.back();
  uint64_t v = 0;
  if (c->at == field::type) {
    m.type = info_text(c->text);
    return;
  }
  if (!read_number(c->text, &v)) return;  // this value alone is not given
  if (c->at == field::free) {
    m.has_free = true;
    m.free = v;
  } else if (c->at == field::used) {
    m.has_used = true;
    m.used = v;
  } else if (c->at == field::name_limit && v > 0 && v <= UINT32_MAX) {
    m.has_name_limit = true;
    m.name_limit = static_cast<uint32_t>(v);
  }
}

void XMLCALL on_end(void* context, const XML_Char* /*name*/) {
  auto* c = static_cast<capability_read*>(context);
  if (c->broken || c->depth_in_memory == 0) return;
  if (c->at != field::none) take_field(c);
  c->at = field::none;
  --c->depth_in_memory;
}

}  // namespace

std::string info_text(const std::string& line) {
  std::string text;
  for (char ch : line) {
    if (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F) text.push_back(ch);
  }
  // "+CGMI: Nokia": the command's own name goes.
  if (!text.empty() && text[0] == '+') {
    size_t colon = text.find(':');
    if (colon != std::string::npos) text.erase(0, colon + 1);
  }
  size_t from = text.find_first_not_of(' ');
  size_t to = text.find_last_not_of(' ');
  text = from == std::string::npos ? "" : text.substr(from, to + 1 - from);
  if (text.size() > INFO_TEXT_MAX) text.resize(INFO_TEXT_MAX);
  return text;
}

int info_askModem(vorn_session* s, bool emem, phone_info* out) {
  trace_entry("info_askModem");
  struct {
    const char* command;
    bool* has;
    std::string* value;
  } texts[] = {{CMD_MAKER, &out->has_maker, &out->maker},
               {CMD_MODEL, &out->has_model, &out->model},
               {CMD_REVISION, &out->has_revision, &out->revision},
               {CMD_SERIAL, &out->has_serial, &out->serial}};
  for (const auto& t : texts) {
    int r = ask_text(s, t.command, t.has, t.value);
    if (dialogue_ends(r)) return r;
  }
  std::string line;
  int r = ask(s, CMD_BATTERY, &line);
  if (r == VR_OK) take_battery(line, out);
  if (!dialogue_ends(r)) r = ask(s, CMD_SIGNAL, &line);
  if (r == VR_OK) take_signal(line, out);
  if (!dialogue_ends(r) && emem) r = ask(s, CMD_MEMORY, &line);
  if (r == VR_OK && emem) (void)info_readEmem(line, out);
  return dialogue_ends(r) ? r : VR_OK;
}

bool info_readEmem(const std::string& line, phone_info* out) {
  if (line.rfind(EMEM_LEAD, 0) != 0) return false;
  std::vector<std::string> v = values_of(line);
  uint64_t free = 0, total = 0;
  if (v.size() != 2 || !read_number(v[0], &free) || !read_number(v[1], &total) || free > total)
    return false;
  info_memory m;
  m.type = EMEM_TYPE;
  m.has_free = m.has_used = true;
  m.free = free;
  m.used = total - free;
  m.from_emem = true;
  out->memory.push_back(m);
  return true;
}

bool info_readCapability(const std::string& xml, phone_info* out) {
  if (xml.empty() || xml.size() > MAX_LISTING_BYTES) return false;
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) return false;
  capability_read c;
  XML_SetUserData(parser, &c);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!ok || c.broken) return false;
  out->capability = true;
  out->memory.insert(out->memory.end(), c.memory.begin(), c.memory.end());
  return true;
}
