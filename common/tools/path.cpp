#include "common/tools/path.h"

#include <climits>
#include <cstring>

#include "common/text/codepage.h"
#include "common/tools/listing.h"

namespace {

// The code set of a listing's names.
constexpr char CODESET_UTF8[] = "IBM-1208";

bool is_dots(const std::string& name) { return name == "." || name == ".."; }

}  // namespace

int path_split(const char* path, path_names* out) {
  out->names.clear();
  out->folder = false;
  const char* at = path[0] == PATH_SEPARATOR_CHAR ? path + 1 : path;
  while (*at != '\0') {
    const char* slash = std::strchr(at, PATH_SEPARATOR_CHAR);
    std::string name = slash != nullptr ? std::string(at, slash) : std::string(at);
    if (name.empty()) return PATH_EMPTY_NAME;  // only a name ending at '/' can be empty here
    if (is_dots(name)) return PATH_DOT_NAME;
    out->names.push_back(std::move(name));
    if (slash == nullptr) break;
    out->folder = slash[1] == '\0';
    at = slash + 1;
  }
  return PATH_OK;
}

std::string path_refusal(int check, const char* path) {
  if (check == PATH_DOT_NAME) return std::string("Path ") + path + " has a . or .. component.";
  return std::string("Empty folder name in path ") + path + ".";
}

std::string path_joined(const std::vector<std::string>& names, size_t from, size_t to) {
  std::string joined;
  for (size_t k = from; k < to && k < names.size(); ++k) {
    if (k > from) joined += PATH_SEPARATOR_CHAR;
    joined += names[k];
  }
  return joined;
}

bool path_isIrmc(const std::vector<std::string>& names) {
  return names.size() > 1 && names[0] == PATH_IRMC_TOP;
}

void path_cutFile(const path_names& path, std::vector<std::string>* folders, std::string* file) {
  const std::vector<std::string>& names = path.names;
  folders->clear();
  file->clear();
  if (path_isIrmc(names)) {
    // The IrMC service is asked for the object by its full name.
    *file = path_joined(names, 0, names.size());
    return;
  }
  size_t count = path.folder ? names.size() : names.size() - (names.empty() ? 0 : 1);
  folders->assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(count));
  if (count < names.size()) *file = names.back();
}

void path_cutLast(const std::string& path, std::string* folders, std::string* last) {
  std::string whole = path;
  if (!whole.empty() && whole.back() == PATH_SEPARATOR_CHAR) whole.pop_back();
  size_t slash = whole.rfind(PATH_SEPARATOR_CHAR);
  *folders = slash == std::string::npos ? "" : whole.substr(0, slash);
  *last = slash == std::string::npos ? whole : whole.substr(slash + 1);
}

int path_checkName(const std::string& name) {
  if (name.empty()) return PATH_NAME_EMPTY;
  if (is_dots(name)) return PATH_NAME_DOT;
  if (name.find(PATH_SEPARATOR_CHAR) != std::string::npos) return PATH_NAME_SEPARATOR;
  // A control character would make a name that forges lines or drives a
  // terminal wherever it is shown.
  if (listing_printable(name) != name) return PATH_NAME_CONTROL;
  if (name.size() > NAME_MAX) return PATH_NAME_TOO_LONG;
  return PATH_NAME_OK;
}

int path_localName(const std::string& utf8, const char* codeset, std::string* local) {
  int check = path_checkName(utf8);
  if (check != PATH_NAME_OK && check != PATH_NAME_TOO_LONG) return check;
  // The length that counts is the local one: a code set of one byte a
  // character holds more of a name than UTF-8 does.
  if (std::strcmp(codeset, CODESET_UTF8) == 0) {
    *local = utf8;
  } else if (!cp_convertText(CODESET_UTF8, codeset, utf8, local)) {
    return PATH_NAME_UNCONVERTIBLE;
  }
  return path_checkName(*local);
}

std::string path_inLocalCodeSet(const std::string& utf8) {
  std::string local;
  return listing_localName(utf8, &local) ? local : utf8;
}

std::string path_shownName(const std::string& utf8) {
  return path_inLocalCodeSet(listing_shown(utf8));
}
