// The OBEX side of the emulated phone: a folder-browsing server over a local
// folder, answering one whole request packet at a time.
//
// server_answer turns a request into its response bytes and moves the
// server's state (the current folder, the object being sent). A GET starts
// an object (the folder listing, built in memory, or a file, read from disk
// packet by packet) and every later GET gets its next packet, CONTINUE with
// a Body header until the last one, SUCCESS with End-of-Body. No response is
// longer than the packet size agreed in CONNECT. The server never lets a
// name reach outside its root folder.
//
// It knows nothing of the serial line: the caller frames the requests,
// sends the responses and tells it when a session starts (server_reset).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// OBEX request opcodes, response codes and header identifiers used here.
constexpr uint8_t OP_CONNECT = 0x80;
constexpr uint8_t OP_DISCONNECT = 0x81;
constexpr uint8_t OP_PUT = 0x02;
constexpr uint8_t OP_PUT_FINAL = 0x82;
constexpr uint8_t OP_GET = 0x03;
constexpr uint8_t OP_GET_FINAL = 0x83;
constexpr uint8_t OP_SETPATH = 0x85;
constexpr uint8_t OP_ACTION = 0x86;
constexpr uint8_t OP_SESSION = 0x87;
constexpr uint8_t OP_ABORT = 0xFF;

constexpr uint8_t RSP_CONTINUE = 0x90;
constexpr uint8_t RSP_SUCCESS = 0xA0;
constexpr uint8_t RSP_BAD_REQUEST = 0xC0;
constexpr uint8_t RSP_NOT_FOUND = 0xC4;
constexpr uint8_t RSP_NOT_IMPLEMENTED = 0xD1;
constexpr uint8_t RSP_SERVICE_UNAVAILABLE = 0xD3;

constexpr uint8_t HI_NAME = 0x01;
constexpr uint8_t HI_TYPE = 0x42;
constexpr uint8_t HI_TARGET = 0x46;
constexpr uint8_t HI_BODY = 0x48;
constexpr uint8_t HI_END_OF_BODY = 0x49;
constexpr uint8_t HI_WHO = 0x4A;
constexpr uint8_t HI_LENGTH = 0xC3;
constexpr uint8_t HI_CONNECTION_ID = 0xCB;

constexpr size_t HEAD_LEN = 3;           // code and 16-bit length
constexpr size_t CONNECT_HEAD_LEN = 7;   // + version, flags, max packet
constexpr size_t SETPATH_HEAD_LEN = 5;   // + flags, constants
constexpr uint8_t OBEX_VERSION = 0x10;
constexpr uint32_t MAX_PACKET = 65535;   // the 16-bit length field
// A client whose CONNECT has no version/flags/length bytes gets the OBEX
// minimum packet size.
constexpr uint32_t DEFAULT_CLIENT_MAX = 255;
// Smallest packet that still carries one body byte.
constexpr uint32_t MIN_PACKET = 7;
constexpr uint8_t SETPATH_FLAG_PARENT = 0x01;

// True for the first byte of a request this server knows (any other byte
// where a packet should start is not OBEX).
bool is_request_opcode(uint8_t code);

struct FolderServer {
  std::string root;              // the folder served
  uint32_t own_max = MAX_PACKET;  // the largest response we send
  // The session.
  uint32_t packet_max = DEFAULT_CLIENT_MAX;  // agreed in CONNECT
  bool irmc = false;                         // IRMC-SYNC: names are paths
  std::vector<std::string> folder;           // current folder below root
  // The object being sent.
  bool sending = false;
  bool first_packet = false;
  int fd = -1;          // a file, or -1 for `object`
  std::string object;   // the listing
  uint64_t offset = 0;
  uint64_t total = 0;
};

// A new session: the root folder, no object, the default packet size.
void server_reset(FolderServer* s);
// Takes the packet size and the service from a CONNECT request (also when
// someone else answers it).
void server_note_connect(FolderServer* s, const std::string& req);
// The response to one request packet (at least 3 bytes, its own length).
void server_answer(FolderServer* s, const std::string& req, std::string* rsp);
