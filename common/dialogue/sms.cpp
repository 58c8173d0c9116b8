#include "common/dialogue/sms.h"

#include <cctype>
#include <cstdlib>

#include "common/dialogue/atreply.h"
#include "common/dialogue/modem.h"
#include "common/log/log.h"
#include "common/os/results.h"

namespace {

constexpr char CMD_PDU_MODE[] = "AT+CMGF=0";
constexpr char CMD_STORAGES[] = "AT+CPMS=?";
constexpr char CMD_SELECT[] = "AT+CPMS=";
constexpr char CMD_LIST_ALL[] = "AT+CMGL=4";
constexpr char CPMS_LEAD[] = "+CPMS:";
constexpr char CMGL_LEAD[] = "+CMGL:";
constexpr char LINE_END[] = "\r";
constexpr int MAX_INDEX = 1000000;
constexpr int MAX_STATUS = 3;
constexpr int MAX_TPDU_OCTETS = 164;
constexpr size_t MAX_CENTRE_OCTETS = 12;

bool ends_dialogue(int r) { return r == VR_INTERRUPTED || r == VR_LINE_LOST; }

// The next non-empty line without its line end: VR_OK; VR_NOTHING when
// none came in time (or only part of one); VR_BOUND for one longer than
// SMS_LINE_LIMIT; else the read's failure.
int next_line(v24_port* port, std::string* line) {
  char buffer[SMS_LINE_LIMIT + 1];
  for (;;) {
    int n = v24Gets_t(port, buffer, SMS_LINE_LIMIT, SMS_LINE_WAIT_MS);
    if (n < 0) return v24FailureResult(port);
    std::string got(buffer, static_cast<size_t>(n));
    if (got.empty() || got.back() != '\n')
      return static_cast<uint32_t>(n) == SMS_LINE_LIMIT ? VR_BOUND : VR_NOTHING;
    while (!got.empty() && (got.back() == '\n' || got.back() == '\r')) got.pop_back();
    size_t start = got.find_first_not_of('\r');
    if (start == std::string::npos) continue;
    *line = got.substr(start);
    return VR_OK;
  }
}

int send(v24_port* port, const std::string& command) {
  std::string sent = command + LINE_END;
  log_flush();
  return v24Puts(port, sent.c_str()) < static_cast<int>(sent.size()) ? VR_FAILED : VR_OK;
}

// A command and its information lines (the first SMS_MAX_STORAGES, when
// `info` is given; the echo left out): VR_OK at
// OK, VR_FAILURE_LINE with the refusal in *final, or the reading's failure.
int ask(v24_port* port, const std::string& command, std::vector<std::string>* info,
        std::string* final) {
  int r = send(port, command);
  for (std::string line; r == VR_OK;) {
    r = next_line(port, &line);
    if (r != VR_OK) break;
    int kind = at_classify(line.c_str());
    if (kind == AT_LINE_OK) return VR_OK;
    if (at_isFinal(kind)) {
      *final = line;
      return VR_FAILURE_LINE;
    }
    if (line != command && info != nullptr && info->size() < SMS_MAX_STORAGES) info->push_back(line);
  }
  if (r == VR_NOTHING) (void)vorn_drain_serial(port);  // a late answer answers nothing after it
  return r;
}

std::string why(int r, const std::string& command, const std::string& final) {
  if (r == VR_FAILURE_LINE) return command + " refused: " + final;
  if (r == VR_BOUND) return command + ": a line too long";
  if (r == VR_NOTHING) return command + ": no answer";
  return command + ": the line failed";
}

bool plain_number(const std::string& text, int max, int* value) {
  if (text.empty() || text.size() > 7) return false;
  for (char c : text)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  *value = atoi(text.c_str());
  return *value <= max;
}

std::string trimmed(const std::string& text) {
  size_t a = text.find_first_not_of(' '), b = text.find_last_not_of(' ');
  return a == std::string::npos ? "" : text.substr(a, b - a + 1);
}

// Whether the PDU line's length agrees with the +CMGL length: the centre's
// octets (its first octet counts them) and the TPDU's.
std::string length_note(const sms_entry& e) {
  if (e.pdu.size() < 2 || e.pdu.size() % 2) return "a PDU of no whole octets";
  size_t centre = strtoul(e.pdu.substr(0, 2).c_str(), nullptr, 16);
  if (centre >= MAX_CENTRE_OCTETS || e.pdu.size() / 2 != 1 + centre + static_cast<size_t>(e.length))
    return "the PDU's length is not the one +CMGL gave";
  return "";
}

// Where the entries go, and how many came from every storage so far.
struct entry_reader {
  sms_listing* out;
  sms_each each;
  void* context;
  size_t count = 0;
};

// An entry is whole once its PDU line came, or once a line shows that
// none will.
struct pending_entry {
  sms_entry e;
  bool waiting = false;
};

void deliver(entry_reader* rd, pending_entry* p) {
  if (!p->waiting) return;
  p->waiting = false;
  rd->each(rd->context, p->e);
}

// One storage's listing, each entry handed on as soon as it is whole.
int list_storage(v24_port* port, const std::string& storage, entry_reader* rd) {
  sms_listing* out = rd->out;
  std::string select = std::string(CMD_SELECT) + "\"" + storage + "\"", final;
  int r = ask(port, select, nullptr, &final);
  if (r == VR_OK) r = send(port, CMD_LIST_ALL);
  else if (!ends_dialogue(r)) out->notes.push_back({storage, why(r, select, final)});
  if (r != VR_OK) return r;
  pending_entry pending;
  for (std::string line;;) {
    r = next_line(port, &line);
    if (r != VR_OK) break;
    int kind = at_classify(line.c_str());
    bool header = line.rfind(CMGL_LEAD, 0) == 0;
    if (pending.waiting && kind == AT_LINE_INFO && !header) {
      pending.e.pdu = line;
      pending.e.note = length_note(pending.e);
      deliver(rd, &pending);
      continue;
    }
    deliver(rd, &pending);
    if (kind == AT_LINE_OK) return VR_OK;
    if (at_isFinal(kind)) {
      final = line;
      r = VR_FAILURE_LINE;
      break;
    }
    sms_entry e;
    if (line == CMD_LIST_ALL || !sms_parseEntry(line, &e.index, &e.status, &e.length)) continue;
    if (rd->count >= SMS_MAX_ENTRIES) {
      r = VR_BOUND;
      break;
    }
    ++rd->count;
    e.storage = storage;
    e.note = "no PDU line came";
    pending.e = e;
    pending.waiting = true;
  }
  deliver(rd, &pending);
  if (!ends_dialogue(r)) {
    out->notes.push_back({storage, why(r, CMD_LIST_ALL, final)});
    (void)vorn_drain_serial(port);
  }
  return r;
}

void collect(void* context, const sms_entry& e) {
  static_cast<sms_listing*>(context)->entries.push_back(e);
}

}  // namespace

