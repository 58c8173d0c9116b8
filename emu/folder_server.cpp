/*
 * Answers OBEX requests from a folder on the computer, so that the emulated phone serves listings,
 * files, uploads, deletes, copies and moves. server_answer is the entry: server_refusal checks the
 * packet first, an inbox session filters it again, then the opcode picks the handler, which reads
 * the headers with read_headers. FolderServer carries the state between packets: the current
 * folder, the object being sent, the object being received and the kind of service the last
 * CONNECT opened. A long GET or PUT runs over several calls, and end_object and end_put bring
 * their halves of that state back to idle. Uploads gather in a temporary file, or in memory for
 * IrMC, and take effect only at the final packet.
 */
#include "emu/folder_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "emu/irmc.h"

namespace {

constexpr uint8_t FOLDER_BROWSING_UUID[16] = {0xF9, 0xEC, 0x7B, 0xC4, 0x95, 0x3C, 0x11, 0xD2,
                                              0x98, 0x4E, 0x52, 0x54, 0x00, 0xDC, 0x9E, 0x09};
constexpr char IRMC_TARGET[] = "IRMC-SYNC";
// The Target is compared over exactly these bytes, without a terminating NUL.
constexpr size_t IRMC_TARGET_LEN = 9;
constexpr char IRMC_TOP[] = "telecom";
constexpr char LISTING_TYPE[] = "x-obex/folder-listing";
constexpr char CAPABILITY_TYPE[] = "x-obex/capability";
// One identifier byte and a four-byte value.
constexpr size_t LENGTH_HEADER_LEN = 5;
// One identifier byte and a two-byte length that counts these three bytes too.
constexpr size_t BODY_HEADER_LEN = 3;
// The Length header holds 32 bits, so next_packet leaves it out for a larger file.
constexpr uint64_t MAX_LENGTH_VALUE = 0xFFFFFFFFu;

// One piece of an object's body: its bytes where they are in the request,
// which outlives the headers read from it (a 64 KiB body is not copied).
struct BodyPiece {
  bool end;  // End-of-Body
  std::string_view data;
};

// The headers of a request that the server reads.
struct Headers {
  // server_refusal turns a packet with walked false away before its handler runs, so the handlers
  // themselves do not look at it again.
  bool walked = true;     // every header fits and they end where the packet ends
  // Kept apart from has_connection_id because server_refusal accepts the id only as the first
  // header, wherever else it may also stand.
  bool id_first = false;  // the first header is a Connection Id
  uint32_t first_id = 0;
  bool has_name = false;
  // When this is false, name may hold the part converted before the bad unit, so it must be
  // checked before name is used.
  bool name_ok = true;  // valid UTF-16 without NUL characters
  std::string name;     // UTF-8
  bool has_type = false;
  std::string type;  // bytes, a terminating NUL removed
  bool has_target = false;
  std::string target;
  bool has_length = false;
  uint32_t length = 0;
  bool has_connection_id = false;
  uint32_t connection_id = 0;
  bool has_time = false;
  std::string time;  // the Time header's bytes
  bool has_dest_name = false;
  bool dest_name_ok = true;
  std::string dest_name;  // UTF-8
  bool has_action_id = false;
  uint8_t action_id = 0;
  // One packet may carry several pieces; they are kept in the order they came, and End-of-Body
  // must be the last of them.
  std::vector<BodyPiece> body;
};

// Big-endian. The caller makes sure that at + 1 lies inside the string; the casts to uint8_t keep
// bytes above 0x7F from turning negative.
uint32_t get16(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}

uint32_t get32(const std::string& s, size_t at) { return get16(s, at) << 16 | get16(s, at + 2); }

void append32(std::string* s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s->push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Overwrites two bytes that must already be there, which is why the packet builders size the
// string first and fill in the length afterwards.
void put16(std::string* s, size_t at, size_t v) {
  (*s)[at] = static_cast<char>((v >> 8) & 0xFF);
  (*s)[at + 1] = static_cast<char>(v & 0xFF);
}

// The ranges decide on one to four bytes: U+20AC falls in the third and becomes E2 82 AC.
// Surrogates must have been joined before, as name_to_utf8 does.
void append_utf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Big-endian 16-bit units, one terminating 0000 allowed, to UTF-8. False
// for an odd byte count, a lone surrogate or a NUL inside the name.
bool name_to_utf8(const std::string& units, std::string* out) {
  out->clear();
  if (units.size() % 2 != 0) return false;
  size_t n = units.size() / 2;
  // Only one terminator is taken off; a second zero unit is then met in the loop and makes the
  // name invalid.
  if (n > 0 && get16(units, 2 * (n - 1)) == 0) --n;
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = get16(units, 2 * i);
    if (u == 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= n) return false;
      uint32_t low = get16(units, 2 * (i + 1));
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Each half of a pair gives ten bits: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      // The extra ++i then skips the low half.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    append_utf8(out, u);
  }
  return true;
}

// Walks the headers from `start`; stops at a header that does not fit
// (walked false).
Headers read_headers(const std::string& req, size_t start) {
  Headers h;
  size_t at = start;
  while (at < req.size()) {
    uint8_t hi = static_cast<uint8_t>(req[at]);
    size_t len;
    // The top two bits of the identifier give the header's form: 00 and 40 carry a two-byte length
    // that includes the three leading bytes, 80 has one value byte, C0 four. A length field that
    // is itself cut off counts as 0 and so is refused below.
    switch (hi & 0xC0) {
      case 0x00:
      case 0x40: len = at + 3 <= req.size() ? get16(req, at + 1) : 0; break;
      case 0x80: len = 2; break;
      default: len = 5; break;
    }
    // A length below 3 could not even cover its own header, and a length of 0 would keep the loop
    // on the same spot for ever.
    if ((len < 3 && (hi & 0x80) == 0) || at + len > req.size()) {
      h.walked = false;
      return h;
    }
    if (hi == HI_BODY || hi == HI_END_OF_BODY) {
      // The view points into req, so a Headers value must not be used after the request string is
      // changed or gone.
      h.body.push_back({hi == HI_END_OF_BODY, std::string_view(req).substr(at + 3, len - 3)});
      at += len;
      continue;
    }
    // A 1-byte header may end the packet two bytes after its start.
    std::string value = (hi & 0x80) ? std::string() : req.substr(at + 3, len - 3);
    if ((hi & 0xC0) == 0x80) {
      if (hi == HI_ACTION_ID) {
        h.has_action_id = true;
        h.action_id = static_cast<uint8_t>(req[at + 1]);
      }
    } else if ((hi & 0xC0) == 0xC0) {
      uint32_t v = get32(req, at + 1);
      if (at == start && hi == HI_CONNECTION_ID) {
        h.id_first = true;
        h.first_id = v;
      }
      if (hi == HI_LENGTH) {
        h.has_length = true;
        h.length = v;
      } else if (hi == HI_CONNECTION_ID) {
        h.has_connection_id = true;
        h.connection_id = v;
      }
    } else if (hi == HI_NAME) {
      h.has_name = true;
      h.name_ok = name_to_utf8(value, &h.name);
    } else if (hi == HI_DEST_NAME) {
      h.has_dest_name = true;
      h.dest_name_ok = name_to_utf8(value, &h.dest_name);
    } else if (hi == HI_TYPE) {
      h.has_type = true;
      // Only one NUL is removed, so that a type sent with its terminator compares equal to the
      // constants above.
      if (!value.empty() && value.back() == '\0') value.pop_back();
      h.type = value;
    } else if (hi == HI_TARGET) {
      h.has_target = true;
      h.target = value;
    } else if (hi == HI_TIME) {
      h.has_time = true;
      h.time = value;
    }
    at += len;
  }
  return h;
}

std::string short_response(uint8_t code) {
  return std::string{static_cast<char>(code), 0x00, 0x03};
}

// Whether a path below the root lies in the IrMC stores' folder, which
// only the IrMC service changes.
bool in_irmc_tree(const std::vector<std::string>& parts) {
  // Looks at the first name only, so the path must be counted from the root and not from the
  // current folder. The callers put the current folder in front for that reason.
  return !parts.empty() && parts[0] == IRMC_TOP;
}

// One folder or file name, never a way out of the folder.
bool plain_name(const std::string& n) {
  // The server's paths are built from names that passed this check, which is what keeps a request
  // inside the root.
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos;
}

std::string folder_path(const FolderServer* s, const std::vector<std::string>& folder) {
  std::string p = s->root;
  for (const auto& c : folder) p += "/" + c;
  return p;
}

bool is_dir(const std::string& path) {
  struct stat st;
  // stat follows a symbolic link, so a link to a folder counts as a folder here; answer_delete
  // uses lstat instead.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Can be called with nothing open. With sending false, the next GET starts a new object instead of
// continuing this one.
void end_object(FolderServer* s) {
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  s->sending = false;
  s->object.clear();
  s->offset = s->total = 0;
}

// Drops the object being received: its temporary file goes.
void end_put(FolderServer* s) {
  if (s->put_fd >= 0) close(s->put_fd);
  // finish_put clears put_temp after its rename, so a finished object is not touched here; after a
  // failure the name is still set and the half file is removed.
  if (!s->put_temp.empty()) unlink(s->put_temp.c_str());
  s->put_fd = -1;
  s->put_temp.clear();
  s->put_target.clear();
  s->receiving = false;
  // -1 stands for "no Length header came", since 0 is a real length, that of an empty file.
  s->put_length = -1;
  s->put_count = 0;
  s->put_body_seen = s->put_end_seen = false;
  s->put_has_time = false;
  s->irmc_receiving = false;
  s->irmc_name.clear();
  s->irmc_body.clear();
}

// File names may hold characters that would end the attribute or start a tag: a&b is listed as
// a&amp;b. Other bytes pass unchanged.
void xml_escaped(std::string* out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&quot;"; break;
      case '\'': *out += "&apos;"; break;
      default: out->push_back(c);
    }
  }
}

