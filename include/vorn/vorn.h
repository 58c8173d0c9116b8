/* libvorn: the files of a mobile phone over a serial line (OBEX).
 *
 * A session is one connection to a phone on a serial device (a UART, a USB
 * serial adapter, or the pseudo-terminal of the emulated phone). vorn_open
 * takes the device for itself, checks that the modem answers AT commands,
 * switches the phone into OBEX mode and connects to its folder-browsing
 * service; vorn_close says goodbye (DISCONNECT, the phone back in command
 * mode) and gives the device back. In between, each operation lists a
 * folder, fetches or sends a file, deletes or makes one. Each walks from the
 * phone's top folder down the folders of its path, so operations do not
 * depend on one another. Every wait for the phone is bounded (about 20 s of
 * silence at most), and the library prints nothing and never ends the
 * process: it returns a result and keeps the text of the last failure.
 *
 * Texts: every name and path given to the library or by it is UTF-8, the
 * phone's names as the phone gave them, whatever the process's locale.
 * A path is a list of names separated by '/'; a leading '/' (the top
 * folder) and a trailing '/' may be given. An empty name inside ("a//b"), a
 * "." or ".." name, or a text that is not UTF-8 is refused with
 * VORN_ERR_INVALID before anything is sent. Local paths (vorn_get_file,
 * vorn_put_file) are the operating system's.
 *
 * Results: VORN_OK (0) or one of the negative VORN_ERR_ codes below. After a
 * failure vorn_status_text gives its text, in the words of the vorn_
 * programs (their "ERR: " line without "ERR: "), and for a refusal by the
 * phone vorn_last_response its OBEX response code.
 *
 * Threads: the library keeps some state for the process (the devices open,
 * the trace log), so no two of its calls may run at the same
 * time, except vorn_cancel, which may come from any thread and from a
 * signal handler while another call runs. Sessions may be open side by
 * side (up to 8) and used in turns.
 *
 * Callbacks must not throw C++ exceptions; nothing of the library throws,
 * and an exception that leaves a callback ends the operation with
 * VORN_ERR_STOPPED.
 */
#ifndef VORN_VORN_H
#define VORN_VORN_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#if defined(__GNUC__)
#define VORN_API __attribute__((visibility("default")))
#else
#define VORN_API
#endif

