// The session: everything one connection to a phone needs, in one record
// that every operation of the serial, transport and tools layers is given
// (or the part of it that it needs: the link, the packet). Nothing of a
// connection is kept anywhere else, so one process may hold several
// sessions one after another, or one for hours.
//
// The record holds the link (the serial port and its last result), the
// packet buffer through which every request and response passes, how far
// the link has come (state), the OBEX connection on it (Connection Id, the
// phone's largest packet, the Target), the bit rate to set, whether a GET or
// PUT awaits its final response (and how much of it came when an interrupt
// cut it), the transfer's sink or source with its counters, the session's
// own cancel, and the status of the last failure.
//
// Leaving OBEX mode (ST_CONNECTED or ST_NOT_CONNECTED) ends the OBEX
// connection: no Connection Id, the largest packet back to OBEX_MAX_PACKET,
// nothing under way. The setters accept any jump.
//
// Results:
//   session_init         the record as a new session has it: no port, the
//                        packet over its own bytes, the folder-browsing
//                        Target, no bit rate, nothing known of ACTION, no
//                        failure
//   session_setConnection the connection the CONNECT response set up: its
//                        Connection Id (null: none came) and the phone's
//                        largest packet
//   session_connectionId false when there is none; else the 4 bytes of its
//                        header in id4
//   session_fail         `result`, after the status took it with the step,
//                        the response code in the packet and `sys_error`;
//                        VR_OK leaves the status as it was
//   session_clearStatus  no failure recorded
//   session_transferStart the transfer's counters for a new object: no
//                        bytes, `length` announced (-1: none), no failure
#pragma once

#include <cstdint>
#include <string>

#include "common/obex/packet.h"
#include "common/os/os.h"
#include "common/os/results.h"
#include "common/serial/v24.h"

// The receive buffer and the largest packet announced in CONNECT.
constexpr uint32_t VORN_PACKET_SIZE = 65535;

constexpr int32_t ST_NOT_CONNECTED = 0;  // no port open
constexpr int32_t ST_CONNECTED = 1;      // port open, AT command mode
constexpr int32_t ST_INOBEX = 2;         // the line carries OBEX packets

constexpr int32_t AWAIT_NONE = 0;
constexpr int32_t AWAIT_ANSWER = 1;  // the answer to a request that went whole
constexpr int32_t AWAIT_FINAL = 2;   // ... to one with the final bit

// The services a CONNECT may ask for, by their Target. Byte 12 of the
// folder-browsing identifier is zero: always bytes and count.
constexpr uint32_t FOLDER_BROWSING_UUID_LEN = 16;
extern const uint8_t folder_browsing_uuid[FOLDER_BROWSING_UUID_LEN];
constexpr uint32_t IRMC_TARGET_LEN = 9;
extern const uint8_t irmc_target[IRMC_TARGET_LEN];  // "IRMC-SYNC", no NUL

// The ways into OBEX mode (--mode), which common/dialogue/modes.h takes:
// the record holds the one asked for and the family the set-up took.
constexpr int OBEX_MODE_UNKNOWN = -2;
constexpr int OBEX_MODE_DEFAULT = -1;
constexpr int OBEX_MODE_ERICSSON = 0;
constexpr int OBEX_MODE_CPROT = 1;
constexpr int OBEX_MODE_MOTOROLA = 2;
constexpr int OBEX_MODE_SIEMENS = 3;
constexpr int OBEX_MODE_NONE = 4;
constexpr int OBEX_MODE_AUTO = 5;
constexpr int OBEX_MODE_COUNT = 6;

// The steps a failure is recorded for.
constexpr int STEP_NONE = 0;
constexpr int STEP_OPEN = 1;             // opening the device
constexpr int STEP_RATE = 2;             // setting the bit rate
constexpr int STEP_COMMS = 3;            // the modem test
constexpr int STEP_SWITCH = 4;           // the switch into OBEX mode
constexpr int STEP_CONNECT_SEND = 5;     // sending CONNECT
constexpr int STEP_CONNECT_RECEIVE = 6;  // its answer did not come whole
constexpr int STEP_CONNECT_ANSWER = 7;   // its answer refused or broken
constexpr int STEP_SETPATH = 8;
constexpr int STEP_GET = 9;
constexpr int STEP_PUT = 10;
constexpr int STEP_DELETE = 11;
constexpr int STEP_LISTING = 12;
constexpr int STEP_DISCONNECT = 13;
constexpr int STEP_ABORT = 14;
constexpr int STEP_PROBE = 15;  // auto asked the phone for its family
constexpr int STEP_ACTION = 16;  // a copy or move on the phone (ACTION)

