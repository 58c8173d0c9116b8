// The emulated phone's state and its output: one record (Phone) that every
// part of vorn_phone works on, and the queue through which everything it says
// reaches the line.
//
// The phone is one thread and one poll() loop (vorn_phone.cpp). Input is read
// into `in` as it comes; a paced line (--rate) lets it through only once a real
// line would have carried it (`arrivals`). Output is queued (send_bytes, say,
// respond) and written by flush_output as the master, the pacing and a
// script's delays allow, so a client slow to read never stops the phone.
// Queued bytes merge into one write unless they carry a delay or their own
// writes (a script's chunks). Nothing is queued once a script muted the phone.
//
// The other parts: families.h (AT command mode and each family's switch),
// obex_mode.h (OBEX framing, strictness, scripted answers), relay.h (a real
// OBEX server behind the phone), options.h (the command line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "emu/folder_server.h"

constexpr size_t READ_BLOCK = 65536;
constexpr int64_t NS_PER_MS = 1000000;
constexpr int64_t NS_PER_S = 1000000000;
constexpr int BITS_PER_BYTE = 10;  // start, 8 data bits, stop
constexpr long DEFAULT_PACKET_TIMEOUT_MS = 1000;

enum class Family { Ericsson, Cprot, Motorola, Siemens };

// --answer: the lines an AT command gets instead of its own answer.
struct GivenAnswer {
  std::string command;  // upper case
  std::vector<std::string> lines;
};

struct Options {
  std::string root;  // empty: a copy of the sample
  std::string link;
  std::string ready_file;
  std::string transcript;
  std::string script;
  std::string relay;
  long rate = 0;
  uint32_t max_packet = MAX_PACKET;
  bool silent = false;
  bool no_answer = false;
  bool no_final_ok = false;
  std::vector<std::string> at_silent;  // upper case
  std::vector<GivenAnswer> answers;
  bool strict_framing = false;
  long packet_timeout_ms = DEFAULT_PACKET_TIMEOUT_MS;
  bool start_in_obex = false;
  uint8_t refuse_connect = 0;
  bool blank_after_connect = false;
  long hangup_after = 0;  // 0: never
  bool short_body = false;
  ListingTimes listing_times = ListingTimes::Utc;
  std::string capability;  // the capability object's bytes; "" none
  bool action = false;     // ACTION copy and move (--action)
  bool short_store = false;  // a PUT's file kept without its last byte
  bool push_only = false;    // Object Push only: the inbox, no file transfer
  std::string push_refused;  // a Type the inbox refuses
  long urc_every_ms = 0;  // 0: none
  long turnaround_ms = 0;
  long claimed_length = 0;  // the Length every file is said to have (0: its own)
  long trickle = 0;  // at most this many body bytes an answer (0: as many as fit)
  Family family = Family::Ericsson;
  bool obex_only = false;
  long tcp_port = -1;  // -1: a pty
  long generated_messages = 0;  // --messages N: made-up deliveries in ME
  bool no_messages = false;  // every message command refused
  // --stored-message STORAGE,STAT,HEX: more messages, after the built-in ones.
  std::vector<std::string> stored_messages;
  bool no_irmc = false;  // IRMC-SYNC refused, as on a phone without IrMC
  // Changes to the IrMC stores before it serves, as the LUID store makes
  // them: --add-entry FILE, --delete-entry STORE/LUID.
  std::vector<std::string> add_entries;
  std::vector<std::string> delete_entries;
};

// One request's answer in a script.
enum class LineKind { Bytes, Auto, Silent, SilentOn };

struct Chunk {
  int delay_ms = 0;  // waited before this chunk goes out
  std::string bytes;
};

struct ScriptLine {
  LineKind kind = LineKind::Bytes;
  std::vector<Chunk> chunks;
  std::string all;  // every byte of the line, for the transcript
};

