#include "rm/remover.h"

#include <clocale>
#include <cstdio>
#include <string>

#include "common/log/log.h"
#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/os/results.h"
#include "common/text/codepage.h"
#include "common/tools/connection.h"
#include "common/tools/options.h"
#include "common/tools/transfer.h"
#include "common/tools/folders.h"

namespace {

// DEVICE and PATH.
constexpr int OPERANDS = 2;

const cli_program RM_PROGRAM = {"vorn_rm", nullptr, OPERANDS,        OPERANDS,
                                rm_usage,  nullptr, CLI_STATUS_USAGE};

// In the folder that holds it: deletes `name`; the step's result.
int remove_here(obex_packet* p, port_handle port, const std::string& name,
                const std::string& where) {
  int r = vtools_deleteFile(p, name.c_str(), port);
  if (r == VORN_OK && vorn_response_code(p) == OBEX_RSP_SUCCESS) return VORN_OK;
  bool missing = r == VORN_OK && vorn_response_code(p) == OBEX_RSP_NOT_FOUND;
  folders_report(r, p, (missing ? "no " : "could not delete ") + name, where);
  return r != VORN_OK ? r : VORN_ERR_FAILED;
}

// Connected to the phone: deletes PATH; the status.
int remove_path(const cli_args* args, obex_packet* p, const char* path) {
  std::string folders, name;
  folders_split(path, &folders, &name);
  port_handle port = 0;
  int connected = folders_connect(args, p, &port, folder_browsing_uuid, FOLDER_BROWSING_UUID_LEN);
  if (connected != VORN_OK) return connected;
  std::string where;
  int r = folders_enter(p, port, folders, &where);
  if (r == VORN_OK) r = remove_here(p, port, name, where);
  if (r != VORN_OK) (void)vtools_abortIfUnderway(r, p, port);
  // The file is deleted or reported by now: a failed goodbye changes neither.
  folders_finish(p, port);
  return r == VORN_OK ? VORN_OK : VORN_ERR_FAILED;
}

}  // namespace

void rm_usage() {
  std::printf("Usage: vorn_rm [OPTIONS] DEVICE PATH\n\n");
  std::printf("Deletes the file or the empty folder PATH of the phone.\n\n");
  std::printf("  -b, --bit-rate RATE      set the line's bit rate first\n");
  std::printf("  -q, --quiet              accepted; vorn_rm shows no progress\n");
  std::printf("  -h, --help               this text\n");
  std::printf("  -V, --version            the version\n");
}

int rm_main(int argc, char** argv) {
  log_open_if_asked();
  std::setlocale(LC_ALL, "");
  DosSetInterruptHandler(vtools_signalHandler);

  uint8_t bytes[VORN_PACKET_SIZE];
  obex_packet packet{VORN_PACKET_SIZE, 0, bytes};
  cli_args args;
  int status = CLI_STATUS_OK;
  if (cli_parse(&RM_PROGRAM, argc, argv, &args, &status) == CLI_RUN) {
    cp_set_local_codeset();
    const char* rest = nullptr;
    int r = folders_checkPath(args.operands[0], true, &rest);
    if (r == VORN_OK) r = remove_path(&args, &packet, rest);
    status = folders_status(r);
  }
  return status;
}
