// fault_delete <device> <name>: connects to the folder-browsing service and
// deletes one name with vtools_deleteFile (its response awaited like every
// other, ~20 s of silence at most), then disconnects; set up like the
// programs (locale, local code set, the interrupt clean-up for SIGINT,
// SIGTERM and SIGHUP). The fault table runs it to interrupt that wait and
// to see it end.
// Exit status: 0 the phone answered SUCCESS, -1 otherwise (one "ERR: " line),
// 99 interrupted.
#include <clocale>
#include <cstdio>

#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/serial/modem.h"
#include "common/text/codepage.h"
#include "common/tools/connection.h"
#include "common/tools/transfer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fault_delete <device> <name>\n");
    return 1;
  }
  std::setlocale(LC_ALL, "");
  DosSetInterruptHandler(vtools_signalHandler);
  cp_set_local_codeset();
  uint8_t bytes[VORN_PACKET_SIZE];
  obex_packet packet{VORN_PACKET_SIZE, 0, bytes};
  port_handle port = 0;
  if (vtools_commonInit(&port, &packet, argv[1], folder_browsing_uuid, FOLDER_BROWSING_UUID_LEN) !=
      0)
    return -1;
  int r = vtools_deleteFile(&packet, argv[2], port);
  int status = r == 0 && vorn_response_code(&packet) == OBEX_RSP_SUCCESS ? 0 : -1;
  if (status != 0) {
    char text[160];
    vtools_describe(r, &packet, text, sizeof text);
    std::fprintf(stderr, "ERR: %s\n", text);
    vtools_abortIfUnderway(r, &packet, port);
  }
  // The status is the delete's: a failed tear-down leaves the phone to the
  // port's close, which drops DTR while it may still be in OBEX mode.
  vtools_disconnect(&packet, port);
  vorn_closePort(port);
  return status;
}
