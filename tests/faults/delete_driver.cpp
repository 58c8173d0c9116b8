// fault_delete <device> <name>: connects to the folder-browsing service and
// deletes one name with vtools_deleteFile (its response awaited like every
// other, ~20 s of silence at most), then disconnects; set up like the
// programs (locale, local code set, interrupts caught and cleaned up
// after: ABORT, DISCONNECT, close). The fault table runs it to interrupt that wait and
// to see it end.
// Exit status: 0 the phone answered SUCCESS, -1 otherwise (one "ERR: " line),
// 99 interrupted.
#include <clocale>
#include <cstdio>
#include <memory>

#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/dialogue/modem.h"
#include "common/text/codepage.h"
#include "common/tools/connection.h"
#include "common/tools/report.h"
#include "common/tools/transfer.h"

namespace {

constexpr int STATUS_INTERRUPTED = 99;

int interrupted(vorn_session* s) {
  os_interrupt_acknowledge();
  vtools_interruptCleanup(s);
  return STATUS_INTERRUPTED;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fault_delete <device> <name>\n");
    return 1;
  }
  std::setlocale(LC_ALL, "");
  os_catch_interrupts();
  cp_set_local_codeset();
  auto session = std::make_unique<vorn_session>();
  vorn_session* s = session.get();
  session_init(s);
  if (vtools_commonInit(s, argv[1]) != 0) return os_interrupted() ? interrupted(s) : -1;
  int r = vtools_deleteFile(s, argv[2]);
  if (os_interrupted()) return interrupted(s);
  int status = r == 0 && vorn_response_code(&s->packet) == OBEX_RSP_SUCCESS ? 0 : -1;
  if (status != 0) {
    std::fprintf(stderr, "ERR: %s\n", report_answer(s, r).c_str());
    vtools_abortIfUnderway(s, r);
  }
  // The status is the delete's: a failed tear-down leaves the phone to the
  // port's close, which drops DTR while it may still be in OBEX mode.
  vtools_disconnect(s);
  vorn_closePort(s);
  return os_interrupted() ? interrupted(s) : status;
}
