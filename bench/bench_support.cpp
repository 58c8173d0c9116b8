/*
 * Writes, compares and dates the test files, and turns the emulated phone's transcript into byte
 * counts. count_transcript keeps plain totals and remembers just the last request's opcode, while
 * read_traffic also groups packets into operations. For that it passes each "req" to request() and
 * each "rsp" to response(), which share one Reading: a request opens an operation and purpose_of
 * sorts it, and the answer that is not CONTINUE closes it. Both readers depend on the transcript's
 * order, since an answer is attributed by what came before it.
 */
#include "bench/bench_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "tests/support/wire.h"

namespace bench {

namespace {

constexpr size_t CHUNK = 64 * 1024;

// The test files' bytes: a fixed pseudo-random stream, so that a copy that
// loses, repeats or shifts a block differs.
void fill_block(uint64_t* state, char* buf, size_t n) {
  // An xorshift step per byte, with the state kept by the caller, so the stream runs on across
  // blocks and does not depend on their size.
  for (size_t i = 0; i < n; ++i) {
    *state ^= *state << 13;
    *state ^= *state >> 7;
    *state ^= *state << 17;
    buf[i] = static_cast<char>(*state >> 24);
  }
}

}  // namespace

bool set_time(const std::string& path, int64_t seconds) {
  std::error_code ec;
  std::filesystem::last_write_time(path,
                                   std::filesystem::file_time_type::clock::from_sys(
                                       std::chrono::sys_seconds(std::chrono::seconds(seconds))),
                                   ec);
  return !ec;
}

bool make_file(const std::string& path, uint64_t size, uint64_t seed) {
  // The "e" opens the file close-on-exec, so a program the runner executes does not inherit the
  // descriptor.
  FILE* f = fopen(path.c_str(), "wbe");
  if (!f) return false;
  std::vector<char> buf(CHUNK);
  // The + 1 gives seed 0 the state 1; a state of 0 would stay 0 through the shifts and fill the
  // file with zero bytes.
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t done = 0; done < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(CHUNK, size - done));
    fill_block(&state, buf.data(), n);
    if (fwrite(buf.data(), 1, n, f) != n) break;
    done += n;
  }
  return fclose(f) == 0;
}

// Compares two files block by block, never holding either whole.
bool same_file(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(CHUNK), bb(CHUNK);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(CHUNK));
    fb.read(bb.data(), static_cast<std::streamsize>(CHUNK));
    // The last read of a file may be short, so the counts are compared before the bytes. Two equal
    // files of 100000 bytes give 65536, 34464 and then 0, which ends the loop with true.
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return true;
    if (memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0) return false;
  }
}

LineCount count_transcript(const std::string& path, size_t from_line) {
  LineCount c;
  std::ifstream in(path);
  // An "rsp" line does not say what it answers, so the last opcode decides whether its body
  // counts; an answer whose GET lies before from_line adds no body bytes.
  uint8_t last_op = 0;
  for (std::string l; std::getline(in, l);) {
    // Skipped lines are counted too, so `lines` can serve as the from_line of a later call.
    if (c.lines++ < from_line) continue;
    size_t sp = l.find(' ');
    std::string kind = l.substr(0, sp);
    std::string rest = sp == std::string::npos ? std::string() : l.substr(sp + 1);
    if (kind == "at") {
      c.line_bytes += 2 * (rest.size() + 1);
    } else if (kind == "say") {
      c.line_bytes += rest.size() + 4;
    } else if (kind == "req" || kind == "rsp") {
      std::string bytes = wire::from_hex(rest);
      c.line_bytes += bytes.size();
      if (kind == "rsp") ++c.responses;
      if (kind == "req" && !bytes.empty()) last_op = static_cast<uint8_t>(bytes[0]);
      bool get = last_op == wire::OP_GET || last_op == wire::OP_GET_FINAL;
      if (kind == "req" && wire::names_a_file(bytes)) ++c.file_gets;
      if (kind == "rsp" && get) c.body_bytes += wire::body_of(bytes).size();
    }
  }
  return c;
}

