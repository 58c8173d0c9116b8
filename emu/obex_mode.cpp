// The emulated phone's OBEX mode and its scripts.
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "emu/families.h"
#include "emu/obex_mode.h"
#include "emu/options.h"
#include "emu/relay.h"

namespace {

// Exactly two hex digits, so the std::stoi in parse_script_line cannot throw on the token; "A" or
// "0x0A" goes on to the other tests.
bool is_hex_byte(const std::string& t) {
  return t.size() == 2 && isxdigit(static_cast<unsigned char>(t[0])) &&
         isxdigit(static_cast<unsigned char>(t[1]));
}

// One script line; false with a message for a token it does not know.
bool parse_script_line(const std::string& text, int number, ScriptLine* line) {
  // Works in two passes: the tokens first fill chunks split at "|" and at delays, then chunk= cuts
  // these up. The last chunk= therefore holds for the whole line, wherever it stands.
  std::istringstream in(text);
  std::vector<Chunk> chunks(1);
  long chunk_size = 0, line_delay = 0, n = 0;
  for (std::string t; in >> t;) {
    if (is_hex_byte(t)) {
      chunks.back().bytes.push_back(static_cast<char>(std::stoi(t, nullptr, 16)));
    } else if (t == "|") {
      chunks.emplace_back();
    } else if (t.rfind("delay=", 0) == 0 && parse_number(t.c_str() + 6, 0, 3600000, &n)) {
      // The wait comes before what follows this token.
      if (!chunks.back().bytes.empty()) chunks.emplace_back();
      // Delays with no bytes between them add up: "delay=100 delay=50 A0" waits 150 ms before A0,
      // while line_delay keeps just the last, 50.
      chunks.back().delay_ms += static_cast<int>(n);
      line_delay = n;
    } else if (t.rfind("chunk=", 0) == 0 && parse_number(t.c_str() + 6, 1, MAX_PACKET, &n)) {
      chunk_size = n;
    } else if (t == "auto") {
      line->kind = LineKind::Auto;
    } else if (t == "silent") {
      line->kind = LineKind::Silent;
    } else if (t == "silent-on") {
      line->kind = LineKind::SilentOn;
    } else {
      fprintf(stderr, "vorn_phone: script line %d: unknown token \"%s\"\n", number, t.c_str());
      return false;
    }
  }
  for (auto& c : chunks) {
    // The bytes without their cuts, which answer_request needs whole for respond and for noting a
    // CONNECT response.
    line->all += c.bytes;
    if (chunk_size <= 0 || c.bytes.size() <= static_cast<size_t>(chunk_size)) {
      line->chunks.push_back(c);
      continue;
    }
    // With "delay=50 chunk=4" and ten bytes the pieces are 4, 4 and 2 bytes, each after 50 ms. The
    // first piece keeps its chunk's own delay, the later ones take the line's last.
    for (size_t at = 0; at < c.bytes.size(); at += static_cast<size_t>(chunk_size)) {
      int delay = at == 0 ? c.delay_ms : static_cast<int>(line_delay);
      line->chunks.push_back({delay, c.bytes.substr(at, static_cast<size_t>(chunk_size))});
    }
  }
  return true;
}

void answer_auto(Phone* ph, const std::string& req) {
  if (ph->muted) return;
  if (!ph->opt.relay.empty()) {
    relay_forward(ph, req);
    return;
  }
  std::string rsp;
  server_answer(&ph->server, req, &rsp);
  send_response(ph, std::move(rsp));
  // Comes after send_response, so the answer to the DISCONNECT is handed over before the session
  // ends.
  if (static_cast<uint8_t>(req[0]) == OP_DISCONNECT) obex_session_ended(ph, true);
}

// The phone's own checks, before any answer: the packet limit always, the
// rest where no real server behind it checks. A refused request uses no
// script line.
uint8_t refusal(const Phone* ph, const std::string& req) {
  if (ph->opt.relay.empty()) return server_refusal(&ph->server, req);
  return req.size() > ph->opt.max_packet ? RSP_ENTITY_TOO_LARGE : 0;
}

// Takes one whole packet; obex_step passes none shorter than HEAD_LEN, so req[0] exists. The order
// matters: a refusal returns before the CONNECT is noted and before script_next moves.
void answer_request(Phone* ph, const std::string& req) {
  log_hex(ph, "req", req);
  uint8_t op = static_cast<uint8_t>(req[0]);
  if (uint8_t code = refusal(ph, req)) {
    send_response(ph, code_response(code));
    if (op == OP_DISCONNECT) obex_session_ended(ph, true);
    return;
  }
  if (op == OP_CONNECT) server_note_connect(&ph->server, req);
  // Each request that gets here uses up one line, even while the phone is muted; past the script's
  // end the answers are automatic.
  const ScriptLine* line =
      ph->script_next < ph->script.size() ? &ph->script[ph->script_next++] : nullptr;
  if (!line || line->kind == LineKind::Auto) {
    answer_auto(ph, req);
    // A muted answer_auto returns before its own handling of DISCONNECT, so the session has to be
    // ended here.
    if (ph->muted && op == OP_DISCONNECT) obex_session_ended(ph, false);
    return;
  }
  // Set before the test below; muted outlasts this line and silences later Bytes and Auto lines
  // too.
  if (line->kind == LineKind::SilentOn) ph->muted = true;
  if (line->kind == LineKind::Bytes && !ph->muted) {
    respond(ph, line->chunks, line->all, true);
    if (op == OP_CONNECT) server_note_connect_response(&ph->server, line->all);
  }
  if (op == OP_DISCONNECT) obex_session_ended(ph, line->kind == LineKind::Bytes);
}

// ready_end and in_base count from the start of the stream, in_pos from the start of `in`: with
// ready_end 112, in_base 100 and in_pos 5, 7 bytes are ready. Bytes in `in` beyond ready_end are
// still on their way.
size_t ready_bytes(const Phone* ph) {
  return static_cast<size_t>(ph->ready_end - ph->in_base) - ph->in_pos;
}

// Bytes waiting to be read, or still on their way through a paced line, are
// no silence, however late this process got to look (a loaded machine can
// hold it back longer than the time-out).
bool input_waiting(const Phone* ph) {
  if (!ph->arrivals.empty()) return true;
  pollfd p{ph->master, POLLIN, 0};
  return ph->master >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Counts from when the last bytes became ready, not from when they were handled. The >= lets a
// wake-up exactly at packet_deadline count as late.
bool packet_timed_out(const Phone* ph, int64_t now) {
  return now - ph->last_input_at >= ph->opt.packet_timeout_ms * NS_PER_MS && !input_waiting(ph);
}

// Strict framing: the bytes of a packet that will not complete are dropped.
void drop_input(Phone* ph, size_t n) {
  log_hex(ph, "drop", ph->in.substr(ph->in_pos, n));
  ph->in_pos += n;
}

// Strict framing: a head or a packet no phone can read gets Bad Request.
void refuse_garbage(Phone* ph, size_t n) {
  log_hex(ph, "req", ph->in.substr(ph->in_pos, n));
  ph->in_pos += n;
  send_response(ph, code_response(RSP_BAD_REQUEST));
}

// Handles at most one packet from the `avail` bytes at `p`. True means process_input may go round
// again, false that it must wait for more input or for time to pass.
bool obex_step(Phone* ph, const char* p, size_t avail, int64_t now) {
  bool wait = false;
  if (escape_step(ph, p, avail, &wait)) return !wait;
  bool strict = ph->opt.strict_framing;
  uint8_t op = static_cast<uint8_t>(p[0]);
  if (!strict && !is_request_opcode(op)) {
    leave_obex(ph, false);  // not a packet: the byte is a command byte
    return true;
  }
  // The length is big-endian and counts the head itself: 01 00 is 256 bytes in all. Until a full
  // head is there it stays 0, and the test of `avail` below waits.
  size_t len =
      avail >= HEAD_LEN
          ? static_cast<size_t>(static_cast<uint8_t>(p[1]) << 8 | static_cast<uint8_t>(p[2]))
          : 0;
  // A length shorter than its own head cannot tell where the packet ends, so just the head is
  // consumed.
  if (avail >= HEAD_LEN && len < HEAD_LEN) {
    if (strict) {
      refuse_garbage(ph, HEAD_LEN);
    } else {
      ph->in_pos += HEAD_LEN;
      leave_obex(ph, false);
    }
    return true;
  }
  if (avail < HEAD_LEN || avail < len) {
    if (!strict || !packet_timed_out(ph, now)) return false;
    drop_input(ph, avail);
    return true;
  }
  // Only strict framing gets here with such an opcode. Waiting for the whole packet first lets it
  // be skipped entire, so the next head is read from the right place.
  if (!is_request_opcode(op)) {
    refuse_garbage(ph, len);
    return true;
  }
  // A copy, since `p` points into ph->in; the packet is consumed before it is answered, so
  // whatever the answer changes, reading goes on after it.
  std::string req(p, len);
  ph->in_pos += len;
  answer_request(ph, req);
  return true;
}

}  // namespace

// Appends to `script`; a bad line stops the load with the lines before it already added.
bool load_script(const std::string& path, std::vector<ScriptLine>* script) {
  std::ifstream f(path);
  if (!f) {
    fprintf(stderr, "vorn_phone: cannot read script %s\n", path.c_str());
    return false;
  }
  int number = 0;
  for (std::string text; std::getline(f, text);) {
    ++number;
    // Without this a blank line ending in CR LF would not count as blank and would become a script
    // line, using up a request.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.find_first_not_of(" \t") == std::string::npos || text[0] == '#') continue;
    ScriptLine line;
    if (!parse_script_line(text, number, &line)) return false;
    script->push_back(std::move(line));
  }
  return true;
}

// First releases the paced input due by `now`, then feeds it byte by byte to the command mode or
// packet by packet to obex_step. `p` and the mode are read afresh each round, as a step can change
// both the buffer position and the mode.
void process_input(Phone* ph, int64_t now) {
  while (!ph->arrivals.empty() && ph->arrivals.front().ready_at <= now) {
    ph->ready_end = ph->arrivals.front().end;
    ph->last_input_at = ph->arrivals.front().ready_at;
    ph->arrivals.pop_front();
  }
  while (!ph->hangup_pending) {
    size_t avail = ready_bytes(ph);
    if (avail == 0) break;
    const char* p = ph->in.data() + ph->in_pos;
    if (ph->mode == Mode::At) {
      ++ph->in_pos;
      at_byte(ph, p[0]);
      continue;
    }
    // While a relayed request is pending, the following packets stay in the buffer.
    if (ph->relay_pending || !obex_step(ph, p, avail, now)) break;
  }
  // Drops consumed bytes when all are used or more than READ_BLOCK have piled up, which saves
  // moving the rest after every packet. in_base grows by what in_pos loses, so ready_bytes gives
  // the same count.
  if (ph->in_pos == ph->in.size() || ph->in_pos > READ_BLOCK) {
    ph->in.erase(0, ph->in_pos);
    ph->in_base += ph->in_pos;
    ph->in_pos = 0;
  }
}

// When process_input must run again though nothing new arrives, so that obex_step can drop an
// unfinished packet; -1 when no such wait is on. Must stay the same sum as in packet_timed_out.
int64_t packet_deadline(const Phone* ph) {
  if (!ph->opt.strict_framing || ph->mode != Mode::Obex || ph->relay_pending ||
      ph->hangup_pending || ready_bytes(ph) == 0)
    return -1;
  return ph->last_input_at + ph->opt.packet_timeout_ms * NS_PER_MS;
}
