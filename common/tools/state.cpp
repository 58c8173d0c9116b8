#include "common/tools/state.h"

#include "common/log/log.h"

volatile int32_t conn_state = ST_NOT_CONNECTED;
volatile HFILE conn_port = 0;

void vtools_setup_state(HFILE port) {
  trace_entry("vtools_setup_state");
  conn_port = port;
}

void vtools_set_state_not_connected() {
  trace_entry("vtools_set_state_not_connected");
  conn_state = ST_NOT_CONNECTED;
}

void vtools_set_state_connected() {
  trace_entry("vtools_set_state_connected");
  conn_state = ST_CONNECTED;
}

void vtools_set_state_inobex() {
  trace_entry("vtools_set_state_inobex");
  conn_state = ST_INOBEX;
}

int32_t vtools_get_state() {
  trace_entry("vtools_get_state");
  return conn_state;
}