struct Entry {
  std::string name;
  bool folder;
  uint64_t size;
  time_t modified;
};

constexpr int TIME_YEAR_LAST = 9999;  // four digits

// The "modified" attribute of a time, with its leading space; "" when the
// listing says none or the year has no four digits.
std::string modified_attribute(ListingTimes times, time_t t) {
  tm parts{};
  bool utc = times == ListingTimes::Utc;
  if (times == ListingTimes::None) return "";
  // The reentrant calls return null for a time they cannot express; the entry is then listed
  // without the attribute.
  if ((utc ? gmtime_r(&t, &parts) : localtime_r(&t, &parts)) == nullptr) return "";
  int year = parts.tm_year + 1900;
  if (year < 0 || year > TIME_YEAR_LAST) return "";
  char text[32];
  strftime(text, sizeof text, utc ? "%Y%m%dT%H%M%SZ" : "%Y%m%dT%H%M%S", &parts);
  return std::string(" modified=\"") + text + "\"";
}

// The folder-listing object of `path`; false when it cannot be read.
bool build_listing(const std::string& path, bool at_root, ListingTimes times, std::string* xml) {
  DIR* d = opendir(path.c_str());
  if (!d) return false;
  std::vector<Entry> entries;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // An entry that vanished since readdir, or a link to nothing, is left out instead of failing
    // the whole listing.
    if (stat((path + "/" + name).c_str(), &st) != 0) continue;
    // Devices, sockets and pipes match neither test and stay out of the listing.
    if (S_ISDIR(st.st_mode)) entries.push_back({name, true, 0, st.st_mtime});
    else if (S_ISREG(st.st_mode))
      entries.push_back({name, false, static_cast<uint64_t>(st.st_size), st.st_mtime});
  }
  closedir(d);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Folders come first, then names in byte order. readdir promises no order, so without the sort
    // the same folder could give different listings.
    return a.folder != b.folder ? a.folder : a.name < b.name;
  });
  *xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE folder-listing SYSTEM \"obex-folder-listing.dtd\">\n"
      "<folder-listing version=\"1.0\">\n";
  // The top folder has no parent to offer, so the element is left out there.
  if (!at_root) *xml += "<parent-folder/>\n";
  for (const auto& e : entries) {
    *xml += e.folder ? "<folder name=\"" : "<file name=\"";
    xml_escaped(xml, e.name);
    *xml += "\"";
    if (!e.folder) *xml += " size=\"" + std::to_string(e.size) + "\"";
    *xml += modified_attribute(times, e.modified) + "/>\n";
  }
  *xml += "</folder-listing>\n";
  return true;
}

