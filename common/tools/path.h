// Phone paths and the names in them, by one rule for every program, the
// library and the mount: one bad path gets one message everywhere.
//
// A path is names separated by '/'. A leading '/' stands for the top
// folder and is dropped; a trailing '/' says the last name is a folder's.
// Every name between must be one: an empty name ("a//b", "//a") or a "."
// or ".." is refused, so no path climbs out of the folder it starts in.
// Below telecom/ (the IrMC service) an object is asked for by its whole
// path, not folder by folder.
//
// A name that a listing gives, or one a file is to be sent as, is one entry
// of one folder or it is refused: empty, ".", "..", a '/' inside, a control
// character (those listing_printable replaces), more than NAME_MAX bytes,
// or (for a listed name) no form in the local code set. Such a name is
// never entered, deleted, sent or made local: the phone may lie, and
// nothing it lists may make us act outside the folder the user named.
//
// Results:
//   path_split      PATH_OK with out->names holding the path's names (none
//                   for the top folder) and out->folder telling a trailing
//                   '/'; else PATH_EMPTY_NAME or PATH_DOT_NAME, with
//                   out->names holding the names before the bad one
//   path_refusal    the sentence for a path path_split refused, without
//                   "ERR: " ("Empty folder name in path a//b.")
//   path_joined     names[from, to) joined with '/' ("" for none)
//   path_isIrmc     whether the names lie below telecom/ (at least one
//                   name after it)
//   path_cutFile    the folders and the file of a path path_split accepted:
//                   the names before the last, and the last; below
//                   telecom/ no folders and the whole path as the file's
//                   name. The file is "" for a path that ends in '/' or
//                   names the top folder
//   path_cutLast    the path cut at its last '/' that is not a trailing
//                   one: *folders gets the part before it ("" for none),
//                   *last the name after it (without a trailing '/')
//   path_checkName  PATH_NAME_OK for a name that can be one entry of a
//                   folder (in any code set), else why not
//   path_localName  a listed name (UTF-8) in the code set `codeset`
//                   (characters it lacks as '?'): PATH_NAME_OK with *local;
//                   else why not (path_checkName of either form, or
//                   PATH_NAME_UNCONVERTIBLE), *local then unspecified
//   path_inLocalCodeSet  a UTF-8 text in the local code set (characters it
//                   lacks as '?'); the UTF-8 itself when it cannot be
//                   converted at all
//   path_shownName  a listed name as messages show it (listing_shown) in
//                   the local code set
#pragma once

#include <cstddef>
#include <string>
#include <vector>

inline constexpr char PATH_SEPARATOR_CHAR = '/';
// The IrMC service's folder: its objects have whole paths for names.
inline constexpr char PATH_IRMC_TOP[] = "telecom";

enum path_check : int {
  PATH_OK = 0,
  PATH_EMPTY_NAME = 1,  // "a//b"
  PATH_DOT_NAME = 2,    // a "." or ".." name
};

enum path_name : int {
  PATH_NAME_OK = 0,
  PATH_NAME_EMPTY,
  PATH_NAME_DOT,            // "." or ".."
  PATH_NAME_SEPARATOR,      // a '/' inside
  PATH_NAME_CONTROL,        // a control character
  PATH_NAME_TOO_LONG,       // more than NAME_MAX bytes
  PATH_NAME_UNCONVERTIBLE,  // no form in the code set asked for
};

struct path_names {
  std::vector<std::string> names;
  bool folder = false;  // the path ended in '/'
};

int path_split(const char* path, path_names* out);
std::string path_refusal(int check, const char* path);
std::string path_joined(const std::vector<std::string>& names, size_t from, size_t to);
bool path_isIrmc(const std::vector<std::string>& names);
void path_cutFile(const path_names& path, std::vector<std::string>* folders, std::string* file);
void path_cutLast(const std::string& path, std::string* folders, std::string* last);
int path_checkName(const std::string& name);
int path_localName(const std::string& utf8, const char* codeset, std::string* local);
std::string path_inLocalCodeSet(const std::string& utf8);
std::string path_shownName(const std::string& utf8);
