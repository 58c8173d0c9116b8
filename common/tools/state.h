// The connection state: how far the link to the phone has come, the port it
// uses, and the OBEX session on it (the Connection Id the phone gave, its
// largest packet, whether a GET or PUT awaits its final response). It is
// kept process-wide so that the interrupt clean-up knows what to undo, on
// which port and with which Connection Id. Each word is written in one
// store, since a signal handler may read it at any moment; the Connection
// Id is stored before the word that says there is one.
//
// Leaving OBEX mode (ST_CONNECTED or ST_NOT_CONNECTED) ends the session:
// no Connection Id, the largest packet back to OBEX_MAX_PACKET, nothing
// under way. The setters accept any jump.
#pragma once

#include <cstdint>

#include "common/obex/packet.h"
#include "common/os/os.h"

constexpr int32_t ST_NOT_CONNECTED = 0;  // no port open
constexpr int32_t ST_CONNECTED = 1;      // port open, AT command mode
constexpr int32_t ST_INOBEX = 2;         // the line carries OBEX packets

extern volatile int32_t conn_state;
extern volatile HFILE conn_port;

// The session. conn_id holds the 4 bytes as they go on the wire, the first
// in the high byte; it means something only while conn_has_id is 1.
extern volatile uint32_t conn_id;
extern volatile int32_t conn_has_id;
extern volatile uint32_t conn_peer_max;  // no request is longer than this
extern volatile int32_t conn_underway;   // a GET or PUT awaits its final response
extern volatile int32_t conn_sending;    // a request is being written

void vtools_setup_state(HFILE port);  // conn_port = port; state unchanged
void vtools_set_state_not_connected();
void vtools_set_state_connected();
void vtools_set_state_inobex();
int32_t vtools_get_state();

// The session the CONNECT response set up: its Connection Id (null: none
// came) and the phone's largest packet.
void vtools_set_session(const uint8_t* id4, uint32_t peer_max);
void vtools_end_session();
// The Connection Id as the 4 bytes of its header; false when there is none.
bool vtools_session_id(uint8_t* id4);
