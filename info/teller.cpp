/*
 * Gathers what a phone says about itself from two sources and prints it as lines or as one JSON
 * object. The shared runner folders_main drives it through INFO_RUN: prepare hangs ask_modem into
 * the session's set-up, and tell does the rest on the connected session. Both sources fill the one
 * info_job that info_main owns, first the modem's answers, then the capability object, so the
 * printers run last and only read. Each value carries a has_ flag, or in the memories' case a list
 * that may be empty, and the printers leave out what is not set.
 */
#include "info/teller.h"

#include <cstdio>
#include <string>

#include "cli/folders.h"
#include "cli/options.h"
#include "common/obex/response.h"
#include "common/os/results.h"
#include "common/text/json.h"
#include "common/tools/connection.h"
#include "common/tools/info.h"
#include "common/tools/transfer.h"

namespace {

constexpr char OPT_JSON = 1;  // a long name only
const cli_option INFO_OPTIONS[] = {{OPT_JSON, "json", false}, {0, nullptr, false}};
constexpr int OPERANDS = 1;  // DEVICE
constexpr char CAPABILITY_TYPE[] = "x-obex/capability";
constexpr int BATTERY_CHARGING = 1;  // +CBC's first value

const cli_help INFO_HELP = {
    {"[OPTIONS] DEVICE", nullptr, nullptr},
    "Says what the phone on DEVICE is and holds: maker, model, revision, serial,\n"
    "battery and signal, and each memory's free and used bytes and its rules for\n"
    "names. What the phone does not say is left out.\n",
    "      --json               one JSON object instead of lines\n",
    "accepted; vorn_info shows no progress"};

const cli_program INFO_PROGRAM = {"vorn_info", INFO_OPTIONS, OPERANDS, OPERANDS,
                                  info_usage,  nullptr,      nullptr,  CLI_STATUS_USAGE};

// The run and the session hold this record as a bare void pointer, so what info_main hands over
// and the casts in ask_modem, fetch_capability and tell must all name this same type.
struct info_job {
  phone_info info;
};

// The set-up's hook in AT command mode.
int ask_modem(vorn_session* s, void* context) {
  auto* job = static_cast<info_job*>(context);
  return info_askModem(s, s->family == OBEX_MODE_ERICSSON, &job->info);
}

int prepare(folders_run* run) {
  run->data_on_stdout = cli_given(&run->args, OPT_JSON);  // a JSON reader takes JSON alone
  run->session->before_switch = ask_modem;
  run->session->before_switch_context = run->job;
  return VR_OK;
}

// The capability object into a text, bounded as listings are.
int keep(void* context, const uint8_t* data, uint32_t n) {
  auto* text = static_cast<std::string*>(context);
  // Checked before the append, so the text never passes the bound: a piece that ends exactly on it
  // is taken, one that would go a byte over is refused whole.
  if (text->size() + n > MAX_LISTING_BYTES) return EFBIG;
  text->append(reinterpret_cast<const char*>(data), n);
  return 0;
}

// A capability's memories stand for AT*EMEM's.
void prefer_capability(phone_info* info) {
  // One capability memory with a free count is enough to drop every AT*EMEM entry, whatever its
  // type. If the capability gives only name rules, both kinds stay in the list and both are
  // printed.
  bool given = false;
  for (const auto& m : info->memory) given = given || (!m.from_emem && m.has_free);
  if (!given) return;
  std::vector<info_memory> kept;
  for (const auto& m : info->memory)
    if (!m.from_emem) kept.push_back(m);
  info->memory = kept;
}

int fetch_capability(folders_run* run) {
  auto* job = static_cast<info_job*>(run->job);
  vorn_session* s = run->session;
  std::string xml;
  s->transfer = vorn_transfer{};
  s->transfer.sink = keep;
  s->transfer.context = &xml;
  int r = vtools_getFileByType(s, CAPABILITY_TYPE);
  // The sink's context points at the local xml, so the transfer is cleared before this frame ends.
  s->transfer = vorn_transfer{};
  // A refusal such as 404 also comes with VR_OK, as the exchange itself worked; only the response
  // code tells that there is no object to read.
  if (r == VR_OK && vorn_response_code(&s->packet) == OBEX_RSP_SUCCESS)
    (void)info_readCapability(xml, &job->info);
  // Only a session that cannot go on fails the run: the capability is optional.
  if (folders_sessionEnded(r)) {
    folders_report(s, r, "the capability object", "");
    return r;
  }
  (void)vtools_abortIfUnderway(s, r);
  prefer_capability(&job->info);
  return VR_OK;
}

void print_lines(const phone_info& i) {
  if (i.has_maker) std::printf("maker: %s\n", i.maker.c_str());
  if (i.has_model) std::printf("model: %s\n", i.model.c_str());
  if (i.has_revision) std::printf("revision: %s\n", i.revision.c_str());
  if (i.has_serial) std::printf("serial: %s\n", i.serial.c_str());
  if (i.has_battery)
    std::printf("battery: %d%%%s\n", i.battery_percent,
                i.battery_connection == BATTERY_CHARGING ? ", charging" : "");
  if (i.has_signal) std::printf("signal: %d dBm (%d of %d)\n", i.signal_dbm, i.signal, INFO_SIGNAL_MAX);
  for (const auto& m : i.memory) {
    const char* type = m.type.empty() ? "?" : m.type.c_str();
    // A used count without a free one gets no line here, while json_memory still gives it.
    if (m.has_free && m.has_used)
      std::printf("memory %s: %llu bytes free, %llu used\n", type,
                  static_cast<unsigned long long>(m.free), static_cast<unsigned long long>(m.used));
    else if (m.has_free)
      std::printf("memory %s: %llu bytes free\n", type, static_cast<unsigned long long>(m.free));
    if (m.has_name_limit)
      std::printf("names %s: at most %u bytes, case %s\n", type, m.name_limit,
                  m.case_sensitive ? "kept" : "folded");
  }
}

std::string json_field(const char* key, const std::string& value) {
  return json_quoted(key) + ":" + json_quoted(value);
}

std::string json_memory(const info_memory& m) {
  // The type opens the object and the source closes it, both unconditionally, so optional fields
  // can bring their own leading comma. A memory DEV with only 1048576 free from AT*EMEM gives
  // {"type":"DEV","free":1048576,"from":"AT*EMEM"}.
  std::string out = "{" + json_field("type", m.type);
  if (m.has_free) out += ",\"free\":" + std::to_string(m.free);
  if (m.has_used) out += ",\"used\":" + std::to_string(m.used);
  if (m.has_name_limit) {
    out += ",\"name_max\":" + std::to_string(m.name_limit);
    out += std::string(",\"case_sensitive\":") + (m.case_sensitive ? "true" : "false");
  }
  return out + "," + json_field("from", m.from_emem ? "AT*EMEM" : "capability") + "}";
}

void print_json(const phone_info& i) {
  std::vector<std::string> fields;
  if (i.has_maker) fields.push_back(json_field("maker", i.maker));
  if (i.has_model) fields.push_back(json_field("model", i.model));
  if (i.has_revision) fields.push_back(json_field("revision", i.revision));
  if (i.has_serial) fields.push_back(json_field("serial", i.serial));
  if (i.has_battery)
    fields.push_back("\"battery\":{\"percent\":" + std::to_string(i.battery_percent) +
                     ",\"charging\":" +
                     (i.battery_connection == BATTERY_CHARGING ? "true" : "false") + "}");
  if (i.has_signal)
    fields.push_back("\"signal\":{\"rssi\":" + std::to_string(i.signal) +
                     ",\"dbm\":" + std::to_string(i.signal_dbm) + "}");
  if (!i.memory.empty()) {
    std::string list;
    for (const auto& m : i.memory) list += (list.empty() ? "" : ",") + json_memory(m);
    fields.push_back("\"memory\":[" + list + "]");
  }
  std::string out;
  // No field is ever an empty string, so an empty out means the first one, which takes no comma;
  // with no fields at all the result is {}.
  for (const auto& f : fields) out += (out.empty() ? "" : ",") + f;
  std::printf("{%s}\n", out.c_str());
}

int tell(folders_run* run) {
  int r = fetch_capability(run);
  if (r != VR_OK) return r;
  const phone_info& info = static_cast<info_job*>(run->job)->info;
  if (cli_given(&run->args, OPT_JSON)) print_json(info);
  else print_lines(info);
  // Output to a file or pipe may sit in the buffer until now, so a failed write, such as on a full
  // disk, may show only at this flush and then fails the run.
  return std::fflush(stdout) == 0 ? VR_OK : VR_FAILED;
}

const folders_program INFO_RUN = {&INFO_PROGRAM, nullptr, nullptr, prepare, tell, true};

}  // namespace

void info_usage() { cli_printHelp("vorn_info", &INFO_HELP); }

int info_main(int argc, char** argv) {
  info_job job;
  return folders_main(&INFO_RUN, argc, argv, &job);
}
