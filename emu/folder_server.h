// The OBEX side of the emulated phone: a folder-browsing server over a local
// folder, answering one whole request packet at a time.
//
// server_answer turns a request into its response bytes and moves the
// server's state (the current folder, the object being sent or received).
// A GET starts an object (the folder listing, built in memory, or a file,
// read from disk packet by packet) and every later GET gets its next packet,
// CONTINUE with a Body header until the last one, SUCCESS with End-of-Body.
// No response is longer than the packet size agreed in CONNECT.
//
// A PUT with a Name writes its Body and End-of-Body headers, over as many
// packets as the client needs (CONTINUE after each non-final one), into a
// temporary file beside the target; the final packet renames it into place
// and gets SUCCESS. Anything else that comes first (ABORT, DISCONNECT, a new
// CONNECT, another request, server_reset, server_client_gone) removes the
// temporary file, so the folder is as it was. A final PUT with a Name and no
// Body, End-of-Body or Length deletes a file or an empty folder; a Length of
// 0 and no body creates an empty file, as some phones do. SETPATH without
// the don't-create flag creates a missing folder; SETPATH with no Name goes
// to the top folder. Names are plain names in the current folder (IrMC GET:
// a path of plain names below the root); none reaches outside the root.
//
// ACTION (only with `action`; otherwise 0xD1 Not Implemented, as most
// phones answer) copies a file or moves a file or folder: Name and
// DestName are paths of plain names below the current folder, Action Id 0
// copy or 1 move. Strict: without Name, DestName or Action Id 0xC0; another
// Action Id (permissions) 0xD1; a missing source or destination folder
// 0xC4; an existing destination, a folder copied, or a folder moved into
// itself 0xC3. A copy keeps the file's time, as a move does.
//
// Object Push (only with `push_only`): a CONNECT without a Target opens
// the inbox, without a Connection Id, as phones answer; each PUT there
// needs a Name and a Type (0xC0 otherwise; `push_refused` 0xC3) and goes
// into the folder INBOX_FOLDER below the root (made when missing). The
// inbox does nothing else: every other request gets 0xC3, a delete too.
// With `push_only` the folder-browsing and IrMC services are refused
// (0xD3), as on phones without file transfer.
//
// IrMC (a CONNECT to IRMC-SYNC; with `irmc_refused` 0xD3, as on a phone
// without it): a GET names a path of plain names below the root, the
// objects below telecom/ (emu/irmc.h). A PUT there goes to a LUID store
// (telecom/pb/luid/LUID.vcf and the like) and its SUCCESS carries the
// change's Application Parameters; any other PUT gets 0xC3. The stores are
// written through the LUID store alone: folder browsing gets 0xC3 for a
// PUT, a delete, a folder made or an ACTION below telecom/.
//
// A GET by the Type "x-obex/capability" gets the capability object given
// (`capability`), or 404 when it has none, as a phone without one answers.
//
// Listings carry each entry's modification time as "modified" (listing_times:
// "YYYYMMDDTHHMMSSZ" in UTC, the same without the Z in the phone's local
// zone, the process's TZ, or none). A PUT's Time header ("YYYYMMDDTHHMMSSZ",
// or without the Z in the phone's zone) becomes the stored file's
// modification time; a Time the phone cannot read is passed over, as phones
// do with a header they need not understand, and the file gets the time it
// was written.
//
// Strict as a phone: once a CONNECT was answered with a Connection Id, every
// other request must carry that id as its first header (0xD3 otherwise); a
// request longer than own_max gets 0xCD; a request whose headers do not walk
// exactly to its end gets 0xC0. server_refusal gives that verdict alone, for
// requests a script or another server answers.
//
// This is deliberately its own protocol code, not common/obex: the phone
// parses what the programs build and builds what they parse, so a fault in
// the shared code cannot hide on both sides of a test at once.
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
constexpr uint8_t RSP_FORBIDDEN = 0xC3;
constexpr uint8_t RSP_NOT_FOUND = 0xC4;
constexpr uint8_t RSP_ENTITY_TOO_LARGE = 0xCD;
constexpr uint8_t RSP_INTERNAL_ERROR = 0xD0;
constexpr uint8_t RSP_NOT_IMPLEMENTED = 0xD1;
constexpr uint8_t RSP_SERVICE_UNAVAILABLE = 0xD3;
constexpr uint8_t RSP_FINAL_BIT = 0x80;

constexpr uint8_t HI_NAME = 0x01;
constexpr uint8_t HI_DEST_NAME = 0x15;
constexpr uint8_t HI_ACTION_ID = 0x94;
constexpr uint8_t HI_TYPE = 0x42;
constexpr uint8_t HI_TARGET = 0x46;
constexpr uint8_t HI_BODY = 0x48;
constexpr uint8_t HI_END_OF_BODY = 0x49;
constexpr uint8_t HI_WHO = 0x4A;
constexpr uint8_t HI_TIME = 0x44;
constexpr uint8_t HI_LENGTH = 0xC3;
constexpr uint8_t HI_CONNECTION_ID = 0xCB;