// The names of a path of plain names ("a/b"); false for any other.
bool split_plain(const std::string& name, std::vector<std::string>* parts) {
  size_t from = 0;
  for (;;) {
    size_t slash = name.find('/', from);
    std::string part =
        name.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    // An empty part fails as well, so "/a", "a/" and "a//b" are refused, as is an empty name. The
    // parts found before the bad one stay in *parts.
    if (!plain_name(part)) return false;
    parts->push_back(part);
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return true;
}

// The file a GET names: one plain name in the current folder, or for the
// IrMC service a path of plain names below the root.
bool file_path(const FolderServer* s, const std::string& name, std::string* path) {
  // An IrMC name counts from the root whatever the current folder is, and may have several parts;
  // outside IrMC a slash in the name is refused.
  if (!s->irmc) {
    if (!plain_name(name)) return false;
    *path = folder_path(s, s->folder) + "/" + name;
    return true;
  }
  std::vector<std::string> parts;
  if (!split_plain(name, &parts)) return false;
  *path = folder_path(s, parts);
  return true;
}

// Reads up to n bytes at `offset`; the count read (short at end of file).
size_t read_at(int fd, char* into, size_t n, uint64_t offset) {
  // pread may return fewer bytes than asked for, so it is repeated until n are there. It takes its
  // own offset, which leaves the position of the descriptor out of play.
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd, into + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

// The next packet of the object being sent.
void next_packet(FolderServer* s, std::string* rsp) {
  // Builds one response whole: head, Length in the first packet of a file, body header, data.
  // start_object must have succeeded before. With a packet limit of 1024, a first packet that has
  // Length uses 3 + 5 + 3 bytes for headers, which leaves room for 1013 bytes of data; later
  // packets hold 1018.
  size_t max = s->packet_max;
  // Listings and the capability object lie in memory with fd -1 and get no Length. The last test
  // leaves the header out when no body byte would fit beside it.
  bool with_length = s->first_packet && s->fd >= 0 && s->total <= MAX_LENGTH_VALUE &&
                     max >= HEAD_LEN + LENGTH_HEADER_LEN + BODY_HEADER_LEN + 1;
  size_t head = HEAD_LEN + (with_length ? LENGTH_HEADER_LEN : 0);
  size_t room = max - head - BODY_HEADER_LEN;
  // trickle caps the data of each packet and 0 means no cap: with 10, an object of 25 bytes goes
  // out as 10, 10 and 5.
  if (s->trickle != 0 && s->trickle < room) room = s->trickle;
  uint64_t left = s->total - s->offset;
  // An object that fits exactly ends in this packet, so no empty one follows it. An empty object
  // still gets one packet, with an empty End-of-Body.
  bool last = left <= room;
  size_t n = last ? static_cast<size_t>(left) : room;
  rsp->assign(head + BODY_HEADER_LEN + n, '\0');
  char* data = rsp->data() + head + BODY_HEADER_LEN;
  if (s->fd >= 0) {
    size_t got = read_at(s->fd, data, n, s->offset);
    // The size was taken when the file was opened. If fewer bytes are there now, the packet is cut
    // to what was read, so that no zero padding goes out as data.
    if (got < n) {  // the file shrank: end the object here
      last = true;
      n = got;
      rsp->resize(head + BODY_HEADER_LEN + n);
    }
  } else {
    memcpy(data, s->object.data() + s->offset, n);
  }
  (*rsp)[0] = static_cast<char>(last ? RSP_SUCCESS : RSP_CONTINUE);
  // Written only now because a short read may have changed the size of the packet.
  put16(rsp, 1, rsp->size());
  if (with_length) {
    // A short body: the Length promises one packet's body more than comes.
    uint64_t announced = s->claimed_length != 0 ? s->claimed_length
                                                : s->total + (s->short_body ? room : 0);
    (*rsp)[3] = static_cast<char>(HI_LENGTH);
    for (int i = 0; i < 4; ++i)
      (*rsp)[4 + static_cast<size_t>(i)] = static_cast<char>((announced >> (24 - 8 * i)) & 0xFF);
  }
  (*rsp)[head] = static_cast<char>(last ? HI_END_OF_BODY : HI_BODY);
  put16(rsp, head + 1, BODY_HEADER_LEN + n);
  s->offset += n;
  s->first_packet = false;
  // Closes the file at once, so the next GET is read as a request for a new object.
  if (last) end_object(s);
}

// The inbox of an Object Push session, made when missing.
uint8_t open_inbox(FolderServer* s) {
  std::string path = s->root + "/" + INBOX_FOLDER;
  if (!is_dir(path) && mkdir(path.c_str(), 0755) != 0) return RSP_INTERNAL_ERROR;
  s->inbox = true;
  // With the current folder set to the inbox, the ordinary PUT path stores the object there
  // without knowing about Object Push.
  s->folder = {INBOX_FOLDER};
  return RSP_SUCCESS;
}

// What the inbox refuses of a request: all but a PUT of a named, typed
// object; 0 for one it takes.
uint8_t inbox_refusal(const FolderServer* s, const std::string& req) {
  uint8_t op = static_cast<uint8_t>(req[0]);
  if (op == OP_CONNECT || op == OP_DISCONNECT || op == OP_ABORT) return 0;
  if (op != OP_PUT && op != OP_PUT_FINAL) return RSP_FORBIDDEN;
  // Name and Type come in the first packet; the later packets of the same PUT may lack them and
  // must not be judged again.
  if (s->receiving) return 0;
  Headers h = read_headers(req, HEAD_LEN);
  if (op == OP_PUT_FINAL && h.body.empty() && !h.has_length) return RSP_FORBIDDEN;  // a delete
  if (!h.has_name || !h.has_type) return RSP_BAD_REQUEST;
  return !s->push_refused.empty() && h.type == s->push_refused ? RSP_FORBIDDEN : 0;
}

void answer_connect(FolderServer* s, const std::string& req, std::string* rsp) {
  // Ends what an earlier session left and sets packet_max and irmc, which the lines below rely on;
  // so it has to run first.
  server_note_connect(s, req);
  // The headers follow the version, flags and packet size fields if byte 3 holds the version.
  // Otherwise they are read straight after the common head.
  size_t start = req.size() >= CONNECT_HEAD_LEN && static_cast<uint8_t>(req[3]) == OBEX_VERSION
                     ? CONNECT_HEAD_LEN
                     : HEAD_LEN;
  Headers h = read_headers(req, start);
  bool known = !h.has_target ||
               h.target == std::string(reinterpret_cast<const char*>(FOLDER_BROWSING_UUID), 16) ||
               (h.target == std::string(IRMC_TARGET, IRMC_TARGET_LEN) && !s->irmc_refused);
  // A phone that offers only push accepts only a CONNECT without a Target, even where the Target
  // is one known above.
  if (s->push_only) known = !h.has_target;
  if (!known) s->irmc = false;  // nothing of a refused service is served
  // An unknown service is turned down before refuse_connect is looked at, so that setting shows
  // only on a service the phone would have accepted.
  uint8_t code = !known              ? RSP_SERVICE_UNAVAILABLE
                 : s->refuse_connect ? s->refuse_connect
                                     : RSP_SUCCESS;
  // A phone's default service, without a Target, is its inbox (Object
  // Push), never its folders.
  if (code == RSP_SUCCESS && !h.has_target) code = open_inbox(s);
  *rsp = std::string{static_cast<char>(code), 0, 0, static_cast<char>(OBEX_VERSION), 0};
  // Adds the two bytes of the packet size field, which the next line fills with the server's own
  // limit.
  rsp->resize(CONNECT_HEAD_LEN);
  put16(rsp, 5, s->own_max);
  if (code == RSP_SUCCESS && h.has_target) {
    rsp->push_back(static_cast<char>(HI_WHO));
    rsp->append(2, '\0');
    // The length counts the header's own three bytes: a Target of 16 bytes gives 19.
    put16(rsp, rsp->size() - 2, h.target.size() + 3);
    *rsp += h.target;
  }
  // An inbox session gets no Connection Id. server_note_connect_response then records none, and
  // server_refusal asks for none later.
  if (code == RSP_SUCCESS && !s->inbox) {
    rsp->push_back(static_cast<char>(HI_CONNECTION_ID));
    append32(rsp, SERVER_CONNECTION_ID);
  }
  put16(rsp, 1, rsp->size());
  // The id is read back from the finished response, so what server_refusal checks is what the
  // client was really sent.
  server_note_connect_response(s, *rsp);
}

// Enters (and without the don't-create flag first creates) one folder.
uint8_t enter_folder(FolderServer* s, std::vector<std::string>* to, const std::string& name,
                     bool may_create) {
  if (!plain_name(name)) return RSP_NOT_FOUND;
  // Extends the caller's copy of the path, which on a refusal holds the failed name too;
  // answer_setpath throws that copy away.
  to->push_back(name);
  std::string path = folder_path(s, *to);
  if (is_dir(path)) return RSP_SUCCESS;
  if (!may_create) return RSP_NOT_FOUND;
  // An IrMC folder that exists can be entered, but none is created there.
  if (in_irmc_tree(*to)) return RSP_FORBIDDEN;
  // A file of that name, or a folder we may not write: refused.
  return mkdir(path.c_str(), 0755) == 0 ? RSP_SUCCESS : RSP_FORBIDDEN;
}

uint8_t answer_setpath(FolderServer* s, const std::string& req) {
  if (req.size() < SETPATH_HEAD_LEN) return RSP_BAD_REQUEST;
  uint8_t flags = static_cast<uint8_t>(req[3]);
  Headers h = read_headers(req, SETPATH_HEAD_LEN);
  if (h.has_name && !h.name_ok) return RSP_NOT_FOUND;
  // Works on a copy, so a SETPATH that fails leaves the session in the folder it was in.
  std::vector<std::string> to = s->folder;
  if (flags & SETPATH_FLAG_PARENT) {
    // Going up from the top folder stays at the top and is no error. A Name beside the flag is
    // entered after the step up: from a/b with the name c the result is a/c.
    if (!to.empty()) to.pop_back();
  } else if (h.name.empty()) {
    to.clear();  // no Name (or an empty one): the top folder
  }
  if (!h.name.empty()) {
    uint8_t code = enter_folder(s, &to, h.name, !(flags & SETPATH_FLAG_DONT_CREATE));
    if (code != RSP_SUCCESS) return code;
  }
  s->folder = to;
  return RSP_SUCCESS;
}

// Starts the object a first GET asks for; a response code when it cannot.
uint8_t start_object(FolderServer* s, const std::string& req) {
  Headers h = read_headers(req, HEAD_LEN);
  // The type is tested before the name, so a listing is always of the current folder and a Name
  // sent with it is not used.
  if (h.has_type && h.type == LISTING_TYPE) {
    if (!build_listing(folder_path(s, s->folder), s->folder.empty(), s->listing_times, &s->object))
      return RSP_NOT_FOUND;
    s->total = s->object.size();
  } else if (h.has_type && h.type == CAPABILITY_TYPE) {
    if (s->capability.empty()) return RSP_NOT_FOUND;
    s->object = s->capability;
    s->total = s->object.size();
  } else if (h.has_name) {
    std::string path;
    if (!h.name_ok || !file_path(s, h.name, &path)) return RSP_NOT_FOUND;
    // The file is opened first and checked through its descriptor, so the type and size belong to
    // the very file that is then sent.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return RSP_NOT_FOUND;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return RSP_NOT_FOUND;
    }
    s->fd = fd;
    s->total = static_cast<uint64_t>(st.st_size);
  } else {
    return h.has_type ? RSP_NOT_FOUND : RSP_BAD_REQUEST;
  }
  // Set only once everything has worked: server_answer takes sending as the sign that a GET
  // continues an object.
  s->sending = true;
  s->first_packet = true;
  s->offset = 0;
  return RSP_SUCCESS;
}

// The object a PUT names, in the current folder; a response code when
// there is none to write or delete.
uint8_t put_path(const FolderServer* s, const Headers& h, std::string* path) {
  if (!h.has_name || !h.name_ok || !plain_name(h.name)) return RSP_BAD_REQUEST;
  std::vector<std::string> parts = s->folder;
  parts.push_back(h.name);
  // Checked from the root, so it also holds when the session has already entered the IrMC folder.
  if (in_irmc_tree(parts)) return RSP_FORBIDDEN;
  *path = folder_path(s, s->folder) + "/" + h.name;
  return RSP_SUCCESS;
}

uint8_t answer_delete(FolderServer* s, const Headers& h) {
  std::string path;
  uint8_t code = put_path(s, h, &path);
  if (code != RSP_SUCCESS) return code;
  struct stat st;
  // lstat looks at a link itself, so deleting a link removes the link and not what it points to.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? RSP_NOT_FOUND : RSP_FORBIDDEN;
  // A folder goes only when empty; rmdir refuses any other.
  int r = S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str());
  return r == 0 ? RSP_SUCCESS : RSP_FORBIDDEN;
}