std::vector<std::string> sms_parseStorages(const std::string& line) {
  std::vector<std::string> names;
  if (line.rfind(CPMS_LEAD, 0) != 0) return names;
  std::string rest = trimmed(line.substr(sizeof CPMS_LEAD - 1));
  size_t end = rest.find(')');
  if (!rest.empty() && rest[0] == '(') {
    if (end == std::string::npos) return names;
    rest = rest.substr(1, end - 1);
  } else if (end != std::string::npos) {
    return names;
  }
  for (size_t at = 0; at < rest.size();) {
    size_t open = rest.find('"', at);
    if (open == std::string::npos) break;
    size_t close = rest.find('"', open + 1);
    if (close == std::string::npos) return {};
    std::string name = rest.substr(open + 1, close - open - 1);
    bool plain = !name.empty() && name.size() <= SMS_STORAGE_NAME_MAX;
    for (char c : name) plain = plain && (isupper(static_cast<unsigned char>(c)) || isdigit(static_cast<unsigned char>(c)));
    bool seen = false;
    for (const std::string& n : names) seen = seen || n == name;
    // Only a plain name goes back into a command.
    if (plain && !seen && names.size() < SMS_MAX_STORAGES) names.push_back(name);
    at = close + 1;
  }
  return names;
}

bool sms_parseEntry(const std::string& line, int* index, int* status, int* length) {
  if (line.rfind(CMGL_LEAD, 0) != 0) return false;
  std::vector<std::string> fields;
  std::string rest = line.substr(sizeof CMGL_LEAD - 1);
  for (size_t from = 0;;) {
    size_t comma = rest.find(',', from);
    fields.push_back(trimmed(rest.substr(from, comma == std::string::npos ? comma : comma - from)));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  // index,stat,[alpha],length: the alpha field may be absent or quoted.
  if (fields.size() < 3 || fields.size() > 4) return false;
  return plain_number(fields[0], MAX_INDEX, index) && plain_number(fields[1], MAX_STATUS, status) &&
         plain_number(fields.back(), MAX_TPDU_OCTETS, length);
}

int sms_read(v24_port* port, sms_listing* out) {
  trace_entry("sms_read");
  return sms_readEach(port, out, collect, out);
}

int sms_readEach(v24_port* port, sms_listing* out, sms_each each, void* context) {
  trace_entry("sms_readEach");
  *out = sms_listing{};
  entry_reader rd{out, each, context};
  std::string final;
  std::vector<std::string> info;
  const char* asked = CMD_PDU_MODE;
  int r = ask(port, asked, nullptr, &final);
  if (r == VR_OK) r = ask(port, asked = CMD_STORAGES, &info, &final);
  if (ends_dialogue(r)) return r;
  if (r != VR_OK) {
    out->refused = true;
    out->reason = why(r, asked, final);
    return VR_OK;
  }
  for (const std::string& line : info)
    if (out->storages.empty()) out->storages = sms_parseStorages(line);
  if (out->storages.empty()) {
    out->refused = true;
    out->reason = "AT+CPMS=? named no storage";
    return VR_OK;
  }
  for (const std::string& storage : out->storages) {
    r = list_storage(port, storage, &rd);
    if (ends_dialogue(r)) return r;
  }
  return VR_OK;
}
