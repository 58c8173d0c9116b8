#include "common/tools/action.h"

#include "common/log/log.h"
#include "common/obex/packet.h"
#include "common/obex/response.h"
#include "common/os/results.h"
#include "common/tools/path.h"
#include "common/tools/transfer.h"

namespace {

// Every name of a split path can be one entry of a folder.
bool names_fit(const path_names& p) {
  for (const auto& n : p.names) {
    if (path_checkName(n) != PATH_NAME_OK) return false;
  }
  return true;
}

// Whether `inner` starts with all of `outer`'s names.
bool starts_with(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  if (inner.size() < outer.size()) return false;
  for (size_t i = 0; i < outer.size(); ++i) {
    if (inner[i] != outer[i]) return false;
  }
  return true;
}

int split_checked(const char* path, path_names* out) {
  int check = path_split(path, out);
  if (check != PATH_OK) return check;
  if (out->names.empty()) return ACTION_PLAN_TOP;
  if (!names_fit(*out)) return ACTION_PLAN_NAME;
  return path_isIrmc(out->names) ? ACTION_PLAN_IRMC : ACTION_PLAN_OK;
}

// The phone's answer says it has no ACTION at all: Not Implemented always;
// Bad Request and Forbidden while it never did one.
bool refuses_action(const vorn_session* s, int32_t code) {
  if (code == OBEX_RSP_NOT_IMPLEMENTED) return true;
  return s->action == ACTION_UNKNOWN &&
         (code == OBEX_RSP_BAD_REQUEST || code == OBEX_RSP_FORBIDDEN);
}

int add_text(obex_packet* p, int (*add)(obex_packet*, const char*), const char* text) {
  int r = add(p, text);
  return r == VR_NO_ROOM ? VR_TOO_BIG : r;
}

int add_name(obex_packet* p, const char* text) { return obex_hi_name3(p, text, 0); }

}  // namespace

int action_plan(const char* from, const char* to, action_paths* out) {
  trace_entry("action_plan");
  path_names a, b;
  int check = split_checked(from, &a);
  if (check == ACTION_PLAN_OK) check = split_checked(to, &b);
  if (check != ACTION_PLAN_OK) return check;
  if (a.names == b.names) return ACTION_PLAN_SAME;
  if (starts_with(b.names, a.names)) return ACTION_PLAN_INSIDE;
  size_t shared = 0;
  while (shared + 1 < a.names.size() && shared + 1 < b.names.size() &&
         a.names[shared] == b.names[shared])
    ++shared;
  out->folders.assign(a.names.begin(), a.names.begin() + static_cast<std::ptrdiff_t>(shared));
  out->from = path_joined(a.names, shared, a.names.size());
  out->to = path_joined(b.names, shared, b.names.size());
  out->from_name = a.names.back();
  out->to_name = b.names.back();
  return ACTION_PLAN_OK;
}

std::string action_planRefusal(int check, const char* from, const char* to) {
  std::string f(from), t(to);
  switch (check) {
    case PATH_EMPTY_NAME:
    case PATH_DOT_NAME: {
      path_names probe;
      return path_refusal(check, path_split(from, &probe) != PATH_OK ? from : to);
    }
    case ACTION_PLAN_TOP: return "The top folder cannot be copied or moved.";
    case ACTION_PLAN_NAME: return "A name of " + f + " or " + t + " cannot name a file on the phone.";
    case ACTION_PLAN_IRMC: return "The objects below telecom/ cannot be copied or moved.";
    case ACTION_PLAN_SAME: return f + " and " + t + " are the same file.";
    case ACTION_PLAN_INSIDE: return "Cannot move " + f + " into itself, " + t + ".";
    default: return "The paths " + f + " and " + t + " cannot be used.";
  }
}

int action_send(vorn_session* s, uint8_t action_id, const std::string& from,
                const std::string& to) {
  trace_entry("action_send");
  if (s->action == ACTION_NONE) return session_fail(s, VR_UNSUPPORTED, STEP_ACTION);
  obex_packet* p = &s->packet;
  int r = obex_opcode_action(p);
  if (r == VR_OK) r = vtools_addConnectionId(s);
  if (r == VR_OK) r = add_text(p, add_name, from.c_str());
  if (r == VR_OK) r = add_text(p, obex_hi_destName3, to.c_str());
  if (r == VR_OK) r = obex_hi_actionId(p, action_id);
  if (r == VR_NO_ROOM) r = VR_TOO_BIG;
  if (r == VR_OK) r = vtools_exchange(s);
  if (r != VR_OK) return session_fail(s, r, STEP_ACTION);
  int32_t code = vorn_response_code(p);
  if (code == OBEX_RSP_SUCCESS) s->action = ACTION_WORKS;
  if (!refuses_action(s, code)) return VR_OK;
  s->action = ACTION_NONE;
  s->action_refusal = code;
  return session_fail(s, VR_UNSUPPORTED, STEP_ACTION);
}

bool action_absent(const vorn_session* s) { return s->action == ACTION_NONE; }