// Reads errno, so it must be called right after the system call that failed, with nothing in
// between that could change it.
uint8_t refused_by_system() {
  return errno == EACCES || errno == EPERM || errno == EROFS || errno == EISDIR
             ? RSP_FORBIDDEN
             : RSP_INTERNAL_ERROR;
}

uint8_t start_put(FolderServer* s, const Headers& h) {
  std::string target;
  uint8_t code = put_path(s, h, &target);
  if (code != RSP_SUCCESS) return code;
  // The final rename could not put a file over a folder; this refuses the PUT before any body is
  // taken.
  if (is_dir(target)) return RSP_FORBIDDEN;
  static unsigned serial = 0;
  // The temporary file lies in the target's own folder, so the rename in finish_put stays within
  // one file system and replaces the old file in a single step. Process id and counter keep the
  // names apart, and O_EXCL refuses one that exists.
  std::string temp = folder_path(s, s->folder) + "/.vorn_phone-" + std::to_string(getpid()) + "-" +
                     std::to_string(++serial) + ".part";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return refused_by_system();
  // The state is set only after the open succeeded; a PUT refused earlier leaves nothing for
  // end_put to remove.
  s->receiving = true;
  s->put_fd = fd;
  s->put_temp = temp;
  s->put_target = target;
  s->put_length = h.has_length ? static_cast<int64_t>(h.length) : -1;
  return RSP_SUCCESS;
}

