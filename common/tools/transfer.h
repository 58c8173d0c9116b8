// Folder navigation and object transfer, once vtools_commonInit connected.
//
// Every request is built in the caller's packet and its response received
// into it, so afterwards the packet holds the last response (after a failed
// receive, what that receive left: len 0 when nothing came). None of these
// operations judges the response code; the caller reads it from the packet.
//
// Results: 0, or the first failing step's result (-2 no room, -1 a failed
// send, a bad count or a failed write, -3 nothing came in time).
//   vtools_setPath        one SETPATH; 0 also when the phone refuses it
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
//                         short or a write to body_handle fails
//   vtools_recBody        the continuation GETs alone
//   printBody             writes the Body/End-of-Body data of one response to
//                         body_handle, one write a header; -1 for a header
//                         cut at the end of the packet (the bytes inside it
//                         are written), a header whose length field is below
//                         3, or a failed or short write. With
//                         body_handle 0 nothing is written.
//   vtools_deleteFile     PUT with Length 0 and the Name; 0 or the failure of
//                         building (nothing sent), sending or receiving (no
//                         time limit)
#pragma once

#include <cstdint>

#include "common/obex/packet.h"
#include "common/os/os.h"
#include "common/serial/v24.h"

extern HFILE body_handle;
// NO_ERROR, or the result of the last write to body_handle that failed or
// came out short (EIO then): how a caller tells a full disk from the phone.
extern APIRET body_write_result;

constexpr uint32_t FOLDER_BROWSING_UUID_LEN = 16;
extern const uint8_t folder_browsing_uuid[FOLDER_BROWSING_UUID_LEN];
constexpr uint32_t IRMC_TARGET_LEN = 9;
extern const uint8_t irmc_target[IRMC_TARGET_LEN];  // "IRMC-SYNC", no NUL

constexpr uint8_t SETPATH_NO_CREATE = 0x02;

// The response code to report for an exchange that gave `result`: the code
// in the packet, except that a failure which left a SUCCESS or CONTINUE code
// behind (a response cut short, a body that could not be stored) counts as
// no proper answer, -1.
int32_t vtools_answerCode(int result, const obex_packet* p);

// Finishes the request built in the packet (final bit, length), sends it
// and receives its answer into the packet with the limit 200: 0, or the
// first failing step's result.
int vtools_exchange(obex_packet* p, port_handle port);

int vtools_setPath(obex_packet* p, const char* name, port_handle port, uint8_t flags);
int vtools_recursePath(obex_packet* p, const char* path, port_handle port, uint8_t flags);
const uint8_t* vtools_determineTarget(const char* path, int32_t* count);
int vtools_buildPath(const char* path, char* folder, char* file);
int vtools_getFileByName(obex_packet* p, const char* name, port_handle port);
int vtools_getFileByType(obex_packet* p, const char* type, port_handle port);
int vtools_recBody(obex_packet* p, port_handle port);
int printBody(const obex_packet* p);
int vtools_deleteFile(obex_packet* p, const char* name, port_handle port);
