// Copying and moving on the phone itself: the OBEX ACTION request, which
// carries the object's Name, the DestName it is to have and an Action Id
// (copy or move; a move within one folder is a rename). Only the bytes of
// one request cross the line, whatever the file's size.
//
// Both names of a request go from the folder the two paths share: the
// caller enters action_plan's `folders` first (SETPATH, as any walk), then
// action_send sends the rest of each path, its names joined by '/'. So no
// name climbs ("..") and the path rule (common/tools/path.h) holds for both
// paths, name by name.
//
// Most phones have no ACTION. A phone that answers 501 Not Implemented, or
// before it ever did one 400 Bad Request or 403 Forbidden, has none: the
// session remembers it (session.h: action, action_refusal) and asks no
// more. Callers that can check a destination first (a listing) do so, so
// that the first ACTION of a session does not meet a name that exists.
//
// Results:
//   action_plan     ACTION_PLAN_OK with *out filled; else why the two paths
//                   cannot go into one ACTION: a path_check of path_split
//                   (PATH_EMPTY_NAME, PATH_DOT_NAME), ACTION_PLAN_TOP (a
//                   path names the top folder), ACTION_PLAN_NAME (a name
//                   that cannot be one entry of a folder), ACTION_PLAN_IRMC
//                   (below telecom/, which has no folders), ACTION_PLAN_SAME
//                   (both name one object), ACTION_PLAN_INSIDE (`to` lies
//                   inside `from`); *out then unspecified
//   action_planRefusal  the sentence for a refused plan, without "ERR: "
//   action_send     VR_OK when the phone answered (the answer in the packet;
//                   SUCCESS: done, the session's action ACTION_WORKS);
//                   VR_UNSUPPORTED when the phone has no ACTION (it just
//                   said so, its answer in the packet, or it said so
//                   before and nothing was sent); else the exchange's
//                   failure (transfer.h); each failure left in the status
//                   with STEP_ACTION
//   action_absent   whether the session knows the phone has no ACTION
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/session/session.h"

enum action_plan_check : int {
  ACTION_PLAN_OK = 0,  // PATH_OK
  // 1 and 2 are path_split's PATH_EMPTY_NAME and PATH_DOT_NAME.
  ACTION_PLAN_TOP = 10,
  ACTION_PLAN_NAME,
  ACTION_PLAN_IRMC,
  ACTION_PLAN_SAME,
  ACTION_PLAN_INSIDE,
};

struct action_paths {
  std::vector<std::string> folders;  // shared by both paths: entered first
  std::string from;                  // below them, names joined by '/'
  std::string to;
  std::string from_name;  // the last name of each path
  std::string to_name;
};

int action_plan(const char* from, const char* to, action_paths* out);
std::string action_planRefusal(int check, const char* from, const char* to);
int action_send(vorn_session* s, uint8_t action_id, const std::string& from,
                const std::string& to);
bool action_absent(const vorn_session* s);
