#include "common/tools/walk.h"

#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/os/results.h"
#include "common/text/codepage.h"
#include "common/tools/connection.h"
#include "common/tools/path.h"
#include "common/tools/transfer.h"

namespace {

struct walker {
  vorn_session* s;
  const walk_visitor* visitor;
  uint64_t entries = 0;
  uint64_t passed_over = 0;  // names and folders left out, after their notes
};

bool succeeded(int result, const obex_packet* p) {
  return result == VR_OK && vorn_response_code(p) == OBEX_RSP_SUCCESS;
}

// A failed step's result as the walk passes it up: the exchange's own
// failure, or VR_FAILED for a refusal.
int failure_of(int result) { return result != VR_OK ? result : VR_FAILED; }

// The note handed on; VR_OK when the walk goes on past what it names, else
// the result the walk ends with.
int passed(walker* w, walk_note note) {
  bool go_on = w->visitor->noted(w->visitor->context, &note);
  bool may_go_on = note.kind != WALK_TOO_MANY && note.kind != WALK_NOT_BACK;
  if (!go_on || !may_go_on || walk_endsSession(note.result))
    return note.kind == WALK_TOO_MANY ? VR_BOUND : failure_of(note.result);
  ++w->passed_over;
  return VR_OK;
}

int walk_folder(walker* w, const std::string& where, const std::string& prefix, int depth);

// Into the folder `at`, its contents, and back up.
int walk_into(walker* w, const walk_entry& at) {
  uint64_t before = w->passed_over;
  int r = vtools_setPathListed(w->s, at.entry->name.c_str(), SETPATH_NO_CREATE);
  if (succeeded(r, &w->s->packet)) {
    r = walk_folder(w, at.where + at.shown + PATH_SEPARATOR_CHAR, at.path + PATH_SEPARATOR_CHAR,
                    at.depth + 1);
    if (r != VR_OK) return r;
    r = vtools_setPathParent(w->s);
    if (!succeeded(r, &w->s->packet)) return passed(w, {WALK_NOT_BACK, r, at.shown, at.where, ""});
  } else {
    r = passed(w, {WALK_NOT_ENTERED, r, at.shown, at.where, ""});
    if (r != VR_OK) return r;
  }
  const walk_visitor* v = w->visitor;
  if (v->leave != nullptr && v->leave(v->context, &at, w->passed_over == before) != 0)
    return VR_CALLER_STOP;
  return VR_OK;
}

// The current folder's listing, cut to the names that pass the rule (none
// when the listing failed and was passed over); VR_OK, or the result the
// walk ends with. Only the listing is held: a level of a wide tree costs no
// more than its entries.
int list_here(walker* w, const std::string& where, std::vector<listing_entry>* entries) {
  std::string parse_error;
  int r = listing_fetchEntries(w->s, entries, &parse_error);
  if (r != VR_OK) {
    int end = passed(w, {WALK_NOT_LISTED, r, "", where, parse_error});
    (void)vtools_abortIfUnderway(w->s, r);
    entries->clear();
    return end;
  }
  w->entries += entries->size();
  if (w->entries > WALK_MAX_ENTRIES) return passed(w, {WALK_TOO_MANY, VR_BOUND, "", where, ""});
  size_t kept = 0;
  std::string local;
  for (listing_entry& e : *entries) {
    if (e.name.empty()) continue;  // a memory card as some phones list it: nothing to name
    if (path_localName(e.name, cp_local(), &local) == PATH_NAME_OK) {
      if (&(*entries)[kept] != &e) (*entries)[kept] = std::move(e);
      ++kept;
      continue;
    }
    r = passed(w, {WALK_NAME, VR_OK, path_shownName(e.name), where, ""});
    if (r != VR_OK) return r;
  }
  entries->resize(kept);
  return VR_OK;
}

// The current folder's entries, each visited and each folder walked.
int walk_folder(walker* w, const std::string& where, const std::string& prefix, int depth) {
  if (depth > WALK_MAX_DEPTH) return passed(w, {WALK_TOO_DEEP, VR_OK, "", where, ""});
  std::vector<listing_entry> entries;
  int r = list_here(w, where, &entries);
  if (r != VR_OK) return r;
  const walk_visitor* v = w->visitor;
  if (v->listed != nullptr) v->listed(v->context, entries);
  for (const listing_entry& e : entries) {
    walk_entry at{&e, prefix + e.name, "", path_shownName(e.name), where, depth};
    (void)path_localName(e.name, cp_local(), &at.local);  // passed in list_here
    int step = v->visit(v->context, &at);
    if (step == WALK_STOP) return VR_CALLER_STOP;
    if (e.folder && step == WALK_ON) r = walk_into(w, at);
    if (r != VR_OK) return r;
    if (os_interrupted() != 0) return VR_INTERRUPTED;
  }
  return VR_OK;
}

}  // namespace

int walk_tree(vorn_session* s, const std::string& where, const walk_visitor* visitor) {
  walker w{s, visitor};
  int r = walk_folder(&w, where, "", 0);
  return r == VR_OK && w.passed_over > 0 ? VR_FAILED : r;
}

bool walk_endsSession(int result) {
  return result == VR_LINE_LOST || result == VR_INTERRUPTED || result == VR_NOTHING ||
         result == VR_TOO_SLOW || result == VR_IN_DOUBT;
}
