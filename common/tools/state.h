// The connection state: how far the link to the phone has come, and the
// port it uses, kept process-wide so that the interrupt clean-up knows what
// to undo and on which port. Each word is written in one store, since a
// signal handler may read it at any moment. The setters accept any jump;
// nothing in the normal flow decides by the state.
#pragma once

#include <cstdint>

#include "common/os/os.h"

constexpr int32_t ST_NOT_CONNECTED = 0;  // no port open
constexpr int32_t ST_CONNECTED = 1;      // port open, AT command mode
constexpr int32_t ST_INOBEX = 2;         // the line carries OBEX packets

extern volatile int32_t conn_state;
extern volatile HFILE conn_port;

void vtools_setup_state(HFILE port);  // conn_port = port; state unchanged
void vtools_set_state_not_connected();
void vtools_set_state_connected();
void vtools_set_state_inobex();
int32_t vtools_get_state();