#ifdef __cplusplus
#define VORN_NOEXCEPT noexcept
extern "C" {
#else
#define VORN_NOEXCEPT
#endif

/* Results. */
#define VORN_OK 0
/* A null pointer where one is needed, or a path or name refused before
 * anything was sent (see "Texts" above). */
#define VORN_ERR_INVALID (-1)
/* No memory for the session or a buffer. */
#define VORN_ERR_NOMEM (-2)
/* vorn_open: a mode of no name below (vorn_options.mode). */
#define VORN_ERR_MODE (-3)
/* vorn_open: the device cannot be opened (no such device, no permission,
 * not a serial device), or a socket link cannot be connected (a refused TCP
 * port, a host or Bluetooth address that does not parse or resolve, no
 * Bluetooth adapter). */
#define VORN_ERR_DEVICE (-4)
/* vorn_open: another program has the device. */
#define VORN_ERR_BUSY (-5)
/* vorn_open: a bit rate the line does not know or does not take. */
#define VORN_ERR_BITRATE (-6)
/* vorn_open: no OBEX connection: the modem gave no answer, the phone did not
 * switch into OBEX mode, or it did not answer CONNECT. */
#define VORN_ERR_SETUP (-7)
/* The phone refused (a missing file or folder, a full memory, the OBEX
 * connection itself): vorn_last_response says how. */
#define VORN_ERR_REFUSED (-8)
/* No proper answer came in time, or a broken one. */
#define VORN_ERR_NO_ANSWER (-9)
/* The line to the phone was lost (the cable or adapter pulled); the session
 * is closed. */
#define VORN_ERR_HANGUP (-10)
/* A name too long for the phone's packets; nothing was sent for it. */
#define VORN_ERR_TOOLONG (-11)
/* vorn_get, vorn_get_file: the phone sent other than the length it
 * announced for the file. */
#define VORN_ERR_INCOMPLETE (-12)
/* vorn_list: the listing the phone sent is not well-formed. */
#define VORN_ERR_LISTING (-13)
/* vorn_mkdir: the folder exists already. */
#define VORN_ERR_EXISTS (-14)
/* A local file could not be created, written, read or put in place. */
#define VORN_ERR_LOCAL (-15)
/* A callback asked to stop (a nonzero return), or gave no more data. */
#define VORN_ERR_STOPPED (-16)
/* vorn_cancel ended the operation. */
#define VORN_ERR_CANCELLED (-17)
/* The session has no connection: vorn_open failed, or the line was lost. */
#define VORN_ERR_CLOSED (-18)

/* A session: opaque, made by vorn_open, freed by vorn_close. */
typedef struct vorn_session vorn_session;

/* How vorn_open sets up the session. A null options pointer gives all the
 * defaults (every field zero or NULL). */
typedef struct vorn_options {
  /* The line's bit rate, set before the AT dialogue (e.g. 115200); 0 keeps
   * it as the system set it up (stty). A socket link has none: a rate there
   * is VORN_ERR_BITRATE. */
  uint32_t bit_rate;
  /* How the phone is switched into OBEX mode, by its family:
   *   "ericsson"  AT*EOBEX, answered CONNECT; back after DISCONNECT with OK
   *   "cprot"     AT+CPROT=0 (3GPP TS 27.007), answered CONNECT; the same
   *   "motorola"  AT+MODE=22, answered OK; after DISCONNECT "AT" gets OK
   *   "siemens"   AT^SQWE=0 and AT^SQWE=3, each answered OK; left with
   *               "+++" after 1 s of silence, answered OK
   *   "none"      no AT at all: the line speaks OBEX from its first byte
   *   "auto"      asks the phone (AT*EOBEX=?, AT+CPROT=?, AT+CGMI) and takes
   *               the first family it supports, in the order above
   * NULL: the link's own, "ericsson" on a serial device and "none" on
   * tcp:HOST[:PORT] (OBEX over TCP, port 650 by default) and
   * bt:ADDR[:CHANNEL] (Bluetooth RFCOMM; without a channel the phone's OBEX
   * File Transfer service is looked up). A refused switch is VORN_ERR_SETUP,
   * its text naming the command. */
  const char* mode;
  /* Nonzero: write the trace log (vorn_trace_file) as the programs do when
   * VORN_TRACE is set. Once on, tracing stays on for the process. */
  int trace;
} vorn_options;

/* A time as a listing gives it. */
typedef struct vorn_time {
  int year;
  int month;  /* 1-12 */
  int day;    /* 1-31 */
  int hour;   /* 0-23 */
  int minute; /* 0-59 */
  int second; /* 0-60 */
  int utc;    /* nonzero: UTC; 0: the phone's local time */
} vorn_time;

/* One entry of a folder listing. The pointers are valid during the
 * callback only. A field the phone did not give has its has_ flag 0 (and
 * permissions NULL). */
typedef struct vorn_entry {
  const char* name; /* UTF-8, as the phone gave it; never empty */
  int is_folder;
  int has_size;
  uint64_t size; /* bytes */
  int has_modified;
  vorn_time modified;
  const char* permissions; /* the phone's permission letters ("RWD"), or NULL */
} vorn_entry;

/* vorn_list's callback, once per entry: 0 to go on, nonzero to stop. */
typedef int (*vorn_entry_fn)(void* context, const vorn_entry* entry);
/* vorn_get's callback, once per block of the file's bytes as they arrive
 * (n > 0): 0 to go on, nonzero to stop. */
typedef int (*vorn_write_fn)(void* context, const unsigned char* data, size_t n);
/* vorn_put's callback: stores at most `want` bytes into `buffer` and their
 * count in *got, and returns 0; fewer bytes are fine (it is called again
 * for the rest). A nonzero return, or no bytes while some are still to
 * come, stops the transfer. */
typedef int (*vorn_read_fn)(void* context, unsigned char* buffer, size_t want, size_t* got);

/* The library's version, "0.7" and the like. */
VORN_API const char* vorn_version(void) VORN_NOEXCEPT;

/* Opens a session on `device` (e.g. "/dev/ttyUSB0", "tcp:127.0.0.1",
 * "bt:00:1A:7D:DA:71:13:4") with `options` (NULL:
 * the defaults) and connects to the phone's folder-browsing service.
 * VORN_OK with the session in *out. On failure *out holds a session all the
 * same, without a connection, whose vorn_status_text says what failed
 * ("Could not open port /dev/ttyUSB0. No such device."); it is for
 * vorn_close like any other. Only when no session could be made is *out
 * NULL (VORN_ERR_NOMEM; VORN_ERR_INVALID for a null `out`). Results beside
 * VORN_OK: VORN_ERR_INVALID (no device), VORN_ERR_MODE, VORN_ERR_DEVICE,
 * VORN_ERR_BUSY, VORN_ERR_BITRATE, VORN_ERR_SETUP, VORN_ERR_REFUSED (the
 * phone refused the OBEX connection), VORN_ERR_HANGUP, VORN_ERR_CANCELLED.
 * After a failure the phone is back in command mode and the device closed. */
VORN_API int vorn_open(const char* device, const vorn_options* options,
                       vorn_session** out) VORN_NOEXCEPT;

/* Lists `folder` ("" or "/": the top folder): calls `on_entry` for each of
 * its files and folders in the phone's order, while the listing arrives
 * (the folder above it is no entry). A nonzero return from `on_entry` stops
 * the listing (the rest of it is not asked for): VORN_ERR_STOPPED. Entries
 * given before a failure stay given. */
VORN_API int vorn_list(vorn_session* session, const char* folder, vorn_entry_fn on_entry,
                       void* context) VORN_NOEXCEPT;

/* Fetches the file `path` ("Pictures/a.jpg"), handing its bytes to
 * `on_data` as they arrive (NULL: they are thrown away). VORN_OK only when
 * the whole file came, and when the phone announced its length, that many
 * bytes (else VORN_ERR_INCOMPLETE). Bytes handed over before a failure stay
 * handed over. */
VORN_API int vorn_get(vorn_session* session, const char* path, vorn_write_fn on_data,
                      void* context) VORN_NOEXCEPT;

/* Fetches the object of MIME `type` that the phone serves at its top folder
 * without a name, handing its bytes to `on_data` as vorn_get does
 * ("x-obex/capability": what the phone can do, its free memory among it).
 * VORN_ERR_REFUSED with 404 when the phone has no such object. */
VORN_API int vorn_get_object(vorn_session* session, const char* type, vorn_write_fn on_data,
                             void* context) VORN_NOEXCEPT;

/* Fetches the file `path` into the local file `local_path`. The bytes go
 * into a temporary file beside it (".<name>.<pid>.part", or
 * ".vorn.<pid>.part" when that is too long a name), which replaces
 * `local_path` only when the whole file came and was written; after any
 * failure the temporary file is removed and an existing `local_path` is
 * left as it was. The folder of `local_path` must exist. */
VORN_API int vorn_get_file(vorn_session* session, const char* path,
                           const char* local_path) VORN_NOEXCEPT;

/* Sends `size` bytes, read with `read`, as the file `name` into `folder`
 * ("" or "/": the top folder). `mtime` (seconds since 1970, UTC; -1 for
 * none) goes along as the file's time. A file of that name on the phone is
 * replaced. VORN_OK only when the phone took the last byte. `name` is one
 * name, not a path: not empty, "." or "..", without a '/' or a control
 * character, at most NAME_MAX bytes (else VORN_ERR_INVALID). */
VORN_API int vorn_put(vorn_session* session, const char* folder, const char* name, uint64_t size,
                      time_t mtime, vorn_read_fn read, void* context) VORN_NOEXCEPT;

/* Sends the regular file `local_path` into `folder` as `name` (NULL: the
 * last part of `local_path`), with its time of last change. */
VORN_API int vorn_put_file(vorn_session* session, const char* folder, const char* local_path,
                           const char* name) VORN_NOEXCEPT;

/* Deletes the file or the empty folder `path`; the phone decides what may
 * go (a folder that still holds something is refused). */
VORN_API int vorn_delete(vorn_session* session, const char* path) VORN_NOEXCEPT;

/* Makes the folder `path`; its parent must exist. VORN_ERR_EXISTS when the
 * folder is there already. */
VORN_API int vorn_mkdir(vorn_session* session, const char* path) VORN_NOEXCEPT;

/* Cancels the session's operation under way: it ends at its wait for the
 * phone (one already waiting wakes at once) and, after the exchange under
 * way is finished (the rest of a packet on its way read and dropped) or
 * aborted, returns VORN_ERR_CANCELLED; the session stays connected when the
 * line allows it, its next operation answered as usual. The cancel is the
 * session's alone: no other session's operation ends for it. It lasts no
 * longer than the operation it ends: one that comes while the session is
 * idle, or after the operation's last wait, ends nothing. During vorn_close
 * it ends the wait for the phone's goodbye. Safe from any thread and from a
 * signal handler (errno is kept); NULL names no session and does nothing. */
VORN_API void vorn_cancel(vorn_session* session) VORN_NOEXCEPT;

/* Says goodbye to the phone (DISCONNECT; it is back in command mode), gives
 * the device back and frees the session. NULL is fine. A cancel that comes
 * while it waits for the phone's goodbye ends that wait. */
VORN_API void vorn_close(vorn_session* session) VORN_NOEXCEPT;

/* The text of the last operation's failure, "" after a success; valid
 * until the next call with the session. For NULL (no session could be
 * made) the text of VORN_ERR_NOMEM. */
VORN_API const char* vorn_status_text(const vorn_session* session) VORN_NOEXCEPT;

/* A short text of a result code ("the phone refused"); "unknown result" for
 * a number that is none. */
VORN_API const char* vorn_result_text(int result) VORN_NOEXCEPT;

/* After VORN_ERR_REFUSED: the phone's OBEX response code, final bit
 * included (0xC4 for "404 - Not Found", 0xC3 for "403 - Forbidden");
 * otherwise -1. */
VORN_API int vorn_last_response(const vorn_session* session) VORN_NOEXCEPT;

/* The trace log's file name (in the current folder of the process when it
 * was started), "" while there is none. */
VORN_API const char* vorn_trace_file(void) VORN_NOEXCEPT;

/* ---- Copying and moving on the phone ----
 *
 * The phone copies or moves the file or folder itself (OBEX ACTION): one
 * request, whatever the size; nothing crosses the line twice. Both paths
 * follow the rules of "Texts" above and must name something below the top
 * folder; `to` is the whole new path, not a folder to move into, and must
 * not exist (the phone refuses an existing name; the library replaces
 * nothing). Neither may lie inside the other where that makes no sense
 * (a folder moved into itself: VORN_ERR_INVALID).
 *
 * Most phones have no ACTION: they answer 501 Not Implemented, or 400 Bad
 * Request or 403 Forbidden to the request itself. The session takes a 501
 * at any time, and a 400 or 403 before the phone ever did an ACTION, for
 * that: VORN_ERR_REFUSED with vorn_last_response giving that answer, and
 * later calls on the session send nothing and give the same. A caller then
 * copies through the computer (vorn_get, vorn_put, vorn_delete). Check
 * that `to` does not exist first: a first refusal with 403 cannot be told
 * from a phone without ACTION. */

/* Moves (renames) `from` to `to` on the phone. */
VORN_API int vorn_move(vorn_session* session, const char* from, const char* to) VORN_NOEXCEPT;

/* Copies the file `from` to `to` on the phone. */
VORN_API int vorn_copy(vorn_session* session, const char* from, const char* to) VORN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VORN_VORN_H */
