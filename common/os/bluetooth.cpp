#include "common/os/os.h"

#ifdef VORN_HAVE_BLUETOOTH
#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <bluetooth/rfcomm.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/os/calls.h"

using namespace os_internal;
#endif

#ifdef VORN_HAVE_BLUETOOTH

namespace {

// BlueZ keeps an address with its last written byte first.
bdaddr_t bt_address(const uint8_t* address) {
  bdaddr_t b{};
  for (size_t i = 0; i < OS_BT_ADDRESS_LEN; ++i) b.b[OS_BT_ADDRESS_LEN - 1 - i] = address[i];
  return b;
}

// Whether the system has a Bluetooth adapter at all.
bool have_adapter() { return hci_get_route(nullptr) >= 0; }

}  // namespace

APIRET os_rfcomm_connect(const uint8_t* address, uint8_t channel, uint32_t timeout_ms,
                         HFILE* handle) {
  if (address == nullptr || handle == nullptr) return EINVAL;
  if (!have_adapter()) return OS_NO_ADAPTER;
  int fd = retry_eintr(
      [&] { return socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, BTPROTO_RFCOMM); });
  if (fd < 0) return errno == EAFNOSUPPORT ? OS_NO_ADAPTER : static_cast<APIRET>(errno);
  sockaddr_rc to{};
  to.rc_family = AF_BLUETOOTH;
  to.rc_bdaddr = bt_address(address);
  to.rc_channel = channel;
  return finish_connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to, timeout_ms,
                        handle);
}

APIRET os_ftp_channel(const uint8_t* address, uint8_t* channel) {
  if (address == nullptr || channel == nullptr) return EINVAL;
  if (!have_adapter()) return OS_NO_ADAPTER;
  bdaddr_t any{};
  bdaddr_t target = bt_address(address);
  sdp_session_t* session = sdp_connect(&any, &target, SDP_RETRY_IF_BUSY);
  if (session == nullptr) return errno != 0 ? static_cast<APIRET>(errno) : EHOSTUNREACH;
  uuid_t service{};
  sdp_uuid16_create(&service, OBEX_FILETRANS_SVCLASS_ID);
  uint32_t range = 0x0000FFFF;  // every attribute
  sdp_list_t* search = sdp_list_append(nullptr, &service);
  sdp_list_t* attributes = sdp_list_append(nullptr, &range);
  sdp_list_t* records = nullptr;
  APIRET rc = OS_NO_SERVICE;
  if (sdp_service_search_attr_req(session, search, SDP_ATTR_REQ_RANGE, attributes, &records) != 0)
    rc = errno != 0 ? static_cast<APIRET>(errno) : EIO;
  for (sdp_list_t* r = records; r != nullptr; r = r->next) {
    auto* record = static_cast<sdp_record_t*>(r->data);
    sdp_list_t* protos = nullptr;
    if (rc == OS_NO_SERVICE && sdp_get_access_protos(record, &protos) == 0) {
      int found = sdp_get_proto_port(protos, RFCOMM_UUID);
      if (found > 0 && found <= UINT8_MAX) {
        *channel = static_cast<uint8_t>(found);
        rc = NO_ERROR;
      }
      for (sdp_list_t* p = protos; p != nullptr; p = p->next)
        sdp_list_free(static_cast<sdp_list_t*>(p->data), nullptr);
      sdp_list_free(protos, nullptr);
    }
    sdp_record_free(record);
  }
  sdp_list_free(records, nullptr);
  sdp_list_free(search, nullptr);
  sdp_list_free(attributes, nullptr);
  sdp_close(session);
  return rc;
}

#else

APIRET os_rfcomm_connect(const uint8_t*, uint8_t, uint32_t, HFILE*) { return OS_NO_BLUETOOTH; }
APIRET os_ftp_channel(const uint8_t*, uint8_t*) { return OS_NO_BLUETOOTH; }

#endif
