// Folder navigation and object transfer of a session, once
// vtools_commonInit connected it.
//
// Every request is built in the session's packet and its response received
// into it, so afterwards the packet holds the last response (after a failed
// receive, what that receive left: len 0 when nothing came). Every request
// carries the session's Connection Id as its first header (vtools_exchange
// puts it there when the builder did not), and none is sent longer than the
// phone's largest packet. None of these operations judges a final response
// code; the caller reads it from the packet.
//
// Results: VR_OK, or the first failing step's result, also left in the
// session's status with its step: VR_FAILED a failed send, a bad count, a
// failed write or read of the body; VR_NO_ROOM no room; VR_NOTHING nothing
// came in time; VR_LINE_LOST the line is lost; VR_TOO_BIG the request cannot
// fit the phone's largest packet (a long name; nothing sent); VR_LENGTH a
// SUCCESS after a body count other than the Length the phone announced;
// VR_INTERRUPTED an interrupt ended a wait; VR_TOO_SLOW a GET or PUT
// past the deadline of the transfer as a whole (the silence bound, twice
// the line time of the bytes so far and a packet more at the line's rate, 9600
// bit/s where it is not known, and 100 ms a packet: a phone
// that trickles its bytes in time for each packet's own deadline still
// cannot hold the line for ever), looked at before each packet after the
// first; the time the local side takes to store or give the bytes (the
// file, a host's callback, the progress callback) is not counted;
// VR_IN_DOUBT bytes were queued
// before a request was to go (an answer that belongs to no request: nothing
// is sent, and the session can only be ended).
//   vtools_exchange       finishes the request (Connection Id, final bit,
//                         length), sends it, receives with the limit 200
//   vtools_setPath        one SETPATH; 0 also when the phone refuses it
//   vtools_setPathListed / vtools_getFileByListedName / vtools_deleteListed
//                         the same as vtools_setPath / vtools_getFileByName
//                         / vtools_deleteFile for a name
//                         as a listing gave it (UTF-8): it goes into the
//                         Name header converted straight into units, so a
//                         character the local code set lacks is still sent
//                         as the phone wrote it; VR_FAILED for a text that
//                         is not UTF-8 (nothing sent)
//   vtools_setPathRoot    SETPATH with no Name: back to the top folder
//   vtools_setPathParent  SETPATH with no Name and the parent flag: one up
//   vtools_makeFolder     SETPATH that may create: the folder is made when
//                         missing and entered
//   vtools_determineTarget "IRMC-SYNC" (9) for a path below telecom/
//                         (path_isIrmc), else the folder-browsing
//                         identifier (16); *count gets the byte count
//   vtools_getFileByName  GET, then continuation GETs while the phone
//                         answers CONTINUE, every body byte handed to the
//                         transfer's sink (session.h); VR_FAILED at once
//                         when a body header is cut short or the sink fails
//                         (transfer.write_result says why); VR_LENGTH (see
//                         above).
//                         The first Time header of its answers is left in
//                         transfer.received_time as it came ("" for none)
//   vtools_getFileByType  the same for an object named by its Type header
//                         ("x-obex/capability"), not by a Name
//   vtools_recBody        the continuation GETs alone
//   printBody             hands the Body/End-of-Body data of the response in
//                         the packet to the sink, one write a header, and
//                         counts it in transfer.bytes; VR_FAILED for a header cut
//                         at the end of the packet (the bytes inside it are
//                         written), a header whose length field is below 3,
//                         or a failed or short write. Without a sink nothing
//                         is written.
//   vtools_putFile        PUT of `size` bytes read from the transfer's
//                         source (its local file or callback): Connection
//                         Id, Name, Length (left out above 4 GiB - 1), Time
//                         when the transfer's `modified` is set (VR_FAILED
//                         for a time the header cannot say, nothing sent),
//                         Type when the transfer's `type` is set, then
//                         Body headers filling each packet to the phone's
//                         largest, the last an End-of-Body with the final
//                         bit. A non-final packet not answered CONTINUE ends
//                         it: VR_OK with the refusal in the packet, or
//                         VR_EARLY_END when the phone said SUCCESS before the
//                         end. VR_FAILED when
//                         a read of the source fails, gives fewer bytes
//                         than `size`, or finds more before the last packet
//                         goes (transfer.read_result says which).
//   vtools_deleteFile     PUT with the Name only (no Length, no body): the
//                         folder-browsing delete; the response awaited with
//                         the limit 200
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/obex/packet.h"
#include "common/os/os.h"
#include "common/session/session.h"

constexpr uint8_t SETPATH_PARENT = 0x01;
constexpr uint8_t SETPATH_NO_CREATE = 0x02;
constexpr uint8_t SETPATH_MAY_CREATE = 0x00;

// The response code to report for an exchange that gave `result`: the code
// in the packet, except that a failure which left a SUCCESS or CONTINUE code
// behind (a response cut short, a body that could not be stored) counts as
// no proper answer, -1.
int32_t vtools_answerCode(int result, const obex_packet* p);

// Appends the Connection Id header when the session has one: call it
// right after the opcode builder. VR_OK, or VR_NO_ROOM when there is no room.
int vtools_addConnectionId(vorn_session* s);

int vtools_exchange(vorn_session* s);
int vtools_setPath(vorn_session* s, const char* name, uint8_t flags);
int vtools_setPathListed(vorn_session* s, const char* utf8, uint8_t flags);
int vtools_setPathRoot(vorn_session* s);
int vtools_setPathParent(vorn_session* s);
int vtools_makeFolder(vorn_session* s, const char* name);
const uint8_t* vtools_determineTarget(const char* path, int32_t* count);
// The temporary file a fetched file first goes into, beside it:
// ".NAME.PID.part", or ".vorn.PID.part" where that would be too long a name.
inline constexpr char VTOOLS_TEMP_PREFIX[] = ".";
inline constexpr char VTOOLS_TEMP_SHORT_STEM[] = ".vorn.";
inline constexpr size_t VTOOLS_TEMP_SUFFIX_LEN = 5;  // ".part"
std::string vtools_tempName(const std::string& local, uint32_t pid);
// Whether a name has the form of such a temporary file (".NAME.PID.part",
// NAME not empty, PID decimal digits), with *pid its process id; a phone's
// own file may have that form too, so a caller checks it is none.
bool vtools_isTempName(const std::string& name, uint32_t* pid);
// The last name of a local path, trailing '/'s dropped ("a/b.txt/" gives
// "b.txt"; "" for "/" or ""): the name a file is sent under.
std::string vtools_baseName(const std::string& local);
int vtools_getFileByName(vorn_session* s, const char* name);
int vtools_getFileByListedName(vorn_session* s, const char* utf8);
int vtools_getFileByType(vorn_session* s, const char* type);
int vtools_recBody(vorn_session* s);
int printBody(vorn_session* s);
int vtools_putFile(vorn_session* s, const char* name, uint64_t size);
int vtools_deleteFile(vorn_session* s, const char* name);
int vtools_deleteListed(vorn_session* s, const char* utf8);
