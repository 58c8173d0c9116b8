// The one walk of a phone's tree, for vorn_ls -R, vorn_get -r and
// vorn_rm -r: what each does with an entry is its visitor's.
//
// The walk starts in the session's current folder. Each folder's listing
// (listing_fetchEntries, cut to the names that pass the rule) is held while
// its entries go to the visitor in the listing's order; a folder's entry comes before its contents, which are
// walked then (SETPATH by its listed name, its listing, SETPATH to the
// parent), and `leave` comes once the walk is back above it, so a visitor
// can act top-down (print, make a local folder) and bottom-up (delete).
// One listing is held per level.
//
// Every listed name passes path_localName first (common/tools/path.h):
// one that fails is never handed on, entered or named in a request; the
// visitor gets a WALK_NAME note for it. An empty name is the exception:
// real phones list their memory card so, and it is passed over without a
// note. So whatever the phone lists, no request names a path outside the
// folder the walk began in.
//
// Bounds: a folder deeper than WALK_MAX_DEPTH below the first is not listed
// (WALK_TOO_DEEP); past WALK_MAX_ENTRIES entries in all the walk ends
// (WALK_TOO_MANY, the result VR_BOUND): a phone could present folders
// without end.
//
// Failures: a folder the phone will not enter or list (WALK_NOT_ENTERED,
// WALK_NOT_LISTED: its answer is still in the session's packet when the
// note comes) is passed over when the visitor's `noted` says so, unless
// the result ends the session (walk_endsSession); the way back up failing
// (WALK_NOT_BACK) ends the walk, which no longer knows where it is. A
// listing that failed with its GET still under way is aborted.
//
// Nothing here prints: the notes are the programs' to turn into lines.
//
// Results:
//   walk_tree       VR_OK when every entry was handed on; VR_FAILED when a
//                   name or folder was passed over (after its note);
//                   VR_CALLER_STOP when the visitor stopped it; VR_BOUND
//                   past the entry bound; else the failing exchange's
//                   result (a refusal counted as VR_FAILED), the phone then
//                   where the walk left it
//   walk_endsSession  whether a result ends the OBEX session: a lost line,
//                   an interrupt, and an exchange after which the answers
//                   may belong to other requests (one that timed out, one
//                   too slow, an answer to no request)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/session/session.h"
#include "common/tools/listing.h"

inline constexpr int WALK_MAX_DEPTH = 64;
inline constexpr uint64_t WALK_MAX_ENTRIES = 1000000;

// One entry as the walk hands it on.
struct walk_entry {
  const listing_entry* entry;
  std::string path;   // from where the walk began: listed names joined with '/'
  std::string local;  // the name in the local code set (path_localName)
  std::string shown;  // the name as messages show it (path_shownName)
  std::string where;  // the folder it is in, as the walk's lines give it
  int depth;          // 0 in the folder the walk began in
};

// What `visit` says of an entry.
enum walk_step : int {
  WALK_ON = 0,    // go on (into a folder's contents)
  WALK_PASS = 1,  // go on, but not into this folder
  WALK_STOP = 2,  // end the walk (VR_CALLER_STOP)
};

enum walk_note_kind : int {
  WALK_NAME,         // a listed name that passed path_localName's rule no
  WALK_TOO_DEEP,     // a folder below WALK_MAX_DEPTH, not listed
  WALK_TOO_MANY,     // past WALK_MAX_ENTRIES: the walk ends
  WALK_NOT_ENTERED,  // a folder the phone would not enter
  WALK_NOT_LISTED,   // a folder whose listing failed
  WALK_NOT_BACK,     // the way back up failed: the walk ends
};

struct walk_note {
  int kind;
  int result;               // the step's result (VR_OK for a refusal: see the packet)
  std::string shown;        // the name it concerns ("" for WALK_TOO_MANY)
  std::string where;        // the folder it is in (for WALK_TOO_DEEP, WALK_NOT_LISTED: itself)
  std::string parse_error;  // WALK_NOT_LISTED: the parser's complaint, "" for none
};

struct walk_visitor {
  // An entry: WALK_ON, WALK_PASS or WALK_STOP.
  int (*visit)(void* context, const walk_entry* at);
  // A folder `visit` let in, once the walk is back above it: `whole` when
  // all of its contents were handed on. 0 to go on, else stop. nullptr for
  // none.
  int (*leave)(void* context, const walk_entry* at, bool whole);
  // A folder's entries that passed the rule, before the first is visited;
  // nullptr for none.
  void (*listed)(void* context, const std::vector<listing_entry>& entries);
  // What the walk passed over or ended on: true to go on past it (where the
  // walk can), false to end with it.
  bool (*noted)(void* context, const walk_note* note);
  void* context;
};

int walk_tree(vorn_session* s, const std::string& where, const walk_visitor* visitor);
bool walk_endsSession(int result);