namespace {

constexpr char LISTING_TYPE_TEXT[] = "x-obex/folder-listing";
// A store's change counter and its info, and the phone's IrMC info.
const char* const COUNTER_TAILS[] = {"cc.log", "info.log", "devinfo.txt"};
constexpr char IRMC_FOLDER[] = "telecom/";
const char* const IRMC_TAILS[] = {".log", ".vcf", ".vcs", ".vnt"};
constexpr char AT_MESSAGES[] = "AT+CMG";
constexpr char AT_STORAGES[] = "AT+CPMS";

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool irmc_name(const std::string& name) {
  std::string n = lower(name);
  if (n.rfind(IRMC_FOLDER, 0) == 0) return true;
  return std::any_of(std::begin(IRMC_TAILS), std::end(IRMC_TAILS),
                     [&](const char* t) { return ends_with(n, t); });
}

// The final and non-final forms of an opcode become equal here, so a request sent in several
// packets stays one operation; ABORT is kept whole.
uint8_t base_op(uint8_t op) { return op == wire::OP_ABORT ? op : op & ~wire::FINAL_BIT; }

// What an operation is for, from its first request; its name in *name.
Purpose purpose_of(const std::string& req, std::string* name) {
  // Reads the first byte unchecked: request() has already turned away empty packets.
  uint8_t op = base_op(static_cast<uint8_t>(req[0]));
  // SETPATH and CONNECT carry extra fixed fields before their headers, so the walk has to start
  // further in for them.
  size_t start = op == base_op(wire::OP_SETPATH)   ? wire::SETPATH_HEAD_LEN
                 : op == base_op(wire::OP_CONNECT) ? wire::CONNECT_HEAD_LEN
                                                   : wire::HEAD_LEN;
  wire::Walk w = wire::walk(req, start);
  const wire::Header* n = wire::find(w, wire::HI_NAME);
  if (n != nullptr) *name = wire::name_text(n->value);
  if (op == base_op(wire::OP_SETPATH)) return Purpose::Walk;
  if (op == base_op(wire::OP_PUT)) return Purpose::Put;
  if (op != base_op(wire::OP_GET)) return Purpose::Session;
  // A Type outranks the Name: a GET with any other Type is Session even when it names a file.
  // Matching the prefix lets bytes follow the type's text.
  if (const wire::Header* t = wire::find(w, wire::HI_TYPE))
    return t->value.rfind(LISTING_TYPE_TEXT, 0) == 0 ? Purpose::Walk : Purpose::Session;
  if (n == nullptr) return Purpose::Session;
  // Counters are tested before irmc_name, which would also claim them by ".log":
  // "telecom/pb/luid/cc.log" is Counter, "telecom/pb.vcf" is Irmc.
  std::string n_lower = lower(*name);
  if (std::any_of(std::begin(COUNTER_TAILS), std::end(COUNTER_TAILS),
                  [&](const char* t) { return ends_with(n_lower, t); }))
    return Purpose::Counter;
  return irmc_name(*name) ? Purpose::Irmc : Purpose::File;
}

bool carries_body(const std::string& req) {
  wire::Walk w = wire::walk(req);
  return wire::find(w, wire::HI_BODY) != nullptr || wire::find(w, wire::HI_END_OF_BODY) != nullptr;
}

// The state of the reading: the open operation and the AT command answered.
struct Reading {
  Traffic t;
  bool open = false;
  uint8_t op = 0;
  Purpose purpose = Purpose::Session;
  bool has_current = false;  // the open operation is a GET or PUT: ops.back()
  Purpose at = Purpose::Session;

