/*
 * Keeps the record of one phone session consistent as the link moves between no port, AT command
 * mode and OBEX. session_init must run first; it gives the other functions defined fields to work
 * on. The state setters and session_init share session_endConnection, so leaving OBEX forgets the
 * Connection Id and anything under way in one place. Failures are gathered in the status by
 * session_fail, and the two wait functions shorten a caller's wait by the silent and hurried
 * flags, which a new or ended connection clears.
 */
#include "common/session/session.h"

#include <algorithm>

#include "common/log/log.h"
#include "common/obex/response.h"
#include "common/serial/transport.h"

const uint8_t folder_browsing_uuid[FOLDER_BROWSING_UUID_LEN] = {
    0xF9, 0xEC, 0x7B, 0xC4, 0x95, 0x3C, 0x11, 0xD2, 0x98, 0x4E, 0x52, 0x54, 0x00, 0xDC, 0x9E, 0x09};

const uint8_t irmc_target[IRMC_TARGET_LEN] = {'I', 'R', 'M', 'C', '-', 'S', 'Y', 'N', 'C'};

void session_init(vorn_session* s) {
  s->link = v24_port{};
  // The packet points into the record itself, so a session copied member by member would still use
  // the buffer of the one it came from.
  s->packet = {VORN_PACKET_SIZE, 0, s->bytes};
  s->state = ST_NOT_CONNECTED;
  s->target = folder_browsing_uuid;
  s->target_len = FOLDER_BROWSING_UUID_LEN;
  s->bit_rate = 0;
  s->mode = OBEX_MODE_DEFAULT;
  s->family = OBEX_MODE_ERICSSON;
  s->action = ACTION_UNKNOWN;
  s->action_refusal = -1;
  s->before_switch = nullptr;
  s->before_switch_context = nullptr;
  s->answer_limit = POLL_LIMIT_DEFAULT;
  s->transfer = vorn_transfer{};
  session_endConnection(s);
  session_clearStatus(s);
}

void session_setNotConnected(vorn_session* s) {
  trace_entry("session_setNotConnected");
  s->state = ST_NOT_CONNECTED;
  session_endConnection(s);
}

void session_setConnected(vorn_session* s) {
  trace_entry("session_setConnected");
  s->state = ST_CONNECTED;
  session_endConnection(s);
}

void session_setInObex(vorn_session* s) {
  trace_entry("session_setInObex");
  s->state = ST_INOBEX;
}

void session_setConnection(vorn_session* s, const uint8_t* id4, uint32_t peer_max) {
  trace_entry("session_setConnection");
  s->has_id = false;
  if (id4 != nullptr) {
    // The first byte goes highest: 12 34 56 78 becomes 0x12345678, and session_connectionId shifts
    // it back into the same four bytes.
    s->conn_id = (static_cast<uint32_t>(id4[0]) << 24) | (static_cast<uint32_t>(id4[1]) << 16) |
                 (static_cast<uint32_t>(id4[2]) << 8) | id4[3];
    s->has_id = true;
  }
  s->peer_max = peer_max;
  s->underway = 0;
  s->silent = false;
  s->hurried = false;
}

void session_endConnection(vorn_session* s) {
  s->has_id = false;
  s->conn_id = 0;
  s->peer_max = OBEX_MAX_PACKET;
  s->underway = 0;
  s->sending = 0;
  s->awaiting = AWAIT_NONE;
  s->arrived = 0;
  s->silent = false;
  s->hurried = false;
}

bool session_connectionId(const vorn_session* s, uint8_t* id4) {
  if (!s->has_id) return false;
  uint32_t id = s->conn_id;
  id4[0] = static_cast<uint8_t>(id >> 24);
  id4[1] = static_cast<uint8_t>(id >> 16);
  id4[2] = static_cast<uint8_t>(id >> 8);
  id4[3] = static_cast<uint8_t>(id);
  return true;
}

int session_fail(vorn_session* s, int result, int step, int32_t sys_error) {
  // Success returns before the status is touched, so a later step that works does not wipe an
  // earlier failure.
  if (result == VR_OK) return result;
  s->status.result = result;
  s->status.step = step;
  s->status.code = vorn_response_code(&s->packet);
  s->status.sys_error = sys_error;
  return result;
}

void session_clearStatus(vorn_session* s) { s->status = vorn_status{}; }

void session_transferStart(vorn_session* s, int64_t length) {
  DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &s->transfer.started_ms, sizeof(uint32_t));
  // Only the counters and results start afresh; the sink, source, modified time and type stay as
  // the caller set them.
  s->transfer.bytes = 0;
  s->transfer.length = length;
  s->transfer.received_time.clear();
  s->transfer.write_result = NO_ERROR;
  s->transfer.read_result = NO_ERROR;
}

// A short wait never lengthens one asked for (a session whose answer wait
// was set below 2 s keeps it after a silence).
int32_t session_answerLimit(const vorn_session* s, int32_t normal) {
  // Hurried is asked first because its bound is the lower one: a normal of 100 steps becomes 7
  // when hurried, 19 when only silent.
  if (s->hurried) return std::min(normal, SESSION_LIMIT_HURRIED);
  return s->silent ? std::min(normal, SESSION_LIMIT_AFTER_SILENCE) : normal;
}

uint32_t session_lineWait(const vorn_session* s, uint32_t normal) {
  if (s->hurried) return std::min(normal, SESSION_WAIT_HURRIED_MS);
  return s->silent ? std::min(normal, SESSION_WAIT_AFTER_SILENCE_MS) : normal;
}