// Something to write to the master: one write, unless the master is full or
// the line is paced.
struct OutItem {
  std::string bytes;
  size_t done = 0;
  int delay_ms = 0;
  int64_t ready_at = -1;  // set when it reaches the front of the queue
  bool mergeable = true;  // a script's chunks keep their own writes
};

// Bytes read, with the time their last byte is through the paced line.
struct Arrival {
  uint64_t end;  // absolute input position after them
  int64_t ready_at;
};

enum class Mode { At, Obex };

// What a run made outside the folder it serves, removed when it ends.
struct Made {
  std::string copy;  // the sample's temporary copy; empty: none
  bool link = false;
  bool ready_file = false;
};
struct Phone {
  Options opt;
  int master = -1;
  int slave = -1;
  std::string pty_name;  // the slave device itself
  FILE* transcript = nullptr;
  Mode mode = Mode::At;
  bool muted = false;  // a script's silent-on came
  FolderServer server;
  std::vector<ScriptLine> script;
  size_t script_next = 0;
  // Input.
  std::string in;
  size_t in_pos = 0;       // first unconsumed byte of `in`
  uint64_t in_base = 0;    // absolute position of in[0]
  uint64_t ready_end = 0;  // absolute position up to which input is through the line
  std::deque<Arrival> arrivals;
  int64_t in_line_free = 0;
  // AT mode.
  std::string command;
  std::string echo_held;
  // Messages (emu/messages.h): the storage read and whether PDU mode was asked for.
  std::string sms_storage = "SM";
  bool sms_pdu_mode = false;
  // Output.
  std::deque<OutItem> out;
  int64_t out_line_free = 0;   // paced: when the line has carried what is due
  size_t burst_left = 0;       // paced: bytes of the burst due at out_line_free
  int64_t last_input_at = 0;   // when the last byte came through the line
  bool blank_pending = false;  // --blank-after-connect: before the next response
  long responses = 0;          // OBEX responses sent
  bool hangup_pending = false;
  int64_t hangup_since = -1;  // the queue was empty from then on
  int64_t hangup_started = -1;
  int64_t next_urc = -1;
  int notify_fd = -1;        // closes of the device by a client
  int listen_fd = -1;        // --tcp: the listening socket; master is the client
  int64_t input_gap_ns = 0;  // the silence before the last input
  // Relay.
  int relay_fd = -1;
  bool relay_pending = false;
  uint8_t relay_op = 0;
  std::string relay_in;
  Made made;
};

// The write end of the pipe a stop signal writes to (the loop polls the read
// end); stop_requested: a stop signal came.
extern int signal_pipe[2];
bool stop_requested();

// The monotonic clock in ns.
int64_t now_ns();
std::string upper(std::string s);

// One transcript line: `kind` and the text, or the bytes in hex; nothing
// without --transcript.
void log_text(Phone* ph, const char* kind, const std::string& text);
void log_hex(Phone* ph, const char* kind, const std::string& bytes);

// Queues bytes for the master (a delay before them; mergeable: may share a
// write with what is queued before them).
void send_bytes(Phone* ph, std::string bytes, int delay_ms = 0, bool mergeable = true);
// An AT answer line, CR LF around it; nothing when silent or muted.
void say(Phone* ph, const std::string& text);
// Every OBEX response goes out here, in its chunks: after the turnaround,
// behind a blank line when one is due, counted for --hangup-after.
void respond(Phone* ph, std::vector<Chunk> chunks, const std::string& all, bool own_writes);
void send_response(Phone* ph, std::string rsp);
// How long a paced line (--rate) takes to carry n bytes.
int64_t ns_for_bytes(const Phone* ph, size_t n);

// A response of its code alone.
std::string code_response(uint8_t code);

struct FlushResult {
  int64_t wake_at = -1;  // a time to come back, -1 none
  bool want_pollout = false;
};

// Writes what the queue, the delays and the pacing allow now; when to come
// back. A hung-up line (master < 0) drops the queue.
FlushResult flush_output(Phone* ph, int64_t now);