  // The pointer goes into the vector and is void after the next push_back, so fetch it anew for
  // each packet.
  Operation* current() { return has_current ? &t.ops.back() : nullptr; }
};

// A packet of the open operation.
void add(Reading* r, uint64_t n) {
  r->t.bytes[static_cast<size_t>(r->purpose)] += n;
  if (Operation* o = r->current()) o->bytes += n;
}

void request(Reading* r, const std::string& bytes) {
  if (bytes.empty()) return;
  uint8_t op = base_op(static_cast<uint8_t>(bytes[0]));
  // A different opcode also starts an operation, even with one still open. An ABORT during a GET
  // becomes a Session operation of its own, so its SUCCESS does not mark the GET as done.
  if (!r->open || op != r->op) {
    Operation o;
    o.purpose = purpose_of(bytes, &o.name);
    r->open = true;
    r->op = op;
    r->purpose = o.purpose;
    r->has_current = op == base_op(wire::OP_GET) || op == base_op(wire::OP_PUT);
    if (r->has_current) r->t.ops.push_back(o);
  }
  Operation* o = r->current();
  // Checked on each packet, because the body may first appear after the opening request; a PUT
  // that never shows one counts as a delete.
  if (o != nullptr && op == base_op(wire::OP_PUT) && carries_body(bytes)) o->body = true;
  add(r, bytes.size());
}

void response(Reading* r, const std::string& bytes) {
  // Must come before has_current is cleared, or the last answer's bytes would be missing from the
  // operation.
  add(r, bytes.size());
  // An empty packet gets code 0, which closes the operation as not done.
  uint8_t code = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
  if (code == wire::RSP_CONTINUE) return;
  if (Operation* o = r->current()) o->done = code == wire::RSP_SUCCESS;
  r->open = false;
  r->has_current = false;
}

}  // namespace

uint64_t Traffic::total() const {
  uint64_t n = 0;
  for (uint64_t b : bytes) n += b;
  return n;
}

size_t Traffic::count(Purpose p) const {
  return static_cast<size_t>(std::count_if(ops.begin(), ops.end(), [&](const Operation& o) {
    return o.purpose == p && (p != Purpose::Put || o.body);
  }));
}

size_t Traffic::deletes() const {
  return static_cast<size_t>(std::count_if(ops.begin(), ops.end(), [](const Operation& o) {
    return o.purpose == Purpose::Put && !o.body;
  }));
}

Traffic read_traffic(const std::string& path, size_t from_line) {
  Reading r;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) {
    // An operation cut by from_line is sorted by the first request read after it; a GET continuing
    // there without Name or Type falls under Session.
    if (r.t.lines++ < from_line) continue;
    size_t sp = l.find(' ');
    std::string kind = l.substr(0, sp);
    std::string rest = sp == std::string::npos ? std::string() : l.substr(sp + 1);
    if (kind == "at") {
      std::string u = rest;
      for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      bool messages = u.rfind(AT_MESSAGES, 0) == 0 || u.rfind(AT_STORAGES, 0) == 0;
      // Kept until the next command, so that the reply lines go with it: "at AT+CMGL=4" adds 2 x
      // (9 + 1) = 20 bytes to Messages and a following "say OK" 6 more.
      r.at = messages ? Purpose::Messages : Purpose::Session;
      r.t.bytes[static_cast<size_t>(r.at)] += 2 * (rest.size() + 1);
    } else if (kind == "say") {
      r.t.bytes[static_cast<size_t>(r.at)] += rest.size() + 4;
    } else if (kind == "req") {
      request(&r, wire::from_hex(rest));
    } else if (kind == "rsp") {
      response(&r, wire::from_hex(rest));
    }
  }
  // A member is not moved implicitly on return; without std::move the operations would be copied.
  return std::move(r.t);
}

double line_ms(uint64_t bytes, long rate) {
  // Converted to double first, so the product cannot overflow an integer: 11520 bytes at 115200
  // bit/s give 1000 ms.
  return static_cast<double>(bytes) * BITS_PER_BYTE * 1000 / static_cast<double>(rate);
}

void reset_peak_memory() {
  // Writing "5" here makes Linux reset the process's peak resident size to its current one. If the
  // open or the write fails, the old peak stays and the caller is not told.
  int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  ssize_t w = write(fd, "5", 1);
  (void)w;
  close(fd);
}

}  // namespace bench
