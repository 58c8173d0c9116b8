#include "mkdir/maker.h"

#include <clocale>
#include <cstdio>
#include <string>

#include "common/log/log.h"
#include "common/os/os.h"
#include "common/os/results.h"
#include "common/text/codepage.h"
#include "common/tools/connection.h"
#include "common/tools/options.h"
#include "common/tools/transfer.h"
#include "common/tools/folders.h"

namespace {

constexpr char OPT_PARENTS = 'p';

const cli_option MKDIR_OPTIONS[] = {{OPT_PARENTS, "parents", false}, {0, nullptr, false}};

// DEVICE and PATH.
constexpr int OPERANDS = 2;

const cli_program MKDIR_PROGRAM = {"vorn_mkdir", MKDIR_OPTIONS, OPERANDS,        OPERANDS,
                                   mkdir_usage,  nullptr,       CLI_STATUS_USAGE};

// Connected to the phone: makes the folder; the status.
int make(const cli_args* args, obex_packet* p, const char* path) {
  port_handle port = 0;
  int connected = folders_connect(args, p, &port, folder_browsing_uuid, FOLDER_BROWSING_UUID_LEN);
  if (connected != VORN_OK) return connected;
  std::string where;
  int r = folders_make(p, port, path, cli_given(args, OPT_PARENTS), &where);
  if (r != VORN_OK) (void)vtools_abortIfUnderway(r, p, port);
  // The folder is made or reported by now: a failed goodbye changes neither.
  folders_finish(p, port);
  return r == VORN_OK ? VORN_OK : VORN_ERR_FAILED;
}

}  // namespace

void mkdir_usage() {
  std::printf("Usage: vorn_mkdir [OPTIONS] DEVICE PATH\n\n");
  std::printf("Makes the folder PATH on the phone; its parent folders must exist.\n\n");
  std::printf("  -p, --parents            make every missing folder of PATH; an existing\n");
  std::printf("                           folder is no error\n");
  std::printf("  -b, --bit-rate RATE      set the line's bit rate first\n");
  std::printf("  -q, --quiet              accepted; vorn_mkdir shows no progress\n");
  std::printf("  -h, --help               this text\n");
  std::printf("  -V, --version            the version\n");
}

int mkdir_main(int argc, char** argv) {
  log_open_if_asked();
  std::setlocale(LC_ALL, "");
  DosSetInterruptHandler(vtools_signalHandler);

  uint8_t bytes[VORN_PACKET_SIZE];
  obex_packet packet{VORN_PACKET_SIZE, 0, bytes};
  cli_args args;
  int status = CLI_STATUS_OK;
  if (cli_parse(&MKDIR_PROGRAM, argc, argv, &args, &status) == CLI_RUN) {
    cp_set_local_codeset();
    const char* rest = nullptr;
    int r = folders_checkPath(args.operands[0], true, &rest);
    if (r == VORN_OK) r = make(&args, &packet, rest);
    status = folders_status(r);
  }
  return status;
}