bool write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // write may take only part of the data, which the loop continues; a result of 0 counts as a
    // failure, since repeating it might never end.
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// A readable Time header of any packet of the PUT; the last counts.
void take_time(FolderServer* s, const Headers& h) {
  int64_t seconds = 0;
  if (!h.has_time || !server_read_time(h.time, &seconds)) return;
  s->put_has_time = true;
  s->put_time = seconds;
}

// Writes one packet's body pieces. Body after End-of-Body, or more than the
// Length said, is a broken object.
uint8_t take_body(FolderServer* s, const Headers& h) {
  for (const auto& piece : h.body) {
    if (s->put_end_seen) return RSP_BAD_REQUEST;
    s->put_body_seen = true;
    s->put_end_seen = piece.end;
    s->put_count += piece.data.size();
    // Checked before the write, so the excess never reaches the file: with a Length of 10 and
    // pieces of 6 and 5 bytes the count becomes 11 and the second piece is refused.
    if (s->put_length >= 0 && s->put_count > static_cast<uint64_t>(s->put_length))
      return RSP_BAD_REQUEST;
    if (!write_all(s->put_fd, piece.data)) return RSP_INTERNAL_ERROR;
  }
  return RSP_SUCCESS;
}

// The final packet came: a whole object replaces the target.
uint8_t finish_put(FolderServer* s) {
  // With a body, End-of-Body must have come. Without one, only a Length makes it an object, and
  // the next check then demands that it is 0: that is how an empty file is stored, since a PUT
  // with neither is a delete.
  bool whole = s->put_body_seen ? s->put_end_seen : s->put_length >= 0;
  if (!whole) return RSP_BAD_REQUEST;
  if (s->put_length >= 0 && s->put_count != static_cast<uint64_t>(s->put_length))
    return RSP_BAD_REQUEST;
  int fd = s->put_fd;
  // This function closes fd itself from here on; end_put runs after it and must not close the same
  // number again.
  s->put_fd = -1;
  // short_store drops the last byte on disk only. The check against Length is already past, so the
  // client still hears of success.
  if (s->short_store && s->put_count > 0 &&
      ftruncate(fd, static_cast<off_t>(s->put_count - 1)) != 0) {
    close(fd);
    return RSP_INTERNAL_ERROR;
  }
  // Set after the data and the truncation, both of which would move the modification time to now.
  if (s->put_has_time) {
    const timespec times[2] = {{static_cast<time_t>(s->put_time), 0},
                               {static_cast<time_t>(s->put_time), 0}};
    if (futimens(fd, times) != 0) {
      close(fd);
      return RSP_INTERNAL_ERROR;
    }
  }
  if (close(fd) != 0) return RSP_INTERNAL_ERROR;
  if (rename(s->put_temp.c_str(), s->put_target.c_str()) != 0) return refused_by_system();
  // The file now bears its final name; clearing this keeps end_put from trying to unlink the
  // temporary one.
  s->put_temp.clear();
  return RSP_SUCCESS;
}

