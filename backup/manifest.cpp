#include "backup/manifest.h"

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

namespace {

constexpr uint32_t READ_PIECE = 65536;

// The member `key` of an object when it is a string; "" otherwise.
std::string text_of(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

void take_item(const nlohmann::json& it, manifest_earlier* out) {
  auto size = it.find("size");
  manifest_file f;
  f.path = text_of(it, "path");
  std::string kind = text_of(it, "kind");
  if (kind.empty() || f.path.empty() || size == it.end() || !size->is_number_unsigned()) return;
  if (kind != "file") {
    out->others.push_back({kind, f.path, size->get<uint64_t>(), text_of(it, "time"),
                           text_of(it, "sha256")});
    return;
  }
  f.size = size->get<uint64_t>();
  f.time = text_of(it, "time");
  f.sha256 = text_of(it, "sha256");
  f.gone_since = text_of(it, "gone_since");
  out->files.push_back(std::move(f));
}

manifest_part part_of(const nlohmann::json& part) {
  manifest_part p{text_of(part, "state"), text_of(part, "why"), -1,
                  text_of(part, "change_counter"), text_of(part, "database_id")};
  auto count = part.find("count");
  if (count != part.end() && count->is_number_unsigned())
    p.count = static_cast<long>(count->get<uint64_t>());
  return p;
}

long messages_of(const nlohmann::json& m) {
  auto parts = m.find("parts");
  if (parts == m.end() || !parts->is_object()) return -1;
  auto messages = parts->find("messages");
  if (messages == parts->end() || !messages->is_object()) return -1;
  auto count = messages->find("count");
  if (count == messages->end() || !count->is_number_unsigned()) return -1;
  return static_cast<long>(count->get<uint64_t>());
}

}  // namespace

bool manifest_read(HFILE dir, manifest_earlier* out) {
  *out = manifest_earlier{};
  std::string text;
  if (manifest_readFile(dir, MANIFEST_NAME, MANIFEST_MAX_BYTES, &text) != NO_ERROR) return false;
  nlohmann::json m = nlohmann::json::parse(text, nullptr, false);
  if (!m.is_object()) return false;
  out->messages = messages_of(m);
  auto parts = m.find("parts");
  if (parts != m.end() && parts->is_object())
    for (const auto& [name, part] : parts->items())
      if (part.is_object()) {
        out->parts[name] = part_of(part);
        if (!text_of(part, "database_id").empty())
          out->database_ids[name] = text_of(part, "database_id");
      }
  auto items = m.find("items");
  if (items != m.end() && items->is_array())
    for (const nlohmann::json& it : *items)
      if (it.is_object()) take_item(it, out);
  std::stable_sort(out->files.begin(), out->files.end(),
                   [](const manifest_file& a, const manifest_file& b) { return a.path < b.path; });
  return true;
}

const manifest_file* manifest_find(const manifest_earlier& m, const std::string& path) {
  auto it =
      std::lower_bound(m.files.begin(), m.files.end(), path,
                       [](const manifest_file& f, const std::string& p) { return f.path < p; });
  return it != m.files.end() && it->path == path ? &*it : nullptr;
}

APIRET manifest_readFile(HFILE folder, const char* name, uint64_t bound, std::string* text) {
  text->clear();
  HFILE file = 0;
  APIRET rc = os_open_file_at(folder, name, OS_AT_READ, &file);
  if (rc != NO_ERROR) return rc;
  std::vector<char> piece(READ_PIECE);
  for (uint32_t got = 1; rc == NO_ERROR && got > 0 && text->size() <= bound;) {
    rc = os_read_at(file, piece.data(), READ_PIECE, text->size(), &got);
    if (rc == NO_ERROR) text->append(piece.data(), got);
  }
  DosClose(file);
  return rc == NO_ERROR && text->size() > bound ? EFBIG : rc;
}
