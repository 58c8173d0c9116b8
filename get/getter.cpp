#include "get/getter.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/log/log.h"
#include "common/obex/response.h"
#include "common/os/os.h"
#include "common/serial/modem.h"
#include "common/text/codepage.h"
#include "common/tools/connection.h"
#include "common/tools/transfer.h"

namespace {

constexpr int STATUS_USAGE = 1;
constexpr int STATUS_FAILED = -1;
constexpr int EXPECTED_ARGC = 3;

constexpr char TEMP_PREFIX[] = ".";
constexpr char TEMP_SUFFIX[] = ".part";

// The temporary file of the transfer under way, for the interrupt clean-up.
const char* volatile interrupt_temp = nullptr;

void on_interrupt(int signal_number) {
  const char* temp = interrupt_temp;
  if (temp != nullptr) DosDelete(temp);
  vtools_signalHandler(signal_number);
}

void report_transfer_failure(int result, const obex_packet* p, const char* local) {
  if (body_write_result != NO_ERROR) {  // a full disk, a file size limit
    std::fprintf(stderr, "ERR: Could not write local file %s.\n", local);
  } else {
    std::fprintf(stderr, "ERR: %s \n", vorn_respstring(vtools_answerCode(result, p)));
  }
}

// Creates the temporary file into body_handle; false when it cannot be.
bool create_temp(const std::string& local, const std::string& temp) {
  if (local.empty() || local.back() == '/') return false;  // no file name
  if (get_makeFolders(local) != NO_ERROR) return false;
  uint32_t action = 0;
  HFILE handle = 0;
  APIRET rc = DosOpen(temp.c_str(), &handle, &action, 0, FILE_ARCHIVED,
                      OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
                      OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READWRITE, nullptr);
  if (rc != NO_ERROR) return false;
  body_handle = handle;
  interrupt_temp = temp.c_str();
  return true;
}

// GETs the file into the temporary file and puts it in place; the status.
int transfer(obex_packet* p, port_handle port, const char* file) {
  std::string temp = get_tempName(file, DosQueryProcessId());
  if (!create_temp(file, temp)) {
    std::fprintf(stderr, "ERR: Could not create local file %s.\n", file);
    return STATUS_FAILED;
  }
  body_write_result = NO_ERROR;
  int result = vtools_getFileByName(p, file, port);
  bool ok = result == 0 && vorn_response_code(p) == OBEX_RSP_SUCCESS;
  if (!ok) {
    report_transfer_failure(result, p, file);
    vtools_abort(p, port);
  }
  APIRET closed = DosClose(body_handle);
  body_handle = 0;
  if (ok && closed != NO_ERROR) {
    std::fprintf(stderr, "ERR: Could not write local file %s.\n", file);
    ok = false;
  }
  if (ok && DosMove(temp.c_str(), file) != NO_ERROR) {
    std::fprintf(stderr, "ERR: Could not create local file %s.\n", file);
    ok = false;
  }
  if (!ok) DosDelete(temp.c_str());
  interrupt_temp = nullptr;
  return ok ? 0 : STATUS_FAILED;
}

// True for a folder part with an empty name in it ("/a", "a//b"): the walk
// would end there, and the GET fetch a namesake from the folder it reached.
bool has_empty_folder(const char* folder) {
  return folder[0] == '/' || std::strstr(folder, "//") != nullptr ||
         (folder[0] != '\0' && folder[std::strlen(folder) - 1] == '/');
}

// Walks into the folder part (when there is one) and fetches the file.
int fetch(obex_packet* p, port_handle port, const char* path, const char* folder,
          const char* file) {
  if (has_empty_folder(folder)) {
    std::fprintf(stderr, "ERR: Empty folder name in path %s.\n", path);
    return STATUS_FAILED;
  }
  if (folder[0] != '\0') {
    int walk = vtools_recursePath(p, folder, port, SETPATH_NO_CREATE);
    if (walk != 0 || vorn_response_code(p) != OBEX_RSP_SUCCESS) {
      // A GET now would fetch a file of that name from the wrong folder.
      std::fprintf(stderr, "ERR: %s \n", vorn_respstring(vtools_answerCode(walk, p)));
      return STATUS_FAILED;
    }
  }
  return transfer(p, port, file);
}

}  // namespace

void get_usage() {
  std::printf("vorn_get v0.6\n\n");
  std::printf("Usage: vorn_get <device> <filename>\n\n");
  std::printf("All arguments are compulsory and order is important. Writes to stdout.\n\n");
}

std::string get_tempName(const std::string& local, uint32_t pid) {
  size_t slash = local.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  return local.substr(0, base) + TEMP_PREFIX + local.substr(base) + "." + std::to_string(pid) +
         TEMP_SUFFIX;
}

uint32_t get_makeFolders(const std::string& local) {
  for (size_t slash = local.find('/'); slash != std::string::npos;
       slash = local.find('/', slash + 1)) {
    if (slash == 0) continue;
    APIRET rc = DosCreateDir(local.substr(0, slash).c_str(), nullptr);
    if (rc != NO_ERROR && rc != static_cast<APIRET>(EEXIST)) return rc;
  }
  return NO_ERROR;
}

int get_main(int argc, char** argv) {
  log_open_if_asked();
  std::setlocale(LC_ALL, "");
  DosSetInterruptHandler(on_interrupt);

  uint8_t bytes[VORN_PACKET_SIZE];
  obex_packet packet{VORN_PACKET_SIZE, 0, bytes};
  if (argc != EXPECTED_ARGC) {
    std::printf("ERR: Wrong argc : %d.\n", argc);
    get_usage();
    return STATUS_USAGE;
  }
  cp_set_local_codeset();
  const char* device = argv[1];
  const char* path = argv[2];
  if (!cp_converts_to_units(path)) {
    std::fprintf(stderr, "ERR: Could not convert name %s.\n", path);
    return STATUS_FAILED;
  }
  int32_t target_len = 0;
  const uint8_t* target = vtools_determineTarget(path, &target_len);
  port_handle port = 0;
  if (vtools_commonInit(&port, &packet, device, target, target_len) != 0) return STATUS_FAILED;

  std::vector<char> folder(std::strlen(path) + 1, '\0');
  std::vector<char> file(std::strlen(path) + 1, '\0');
  vtools_buildPath(path, folder.data(), file.data());
  int status = fetch(&packet, port, path, folder.data(), file.data());
  vtools_disconnect(&packet, port);
  vorn_closePort(port);
  return status;
}