// The first packet of a PUT to the IrMC service: only a LUID store takes
// one. A response code to end it with, or RSP_CONTINUE to take its body.
uint8_t start_irmc_put(FolderServer* s, const Headers& h) {
  const IrmcStore* store = nullptr;
  std::string luid;
  if (!h.has_name || !h.name_ok) return RSP_BAD_REQUEST;
  if (!irmc_luid_path(h.name, &store, &luid)) return RSP_FORBIDDEN;  // whole objects stay
  if (!irmc_has_luid_store(s->root, store)) return RSP_FORBIDDEN;
  s->irmc_receiving = true;
  // Only the name is kept between packets; the store and the LUID are worked out from it again at
  // the final packet.
  s->irmc_name = h.name;
  s->put_length = h.has_length ? static_cast<int64_t>(h.length) : -1;
  return RSP_CONTINUE;
}

// A PUT packet to the IrMC service; the whole response (a change's
// Application Parameters with its SUCCESS).
void answer_irmc_put(FolderServer* s, const std::string& req, bool final, std::string* rsp) {
  Headers h = read_headers(req, HEAD_LEN);
  uint8_t code = RSP_CONTINUE;
  // Must be worked out before start_irmc_put, which sets irmc_receiving. Only a PUT that is both
  // first and final can be a delete.
  bool delete_only = !s->irmc_receiving && final && h.body.empty() && !h.has_length;
  if (!s->irmc_receiving) code = start_irmc_put(s, h);
  for (const auto& piece : h.body) {
    if (code != RSP_CONTINUE) break;
    if (s->put_end_seen) code = RSP_BAD_REQUEST;
    s->put_body_seen = true;
    s->put_end_seen = piece.end;
    s->irmc_body.append(piece.data);
    // Tested after each piece is added, so the memory used goes beyond the limit by at most the
    // piece that broke it.
    if (s->irmc_body.size() > IRMC_MAX_ENTRY) code = RSP_ENTITY_TOO_LARGE;
    if (s->put_length >= 0 && s->irmc_body.size() > static_cast<uint64_t>(s->put_length))
      code = RSP_BAD_REQUEST;
  }
  IrmcChange done;
  if (code == RSP_CONTINUE && final) {
    const IrmcStore* store = nullptr;
    std::string luid;
    (void)irmc_luid_path(s->irmc_name, &store, &luid);
    bool whole = s->put_body_seen ? s->put_end_seen : s->put_length >= 0;
    if (s->put_length >= 0 && s->irmc_body.size() != static_cast<uint64_t>(s->put_length))
      whole = false;
    if (delete_only) code = irmc_delete(s->root, store, luid, &done);
    else code = whole ? irmc_put(s->root, store, luid, s->irmc_body, &done) : RSP_BAD_REQUEST;
  }
  // Anything but CONTINUE finishes the PUT, whether it was carried out or refused, and the next
  // packet starts a new one.
  if (code != RSP_CONTINUE) end_put(s);
  *rsp = short_response(code);
  if (code != RSP_SUCCESS) return;
  *rsp += irmc_app_parameters(done);
  put16(rsp, 1, rsp->size());
}

uint8_t answer_put(FolderServer* s, const std::string& req, bool final) {
  Headers h = read_headers(req, HEAD_LEN);
  if (!s->receiving) {
    // A PUT drops an object still being sent, so a later GET does not carry on with it.
    end_object(s);
    if (final && h.body.empty() && !h.has_length) return answer_delete(s, h);
    uint8_t code = start_put(s, h);
    if (code != RSP_SUCCESS) return code;
  }
  // Comes before finish_put, so a Time header in the final packet still reaches the file.
  take_time(s, h);
  uint8_t code = take_body(s, h);
  if (code == RSP_SUCCESS && !final) return RSP_CONTINUE;
  if (code == RSP_SUCCESS) code = finish_put(s);
  // Runs after success as well as failure: it clears the state, and removes the temporary file
  // only if finish_put did not rename it.
  end_put(s);
  return code;
}

