// Folder navigation and object transfer, once vtools_commonInit connected.
//
// Every request is built in the caller's packet and its response received
// into it, so afterwards the packet holds the last response (after a failed
// receive, what that receive left: len 0 when nothing came). Every request
// carries the session's Connection Id as its first header (vtools_exchange
// puts it there when the builder did not), and none is sent longer than the
// phone's largest packet. None of these operations judges a final response
// code; the caller reads it from the packet.
//
// Results: 0, or the first failing step's result: -1 a failed send, a bad
// count, a failed write or read of the local file; -2 no room; -3 nothing
// came in time; -4 the line is lost; -6 the request cannot fit the phone's
// largest packet (a long name; nothing sent); -7 a SUCCESS after a body
// count other than the Length the phone announced.
//   vtools_exchange       finishes the request (Connection Id, final bit,
//                         length), sends it, receives with the limit 200
//   vtools_setPath        one SETPATH; 0 also when the phone refuses it
//   vtools_setPathListed / vtools_getFileByListedName  the same as
//                         vtools_setPath / vtools_getFileByName for a name
//                         as a listing gave it (UTF-8): it goes into the
//                         Name header converted straight into units, so a
//                         character the local code set lacks is still sent
//                         as the phone wrote it; -1 for a text that is not
//                         UTF-8 (nothing sent)
//   vtools_setPathRoot    SETPATH with no Name: back to the top folder
//   vtools_setPathParent  SETPATH with no Name and the parent flag: one up
//   vtools_makeFolder     SETPATH that may create: the folder is made when
//                         missing and entered
//   vtools_recursePath    one SETPATH per '/'-separated component, left to
//                         right; an empty component ends the walk with 0; a
//                         response other than SUCCESS ends it with 0 and
//                         the refusal in the packet
//   vtools_determineTarget "IRMC-SYNC" (9) for a path longer than 8 that
//                         starts with "telecom/", else the folder-browsing
//                         identifier (16); *count gets the byte count
//   vtools_buildPath      always 0; splits path into folder and file parts
//                         (buffers of strlen(path) + 1 bytes each)
//   vtools_getFileByName/ByType  GET, then continuation GETs while the
//                         phone answers CONTINUE, every body byte written to
//                         body_handle; -1 at once when a body header is cut
//                         short or a write to body_handle fails; -7 (see
//                         above). ByType: no program calls it (vorn_ls reads
//                         its listing through its own parser).
//   vtools_recBody        the continuation GETs alone
//   printBody             writes the Body/End-of-Body data of one response to
//                         body_handle, one write a header, and counts it in
//                         body_bytes; -1 for a header cut at the end of the
//                         packet (the bytes inside it are written), a header
//                         whose length field is below 3, or a failed or short
//                         write. With body_handle 0 nothing is written.
//   vtools_putFile        PUT of `size` bytes read from `source`: Connection
//                         Id, Name, Length (left out above 4 GiB - 1), then
//                         Body headers filling each packet to the phone's
//                         largest, the last an End-of-Body with the final
//                         bit. A non-final packet not answered CONTINUE ends
//                         it: 0 with the refusal in the packet, or -1 when
//                         the phone said SUCCESS before the end. -1 when
//                         a read of the source fails or gives fewer bytes
//                         than `size` (body_read_result says which).
//   vtools_deleteFile     PUT with the Name only (no Length, no body): the
//                         folder-browsing delete; the response awaited with
//                         the limit 200
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/obex/packet.h"
#include "common/os/os.h"
#include "common/serial/v24.h"

extern HFILE body_handle;
// NO_ERROR, or the result of the last write to body_handle that failed or
// came out short (EIO then): how a caller tells a full disk from the phone.
extern APIRET body_write_result;
// NO_ERROR, or why the last read of a PUT's source failed: the read's
// result, or BODY_SOURCE_SHORT when it gave fewer bytes than asked (the
// file shrank under the transfer). Set to NO_ERROR when a PUT starts.
extern APIRET body_read_result;
constexpr APIRET BODY_SOURCE_SHORT = UINT32_MAX;  // no system result

// The object under way: body bytes so far, the Length the phone (GET) or
// we (PUT) announced, -1 when none. Both set to 0/-1 when a GET or PUT
// starts. body_progress, when set, is called after each body write (GET)
// or each packet the phone took (PUT).
extern uint64_t body_bytes;
extern int64_t body_length;
extern void (*body_progress)(uint64_t done, int64_t total);

constexpr uint32_t FOLDER_BROWSING_UUID_LEN = 16;
extern const uint8_t folder_browsing_uuid[FOLDER_BROWSING_UUID_LEN];
constexpr uint32_t IRMC_TARGET_LEN = 9;
extern const uint8_t irmc_target[IRMC_TARGET_LEN];  // "IRMC-SYNC", no NUL

constexpr uint8_t SETPATH_PARENT = 0x01;
constexpr uint8_t SETPATH_NO_CREATE = 0x02;
constexpr uint8_t SETPATH_MAY_CREATE = 0x00;

// The response code to report for an exchange that gave `result`: the code
// in the packet, except that a failure which left a SUCCESS or CONTINUE code
// behind (a response cut short, a body that could not be stored) counts as
// no proper answer, -1.
int32_t vtools_answerCode(int result, const obex_packet* p);

// The text to print after "ERR: " for a failed exchange: the response text
// and a blank ("404 - Not Found "), or for -4, -6 and -7 a sentence of its
// own (the Length mismatch with both numbers from body_bytes/body_length).
void vtools_describe(int result, const obex_packet* p, char* text, size_t size);
// Whether vtools_describe gives a sentence of its own for `result` (-4, -6,
// -7) rather than a response text.
bool vtools_isSentence(int result);

// Appends the Connection Id header when the session has one: call it
// right after the opcode builder. 0, or -2 when there is no room.
int vtools_addConnectionId(obex_packet* p);

int vtools_exchange(obex_packet* p, port_handle port);
int vtools_setPath(obex_packet* p, const char* name, port_handle port, uint8_t flags);
int vtools_setPathListed(obex_packet* p, const char* utf8, port_handle port, uint8_t flags);
int vtools_setPathRoot(obex_packet* p, port_handle port);
int vtools_setPathParent(obex_packet* p, port_handle port);
int vtools_makeFolder(obex_packet* p, const char* name, port_handle port);
int vtools_recursePath(obex_packet* p, const char* path, port_handle port, uint8_t flags);
const uint8_t* vtools_determineTarget(const char* path, int32_t* count);
int vtools_buildPath(const char* path, char* folder, char* file);
int vtools_getFileByName(obex_packet* p, const char* name, port_handle port);
int vtools_getFileByListedName(obex_packet* p, const char* utf8, port_handle port);
int vtools_getFileByType(obex_packet* p, const char* type, port_handle port);
int vtools_recBody(obex_packet* p, port_handle port);
int printBody(const obex_packet* p);
int vtools_putFile(obex_packet* p, const char* name, HFILE source, uint64_t size, port_handle port);
int vtools_deleteFile(obex_packet* p, const char* name, port_handle port);