// What the session knows of the phone's ACTION (copy, move): nothing yet,
// it did one, or it refused the request itself (see common/tools/action.h).
constexpr int32_t ACTION_UNKNOWN = 0;
constexpr int32_t ACTION_WORKS = 1;
constexpr int32_t ACTION_NONE = 2;

// The bounds on what a phone may send, and which one a failure passed.
constexpr int BOUND_NONE = 0;
constexpr int BOUND_EMPTY_CONTINUES = 1;  // CONTINUE answers in a row with no byte
constexpr int BOUND_LISTING_BYTES = 2;    // a listing's size
constexpr int BOUND_LISTING_ENTRIES = 3;  // a listing's entries
constexpr int BOUND_VALUE_BYTES = 4;      // one name or attribute value of a listing
constexpr int MAX_EMPTY_CONTINUES = 16;
constexpr uint64_t MAX_LISTING_BYTES = 16 * 1024 * 1024;
constexpr uint64_t MAX_LISTING_ENTRIES = 1000000;
constexpr size_t MAX_VALUE_BYTES = 64 * 1024;

// What the last failure left: enough for the messages of the programs.
struct vorn_status {
  int result = VR_OK;  // the failing step's result (VR_...)
  int step = STEP_NONE;
  int32_t code = -1;      // the phone's response code then, -1 for none
  int32_t sys_error = 0;  // errno of a failed system call, 0 for none
  bool no_ok = false;     // the set-up: the modem never said "OK"
  // The set-up: the largest packet a CONNECT answer announced, when it was
  // below what every OBEX peer takes (0: none such).
  uint32_t small_packet = 0;
  int bound = BOUND_NONE;  // for VR_BOUND: which one was passed
  std::string where;      // the part of the path walked so far ("Pictures/")
  // The switch into OBEX mode refused: the command ("AT*EOBEX") and the
  // line that refused it ("ERROR").
  std::string switch_command;
  std::string refusal;
  // The modem test: the line answered a DISCONNECT and no AT command.
  bool obex_line = false;
  // The modem test: the line answered a DISCONNECT and then not the CONNECT
  // sent to it as to a line that speaks OBEX only (obex_line is set too).
  bool connect_unanswered = false;
  // The modem test: not a byte came back, to AT text or to OBEX.
  bool silent_line = false;
  bool echoed = false;  // the answer to CONNECT was its echo: the line is in AT command mode
  std::string maker;  // auto found no family: what AT+CGMI answered ("" none)
};

// Where a GET's body goes and where a PUT's comes from. A sink callback
// returns 0 when it took the bytes, an errno value when it could not; a
// source callback returns 0 with *got bytes read, or an errno value.
struct vorn_transfer {
  HFILE file = 0;  // body bytes written to this local file (0: none) ...
  int (*sink)(void* context, const uint8_t* data, uint32_t n) = nullptr;  // ... or handed here
  int (*source)(void* context, uint8_t* into, uint32_t want, uint32_t* got) = nullptr;
  void* context = nullptr;
  // Called after each body write (GET) or each packet the phone took (PUT).
  void (*progress)(void* context, uint64_t done, int64_t total) = nullptr;
  void* progress_context = nullptr;
  // A PUT's Time header: the object's last change in seconds since 1970
  // (UTC); -1 for none.
  int64_t modified = -1;
  // A PUT's Type header ("image/jpeg"); nullptr for none.
  const char* type = nullptr;

  // A GET's Time header as the phone wrote it (its first, of any answer of
  // the object); "" when none came.
  std::string received_time;

  uint32_t started_ms = 0;  // when it began (QSV_MS_COUNT): its deadline counts from then
  uint64_t bytes = 0;   // body bytes so far
  int64_t length = -1;  // the Length the phone (GET) or we (PUT) announced; -1 none
  // The size a listing gave for the file a GET asks for (-1: none), which
  // stands for the Length when the phone announces none. Set by the caller;
  // no transfer resets it.
  int64_t expected = -1;
  // NO_ERROR, or why the last write of the body failed (EIO for a short
  // one): how a caller tells a full disk from the phone.
  APIRET write_result = NO_ERROR;
  // NO_ERROR, or why the last read of a PUT's source failed: the read's
  // result, BODY_SOURCE_SHORT when it gave fewer bytes than asked, or
  // BODY_SOURCE_LONG when it had more than the size announced.
  APIRET read_result = NO_ERROR;
};
constexpr APIRET BODY_SOURCE_SHORT = UINT32_MAX;  // no system result
constexpr APIRET BODY_SOURCE_LONG = UINT32_MAX - 1;