// A path of plain names below the current folder: its folders and the
// whole path.
bool action_path(const FolderServer* s, const std::string& name, std::vector<std::string>* parts,
                 std::string* path) {
  if (!split_plain(name, parts)) return false;
  std::vector<std::string> all = s->folder;
  // `all` counts from the root, while *parts stays relative to the current folder, as the caller's
  // test for a folder moved into itself needs it.
  all.insert(all.end(), parts->begin(), parts->end());
  *path = folder_path(s, all);
  return true;
}

// A copy of the file `from` as `to`, its time kept; written beside it
// first, so that no half copy is ever seen under `to`.
uint8_t copy_file(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return RSP_NOT_FOUND;
  std::string temp = to + ".vorn_phone-copy";
  int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  struct stat st;
  bool ok = out >= 0 && fstat(in, &st) == 0;
  char block[65536];
  for (ssize_t n = 1; ok && n > 0;) {
    n = read(in, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    ok = n >= 0 && write_all(out, std::string(block, static_cast<size_t>(n < 0 ? 0 : n)));
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ok = ok && futimens(out, times) == 0;
  close(in);
  if (out >= 0 && close(out) != 0) ok = false;
  ok = ok && rename(temp.c_str(), to.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok ? RSP_SUCCESS : RSP_INTERNAL_ERROR;
}

uint8_t answer_action(FolderServer* s, const std::string& req) {
  if (!s->action) return RSP_NOT_IMPLEMENTED;
  Headers h = read_headers(req, HEAD_LEN);
  if (!h.has_name || !h.has_dest_name || !h.has_action_id) return RSP_BAD_REQUEST;
  if (h.action_id != ACTION_COPY && h.action_id != ACTION_MOVE) return RSP_NOT_IMPLEMENTED;
  std::vector<std::string> from_parts, to_parts;
  std::string from, to;
  if (!h.name_ok || !h.dest_name_ok || !action_path(s, h.name, &from_parts, &from) ||
      !action_path(s, h.dest_name, &to_parts, &to))
    return RSP_BAD_REQUEST;
  std::vector<std::string> from_all = s->folder, to_all = s->folder;
  from_all.insert(from_all.end(), from_parts.begin(), from_parts.end());
  to_all.insert(to_all.end(), to_parts.begin(), to_parts.end());
  if (in_irmc_tree(from_all) || in_irmc_tree(to_all)) return RSP_FORBIDDEN;
  struct stat st, there;
  if (lstat(from.c_str(), &st) != 0) return RSP_NOT_FOUND;
  // Target folders are not created on the way: the one that is to hold the copy must exist. The
  // path always has a slash, because folder_path puts one before each name.
  if (!is_dir(to.substr(0, to.rfind('/')))) return RSP_NOT_FOUND;
  // Neither action replaces anything. For a move this check is what ensures it, since rename would
  // replace an existing file without a word.
  if (lstat(to.c_str(), &there) == 0) return RSP_FORBIDDEN;
  bool folder = S_ISDIR(st.st_mode);
  // Both paths start from the same current folder, so comparing their parts is enough: moving a to
  // a/b has two parts against one with the same beginning, and is refused.
  bool inside = to_parts.size() > from_parts.size() &&
                std::equal(from_parts.begin(), from_parts.end(), to_parts.begin());
  if (folder && (h.action_id == ACTION_COPY || inside)) return RSP_FORBIDDEN;
  // lstat does not follow links, so a symbolic link is refused here too.
  if (!folder && !S_ISREG(st.st_mode)) return RSP_FORBIDDEN;
  if (h.action_id == ACTION_COPY) return copy_file(from, to);
  return rename(from.c_str(), to.c_str()) == 0 ? RSP_SUCCESS : refused_by_system();
}

constexpr size_t TIME_LOCAL_LEN = 15;  // "YYYYMMDDTHHMMSS"
constexpr size_t TIME_T_AT = 8;

// The number of text[at, at + n) when those are all digits, else -1.
int digits_at(const std::string& text, size_t at, size_t n) {
  // The caller must have checked that the text reaches at + n. -1 cannot be mistaken for a value,
  // as a sign is not a digit.
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

bool server_read_time(const std::string& text, int64_t* seconds) {
  // Accepts 15 characters as local time or 16 with a final Z as UTC. The length is settled before
  // any fixed position is read.
  bool utc = text.size() == TIME_LOCAL_LEN + 1 && text.back() == 'Z';
  if ((text.size() != TIME_LOCAL_LEN && !utc) || text[TIME_T_AT] != 'T') return false;
  tm parts{};
  int year = digits_at(text, 0, 4), month = digits_at(text, 4, 2), day = digits_at(text, 6, 2);
  int hour = digits_at(text, 9, 2), minute = digits_at(text, 11, 2);
  int second = digits_at(text, 13, 2);
  // Second 60 is let through for a leap second. The day has no upper limit here because the
  // calendar check below finds it.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60)
    return false;
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // Leaves it to mktime to find out whether summer time applies on that date.
  parts.tm_isdst = -1;
  // A day its month lacks comes back from timegm as another date.
  tm check = parts;
  // Without this, second 60 at 23:59 would carry into the next day and a valid date would fail the
  // comparison.
  check.tm_sec = 0;
  timegm(&check);
  // timegm rolls an impossible day over: 20230230 comes back as 2 March, and 2 is not 30, so the
  // time is refused.
  if (check.tm_mday != day) return false;
  time_t t = utc ? timegm(&parts) : mktime(&parts);
  *seconds = static_cast<int64_t>(t);
  return true;
}

bool is_request_opcode(uint8_t code) {
  switch (code) {
    case OP_CONNECT:
    case OP_DISCONNECT:
    case OP_PUT:
    case OP_PUT_FINAL:
    case OP_GET:
    case OP_GET_FINAL:
    case OP_SETPATH:
    case OP_ACTION:
    case OP_SESSION:
    case OP_ABORT: return true;
    default: return false;
  }
}

void server_reset(FolderServer* s) {
  end_object(s);
  end_put(s);
  // The limit that holds until a CONNECT names the client's own packet size.
  s->packet_max = std::max(MIN_PACKET, std::min(s->own_max, DEFAULT_CLIENT_MAX));
  s->irmc = false;
  s->inbox = false;
  s->folder.clear();
  s->has_connection_id = false;
}

void server_note_connect(FolderServer* s, const std::string& req) {
  end_object(s);
  end_put(s);
  s->folder.clear();
  s->has_connection_id = false;
  // A CONNECT too short for these fields, or with another version, counts as one from a client
  // with the default packet size.
  bool has_fields = req.size() >= CONNECT_HEAD_LEN && static_cast<uint8_t>(req[3]) == OBEX_VERSION;
  uint32_t client_max = has_fields ? get16(req, 5) : DEFAULT_CLIENT_MAX;
  // The smaller of both sides' limits, but not below MIN_PACKET, so that next_packet has room for
  // its headers even if the client names a tiny size.
  s->packet_max = std::max(MIN_PACKET, std::min(s->own_max, client_max));
  Headers h = read_headers(req, has_fields ? CONNECT_HEAD_LEN : HEAD_LEN);
  s->irmc = h.has_target && h.target == std::string(IRMC_TARGET, IRMC_TARGET_LEN);
  s->inbox = false;
}

void server_note_connect_response(FolderServer* s, const std::string& rsp) {
  s->has_connection_id = false;
  // A refused or cut response leaves the session without an id, so no id is asked for afterwards.
  if (rsp.size() < CONNECT_HEAD_LEN || static_cast<uint8_t>(rsp[0]) != RSP_SUCCESS) return;
  // Bytes behind the packet's own length are cut off, or they would be read as headers.
  std::string packet = rsp.substr(0, std::min<size_t>(rsp.size(), get16(rsp, 1)));
  Headers h = read_headers(packet, CONNECT_HEAD_LEN);
  s->has_connection_id = h.has_connection_id;
  s->connection_id = h.connection_id;
}

// Returns the response code to refuse with, or 0 to go on. It changes no state, so a refused
// request leaves a running transfer as it was. The request must hold at least its opcode byte.
uint8_t server_refusal(const FolderServer* s, const std::string& req) {
  if (req.size() > s->own_max) return RSP_ENTITY_TOO_LARGE;
  uint8_t op = static_cast<uint8_t>(req[0]);
  // A CONNECT starts a new session, so no earlier id can be asked of it, and its headers begin
  // elsewhere; answer_connect reads it itself.
  if (op == OP_CONNECT) return 0;
  // SETPATH has flag and constant bytes before its headers; reading from the common head would
  // take those for a header.
  size_t start = op == OP_SETPATH ? SETPATH_HEAD_LEN : HEAD_LEN;
  if (req.size() < start) return RSP_BAD_REQUEST;
  Headers h = read_headers(req, start);
  if (!h.walked) return RSP_BAD_REQUEST;
  if (s->check_connection_id && s->has_connection_id &&
      (!h.id_first || h.first_id != s->connection_id))
    return RSP_SERVICE_UNAVAILABLE;
  return 0;
}

bool server_client_gone(FolderServer* s) {
  // Must be read before end_put clears it; the result tells the caller that an upload was cut off.
  bool was = s->receiving;
  end_put(s);
  return was;
}

void server_answer(FolderServer* s, const std::string& req, std::string* rsp) {
  uint8_t refusal = server_refusal(s, req);
  if (refusal) {
    *rsp = short_response(refusal);
    return;
  }
  uint8_t op = static_cast<uint8_t>(req[0]);
  if (s->inbox) {
    if (uint8_t code = inbox_refusal(s, req)) {
      // While an object is coming in, inbox_refusal lets PUT packets pass, so a refusal here means
      // that another request broke into the upload.
      if (s->receiving) end_put(s);
      *rsp = short_response(code);
      return;
    }
  }
  if (op != OP_PUT && op != OP_PUT_FINAL) end_put(s);  // another request cuts a PUT
  switch (op) {
    case OP_CONNECT: answer_connect(s, req, rsp); return;
    case OP_SETPATH: *rsp = short_response(answer_setpath(s, req)); return;
    case OP_PUT:
    case OP_PUT_FINAL:
      if (s->irmc) answer_irmc_put(s, req, op == OP_PUT_FINAL, rsp);
      else *rsp = short_response(answer_put(s, req, op == OP_PUT_FINAL));
      return;
    case OP_GET:
    case OP_GET_FINAL: {
      // While an object is being sent, a GET means "the next packet" and its headers choose
      // nothing. start_object runs only for the first one, and its first packet goes out in the
      // same answer.
      if (!s->sending) {
        uint8_t code = start_object(s, req);
        if (code != RSP_SUCCESS) {
          *rsp = short_response(code);
          return;
        }
      }
      next_packet(s, rsp);
      return;
    }
    case OP_ACTION: *rsp = short_response(answer_action(s, req)); return;
    case OP_ABORT:
      end_object(s);
      *rsp = short_response(RSP_SUCCESS);
      return;
    case OP_DISCONNECT:
      server_reset(s);
      *rsp = short_response(RSP_SUCCESS);
      return;
    default: *rsp = short_response(RSP_NOT_IMPLEMENTED); return;
  }
}
