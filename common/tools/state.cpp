/*
 * Keeps the link's state in plain volatile words without a lock: the setters store them, the
 * getters read them. Both setters that leave OBEX mode also run vtools_end_session, while
 * vtools_set_state_inobex changes conn_state alone, so the session's values come separately
 * through vtools_set_session.
 */
#include "common/tools/state.h"

#include "common/log/log.h"

volatile int32_t conn_state = ST_NOT_CONNECTED;
volatile HFILE conn_port = 0;
volatile uint32_t conn_id = 0;
volatile int32_t conn_has_id = 0;
volatile uint32_t conn_peer_max = OBEX_MAX_PACKET;
volatile int32_t conn_underway = 0;
volatile int32_t conn_sending = 0;

void vtools_setup_state(HFILE port) {
  trace_entry("vtools_setup_state");
  conn_port = port;
}

void vtools_set_state_not_connected() {
  trace_entry("vtools_set_state_not_connected");
  conn_state = ST_NOT_CONNECTED;
  vtools_end_session();
}

void vtools_set_state_connected() {
  trace_entry("vtools_set_state_connected");
  conn_state = ST_CONNECTED;
  vtools_end_session();
}

void vtools_set_state_inobex() {
  trace_entry("vtools_set_state_inobex");
  conn_state = ST_INOBEX;
}

int32_t vtools_get_state() {
  trace_entry("vtools_get_state");
  return conn_state;
}

void vtools_set_session(const uint8_t* id4, uint32_t peer_max) {
  trace_entry("vtools_set_session");
  // Cleared first, so that a handler running amid the stores below never takes a half-replaced
  // session for a valid one; a null id4 leaves it 0.
  conn_has_id = 0;
  if (id4 != nullptr) {
    conn_id = (static_cast<uint32_t>(id4[0]) << 24) | (static_cast<uint32_t>(id4[1]) << 16) |
              (static_cast<uint32_t>(id4[2]) << 8) | id4[3];
    conn_has_id = 1;
  }
  conn_peer_max = peer_max;
  conn_underway = 0;
}

void vtools_end_session() {
  trace_entry("vtools_end_session");
  // conn_id keeps its old value; this flag alone makes it void.
  conn_has_id = 0;
  conn_peer_max = OBEX_MAX_PACKET;
  conn_underway = 0;
  conn_sending = 0;
}

bool vtools_session_id(uint8_t* id4) {
  trace_entry("vtools_session_id");
  if (conn_has_id == 0) return false;
  // Read once, so that all four bytes come from the same id.
  uint32_t id = conn_id;
  id4[0] = static_cast<uint8_t>(id >> 24);
  id4[1] = static_cast<uint8_t>(id >> 16);
  id4[2] = static_cast<uint8_t>(id >> 8);
  id4[3] = static_cast<uint8_t>(id);
  return true;
}