struct vorn_session {
  v24_port link;
  uint8_t bytes[VORN_PACKET_SIZE];
  obex_packet packet;  // over `bytes`, unless a caller points it elsewhere

  // Each word may be read by a cancel from another thread, so each is
  // written in one store.
  volatile int32_t state;
  uint32_t conn_id;  // the 4 bytes as on the wire, the first in the high byte
  bool has_id;
  uint32_t peer_max;          // no request is longer than this
  volatile int32_t underway;  // a GET or PUT awaits its final response
  volatile int32_t sending;   // a request is being written
  // An answer did not come in a whole wait: the phone stopped answering, and
  // what is left to send it (ABORT, DISCONNECT) waits only briefly.
  bool silent;
  // An interrupt's clean-up runs: what it sends waits more briefly still.
  bool hurried;
  // How many TRANSPORT_POLL_MS steps of silence an OBEX answer is awaited
  // (POLL_LIMIT_DEFAULT unless the host set its own): the phone's answer
  // to CONNECT and to each request.
  int32_t answer_limit;
  // A request went out whole and its response has not come in whole: an
  // interrupt cut the receive (vtools_interruptResume awaits the rest).
  // AWAIT_FINAL: the request had the final bit (a PUT's whole body went).
  volatile int32_t awaiting;
  uint32_t arrived;  // then: the bytes of that response already in the packet

  // The session's own cancel (the library's): raised from any thread or a
  // signal handler, it ends the waits of the thread its operation runs in
  // (attached there for the operation) and of no other session. Cleared
  // when an operation starts and when it ends, so that it never outlives
  // the operation it ends and a cancel while idle ends nothing.
  os_wake cancel;

  const uint8_t* target;  // of the CONNECT
  int32_t target_len;
  uint32_t bit_rate;  // 0: the line stays as the system set it
  // The way into OBEX mode asked for (common/dialogue/modes.h; the default:
  // the link's own) and the family the set-up took, whose way out of OBEX
  // mode the tear-down takes.
  int32_t mode;
  int32_t family;
  // ACTION_UNKNOWN until the phone answered an ACTION; ACTION_NONE with
  // the code it refused the request with (action_refusal), so that it is
  // not asked again: most phones have no ACTION.
  int32_t action;
  int32_t action_refusal;
  // Called once in AT command mode, after the modem test and before the
  // switch into OBEX mode (vorn_info asks its questions there); nullptr for
  // none. VR_INTERRUPTED or VR_LINE_LOST from it ends the set-up; any other
  // result is the hook's own.
  int (*before_switch)(vorn_session* s, void* context);
  void* before_switch_context;

  vorn_transfer transfer;
  vorn_status status;
};

// How long an answer, or the modem's line, may be awaited: as asked
// (`normal`, in receive steps or milliseconds), at most about 2 s once the
// phone stopped answering, under 1 s in an interrupt's clean-up (which so
// ends within 3 s whatever the phone does); never longer than asked.
constexpr int32_t SESSION_LIMIT_AFTER_SILENCE = 19;  // steps of 100 ms: ~2 s
constexpr int32_t SESSION_LIMIT_HURRIED = 7;         // ~0.8 s
constexpr uint32_t SESSION_WAIT_AFTER_SILENCE_MS = 2000;
constexpr uint32_t SESSION_WAIT_HURRIED_MS = 800;
int32_t session_answerLimit(const vorn_session* s, int32_t normal);
uint32_t session_lineWait(const vorn_session* s, uint32_t normal);

void session_init(vorn_session* s);
void session_setConnected(vorn_session* s);
void session_setNotConnected(vorn_session* s);
void session_setInObex(vorn_session* s);
void session_setConnection(vorn_session* s, const uint8_t* id4, uint32_t peer_max);
void session_endConnection(vorn_session* s);
bool session_connectionId(const vorn_session* s, uint8_t* id4);
int session_fail(vorn_session* s, int result, int step, int32_t sys_error = 0);
void session_clearStatus(vorn_session* s);
void session_transferStart(vorn_session* s, int64_t length);