constexpr size_t HEAD_LEN = 3;          // code and 16-bit length
constexpr size_t CONNECT_HEAD_LEN = 7;  // + version, flags, max packet
constexpr size_t SETPATH_HEAD_LEN = 5;  // + flags, constants
constexpr uint8_t OBEX_VERSION = 0x10;
constexpr uint32_t MAX_PACKET = 65535;  // the 16-bit length field
// A client whose CONNECT has no version/flags/length bytes gets the OBEX
// minimum packet size.
constexpr uint32_t DEFAULT_CLIENT_MAX = 255;
// Smallest packet that still carries one body byte.
constexpr uint32_t MIN_PACKET = 7;
constexpr uint8_t SETPATH_FLAG_PARENT = 0x01;
constexpr uint8_t SETPATH_FLAG_DONT_CREATE = 0x02;
// ACTION's Action Id values.
constexpr uint8_t ACTION_COPY = 0x00;
constexpr uint8_t ACTION_MOVE = 0x01;
// What the listing says of modification times.
enum class ListingTimes { Utc, Local, None };

// Where pushed objects go, below the root.
constexpr char INBOX_FOLDER[] = "Inbox";

// The Connection Id the server hands out.
constexpr uint32_t SERVER_CONNECTION_ID = 1;

// True for the first byte of a request this server knows (any other byte
// where a packet should start is not OBEX).
bool is_request_opcode(uint8_t code);

// The seconds of a Time header's value: "YYYYMMDDTHHMMSSZ" exactly, or
// "YYYYMMDDTHHMMSS" in the process's zone; false for anything else, a day
// its month lacks included.
bool server_read_time(const std::string& text, int64_t* seconds);

struct FolderServer {
  std::string root;               // the folder served
  uint32_t own_max = MAX_PACKET;  // the largest packet we send or take
  // Behaviour set once.
  bool check_connection_id = true;  // off when a real server does it
  uint8_t refuse_connect = 0;       // a code to answer every CONNECT with
  bool short_body = false;          // Length one packet's body longer than sent
  uint64_t claimed_length = 0;      // the Length every GET announces; 0: the file's own
  size_t trickle = 0;               // at most this many body bytes an answer; 0: all that fit
  ListingTimes listing_times = ListingTimes::Utc;
  std::string capability;  // the capability object; "" for none
  bool action = false;     // ACTION copy and move; without: 0xD1
  // A fault some phones have: a PUT answered SUCCESS whose file is kept
  // without its last byte.
  bool short_store = false;
  // Object Push only: a CONNECT with a Target gets 0xD3, one without opens
  // the inbox.
  bool push_only = false;
  std::string push_refused;  // a Type the inbox refuses with 0xC3; "" none
  // No IrMC: a CONNECT to IRMC-SYNC gets 0xD3, as an unknown service.
  bool irmc_refused = false;
  // The session.
  uint32_t packet_max = DEFAULT_CLIENT_MAX;  // agreed in CONNECT
  bool irmc = false;                         // IRMC-SYNC: names are paths
  bool inbox = false;                        // Object Push: PUTs into INBOX_FOLDER
  std::vector<std::string> folder;           // current folder below root
  bool has_connection_id = false;            // one was handed out
  uint32_t connection_id = 0;
  // The object being sent.
  bool sending = false;
  bool first_packet = false;
  int fd = -1;         // a file, or -1 for `object`
  std::string object;  // the listing
  uint64_t offset = 0;
  uint64_t total = 0;
  // The object being received.
  bool receiving = false;
  int put_fd = -1;
  std::string put_temp;     // the temporary file
  std::string put_target;   // where it goes after the final packet
  int64_t put_length = -1;  // the Length header, -1 none
  uint64_t put_count = 0;   // body bytes so far
  bool put_body_seen = false;
  bool put_end_seen = false;  // End-of-Body came
  bool put_has_time = false;  // a readable Time header came
  int64_t put_time = 0;       // its seconds since 1970
  // A PUT into an IrMC LUID store (emu/irmc.h), gathered in memory.
  bool irmc_receiving = false;
  std::string irmc_name;
  std::string irmc_body;
};

// A new session: the root folder, no object, the default packet size.
void server_reset(FolderServer* s);
// Takes the packet size and the service from a CONNECT request (also when
// someone else answers it); ends what the last session left under way.
void server_note_connect(FolderServer* s, const std::string& req);
// Takes the Connection Id to check from a CONNECT response (also one that
// someone else gave): the id of a SUCCESS response's Connection Id header,
// none when it has none or refuses.
void server_note_connect_response(FolderServer* s, const std::string& rsp);
// 0 when the request may be answered, else the code that refuses it
// (0xCD too long, 0xD3 without the Connection Id first, 0xC0 broken
// headers). Changes nothing.
uint8_t server_refusal(const FolderServer* s, const std::string& req);
// The client closed the line: a PUT under way is dropped, its temporary
// file removed; true when there was one. The session itself stays, as on a
// phone that sees no DTR.
bool server_client_gone(FolderServer* s);
// The response to one request packet (at least 3 bytes, its own length),
// the refusal of server_refusal included.
void server_answer(FolderServer* s, const std::string& req, std::string* rsp);
