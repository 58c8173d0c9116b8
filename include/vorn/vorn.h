/* libvorn: the files of a mobile phone over a serial line (OBEX).
 *
 * A session is one connection to a phone on a serial device (a UART, a USB
 * serial adapter, or the pseudo-terminal of the emulated phone). vorn_open
 * takes the device for itself, checks that the modem answers AT commands,
 * switches the phone into OBEX mode and connects to its folder-browsing
 * service; vorn_close says goodbye (DISCONNECT, the phone back in command
 * mode) and gives the device back. In between, each operation lists a
 * folder, fetches or sends a file, deletes or makes one, moves or copies
 * one on the phone (the section at the end, with vorn_query_info). Each walks from the
 * phone's top folder down the folders of its path, so operations do not
 * depend on one another. Every wait for the phone is bounded (about 20 s of
 * silence at most, vorn_options.answer_wait_ms), and so is a fetch or a
 * send as a whole: the silence bound, twice its bytes' time at the line's
 * bit rate (9600 bit/s where the session sets none) and 100 ms a packet,
 * after which a phone that trickles its bytes gets VORN_ERR_NO_ANSWER
 * (the time the host's callbacks take to store or give the bytes is the
 * host's and not counted);
 * and the library prints nothing and never ends the process: it returns a
 * result and keeps the text of the last failure.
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
 * Threads: one thread per session. Two sessions (on two devices) may be
 * used from two threads at the same time; the calls on one session must
 * not overlap (each waits for the one before to return), except
 * vorn_cancel, which may come from any thread and from a signal handler
 * while another call runs. What a session keeps is its own: its line, its
 * cancel, the text of its last failure. What the process shares is kept
 * safe for threads: the table of the devices open (up to 8 side by side),
 * with each one's line settings as they were before, given back when the
 * session closes; the trace file (vorn_options.trace), one for the
 * process, which the sessions that write into it at once take turns at,
 * line by line; the library's names are UTF-8 for every session alike,
 * and it reads and sets no locale, code set or zone of the process (a
 * host's own code set is a session's option, vorn_options.codeset).
 * Closing a session in one thread touches nothing of another's.
 *
 * Growth (the ABI): the library's symbols carry the version node VORN_1.0;
 * later ones come in nodes of their own (VORN_1.1: the host's code set and
 * the host's link), and nothing of 1.0 changes or goes. A structure the
 * caller passes in (vorn_options, vorn_link) begins with its size, sizeof
 * as the caller's header has it: the library reads up to
 * it and takes the defaults for the fields beyond; it refuses with
 * VORN_ERR_INVALID a size below the first version's and a struct larger
 * than its own whose extra bytes are not all zero (a field it does not
 * know, asked for). A size of 0 reads the fields of version 1.0 alone, so
 * that a struct zeroed and filled by name works as it did. A structure the library hands out (vorn_entry, vorn_time) is the
 * library's: the caller gets a pointer to it and never makes one for the
 * library to fill, so it grows at its end alone, and a program built
 * against an older header reads the fields it knows. Result codes keep
 * their numbers; new ones are added below the last.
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

/* Results: every function that returns an int returns one of these (a
 * number keeps its meaning for good; vorn_result_name spells it). */
enum vorn_result {
  VORN_OK = 0,
  /* A null pointer where one is needed, or a path or name refused before
   * anything was sent (see "Texts" above). */
  VORN_ERR_INVALID = -1,
  /* No memory for the session or a buffer. */
  VORN_ERR_NOMEM = -2,
  /* vorn_open: a mode of no name below (vorn_options.mode). */
  VORN_ERR_MODE = -3,
  /* vorn_open: the device cannot be opened (no such device, no permission,
   * not a serial device), or a socket link cannot be connected (a refused TCP
   * port, a host or Bluetooth address that does not parse or resolve, no
   * Bluetooth adapter). */
  VORN_ERR_DEVICE = -4,
  /* vorn_open: another program has the device. */
  VORN_ERR_BUSY = -5,
  /* vorn_open: a bit rate the line does not know or does not take. */
  VORN_ERR_BITRATE = -6,
  /* vorn_open: no OBEX connection: the modem gave no answer, the phone did not
   * switch into OBEX mode, or it did not answer CONNECT. */
  VORN_ERR_SETUP = -7,
  /* The phone refused (a missing file or folder, a full memory, the OBEX
   * connection itself): vorn_last_response says how. */
  VORN_ERR_REFUSED = -8,
  /* No proper answer came in time, or a broken one. */
  VORN_ERR_NO_ANSWER = -9,
  /* The line to the phone was lost (the cable or adapter pulled); the session
   * is closed. */
  VORN_ERR_HANGUP = -10,
  /* A name too long for the phone's packets; nothing was sent for it. */
  VORN_ERR_TOOLONG = -11,
  /* vorn_get, vorn_get_file: the phone sent other than the length it
   * announced for the file. */
  VORN_ERR_INCOMPLETE = -12,
  /* vorn_list: the listing the phone sent is not well-formed. */
  VORN_ERR_LISTING = -13,
  /* vorn_mkdir: the folder exists already. */
  VORN_ERR_EXISTS = -14,
  /* A local file could not be created, written, read or put in place. */
  VORN_ERR_LOCAL = -15,
  /* A callback asked to stop (a nonzero return), or gave no more data. */
  VORN_ERR_STOPPED = -16,
  /* vorn_cancel ended the operation. */
  VORN_ERR_CANCELLED = -17,
  /* The session has no connection: vorn_open failed, or the line was lost. */
  VORN_ERR_CLOSED = -18
};
/* Each code also as an int of its own name, as the functions return it:
 * `#ifdef VORN_ERR_CLOSED` works, and so does code that mixes a code with
 * a result in one type (a C++ lambda returning either). */
#define VORN_OK ((int)VORN_OK)
#define VORN_ERR_INVALID ((int)VORN_ERR_INVALID)
#define VORN_ERR_NOMEM ((int)VORN_ERR_NOMEM)
#define VORN_ERR_MODE ((int)VORN_ERR_MODE)
#define VORN_ERR_DEVICE ((int)VORN_ERR_DEVICE)
#define VORN_ERR_BUSY ((int)VORN_ERR_BUSY)
#define VORN_ERR_BITRATE ((int)VORN_ERR_BITRATE)
#define VORN_ERR_SETUP ((int)VORN_ERR_SETUP)
#define VORN_ERR_REFUSED ((int)VORN_ERR_REFUSED)
#define VORN_ERR_NO_ANSWER ((int)VORN_ERR_NO_ANSWER)
#define VORN_ERR_HANGUP ((int)VORN_ERR_HANGUP)
#define VORN_ERR_TOOLONG ((int)VORN_ERR_TOOLONG)
#define VORN_ERR_INCOMPLETE ((int)VORN_ERR_INCOMPLETE)
#define VORN_ERR_LISTING ((int)VORN_ERR_LISTING)
#define VORN_ERR_EXISTS ((int)VORN_ERR_EXISTS)
#define VORN_ERR_LOCAL ((int)VORN_ERR_LOCAL)
#define VORN_ERR_STOPPED ((int)VORN_ERR_STOPPED)
#define VORN_ERR_CANCELLED ((int)VORN_ERR_CANCELLED)
#define VORN_ERR_CLOSED ((int)VORN_ERR_CLOSED)

/* A session: opaque, made by vorn_open, freed by vorn_close. */
typedef struct vorn_session vorn_session;

/* How vorn_open sets up the session. A null options pointer gives all the
 * defaults (every field zero or NULL). Fill one from vorn_options_init()
 * (its size set, the rest zero) and set the fields wanted by name. */
typedef struct vorn_options {
  /* sizeof(vorn_options) as the caller was built with (see "Growth"). */
  size_t size;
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
  /* Nonzero: the session's log (vorn_set_log) goes to the trace file
   * (vorn_trace_file), every line of every level, as the programs write it
   * when VORN_TRACE is set. The file is one for the process, made by the
   * first session that asks for it and open until the process ends; a
   * session opened without it writes nothing there. vorn_set_log on the
   * session sends its log elsewhere. */
  int trace;
  /* How long the phone may stay silent before an answer it owes, in ms,
   * before the operation gives up with VORN_ERR_NO_ANSWER (its CONNECT
   * answer and each answer to a request; not the AT dialogue's). It also
   * bounds the goodbye's waits (the DISCONNECT's answer, about 10 s, and
   * the phone's "OK" after it, 4 s) where it is the shorter. 0: about
   * 20 s. Counted in steps of 100 ms (rounded up); at most 600000 (else
   * VORN_ERR_INVALID). */
  uint32_t answer_wait_ms;

  /* ---- Since VORN_1.1: the host's code set ---- */
  /* The code set of the host's own names (its file names, its locale's),
   * as the C library names it (nl_langinfo(CODESET): "UTF-8",
   * "ISO-8859-1", "ANSI_X3.4-1968"); NULL: UTF-8. The session gives each
   * entry's name in it as well (vorn_entry.local_name); the paths and
   * names of the API stay UTF-8 (see "Texts"), and vorn_name_to_utf8
   * turns a host's name into one. A code set the library does not know
   * is VORN_ERR_INVALID at vorn_open, nothing sent. */
  const char* codeset;
} vorn_options;

/* The defaults, the size set as this header has it (compiled into the
 * program, not the library): `vorn_options o = vorn_options_init();`. */
static inline vorn_options vorn_options_init(void) {
#ifdef __cplusplus
  vorn_options o{};
#else
  vorn_options o = {0};
#endif
  o.size = sizeof o;
  return o;
}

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
  /* Since VORN_1.1: the name in the session's code set
   * (vorn_options.codeset), a character it lacks as '?'; NULL when the
   * name can name no local file: "." or "..", a '/' or a control
   * character inside, more than 255 bytes in either form, or not UTF-8.
   * A host that makes local files of entries takes this one and passes
   * over an entry without it. */
  const char* local_name;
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

/* The version of this header; vorn_version() gives the library's, which
 * may be newer (the program runs with a later library of the same ABI).
 * VORN_VERSION_NUMBER grows with each release: a program may test it with
 * #if to use what came later. */
#define VORN_VERSION_MAJOR 0
#define VORN_VERSION_MINOR 7
#define VORN_VERSION_PATCH 0
#define VORN_VERSION_NUMBER \
  (VORN_VERSION_MAJOR * 10000 + VORN_VERSION_MINOR * 100 + VORN_VERSION_PATCH)

/* The library's version, "0.7" and the like: the project's version as
 * MAJOR.MINOR, with .PATCH when it is not 0. */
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
 * handed over. A path below telecom/ ("telecom/pb.vcf") is the phone's
 * IrMC service's, asked for by its whole path: the session says goodbye
 * to folder browsing and connects to IrMC for it (and back again for the
 * next operation elsewhere); a failed change leaves the session closed
 * (VORN_ERR_CLOSED after it). So does vorn_get_file. */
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
 * character, at most NAME_MAX bytes (else VORN_ERR_INVALID). Into a folder
 * below telecom/ ("telecom", "telecom/pb") the object goes to the phone's
 * IrMC service by its whole path ("telecom/pb.vcf"), the session changing
 * its connection as vorn_get does. So does vorn_put_file. */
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

/* The name of a result code as the header spells it ("VORN_ERR_REFUSED");
 * NULL for a number that is none. */
VORN_API const char* vorn_result_name(int result) VORN_NOEXCEPT;

/* After VORN_ERR_REFUSED: the phone's OBEX response code, final bit
 * included (0xC4 for "404 - Not Found", 0xC3 for "403 - Forbidden");
 * otherwise -1. */
VORN_API int vorn_last_response(const vorn_session* session) VORN_NOEXCEPT;

/* The trace log's file name (in the current folder of the process when it
 * was started), "" while there is none. */
VORN_API const char* vorn_trace_file(void) VORN_NOEXCEPT;

/* ---- One entry, progress, a listing in memory, the walk ----
 * Each refuses a null session or a null or malformed argument with
 * VORN_ERR_INVALID before anything is sent. */

/* The entry of `path` ("Pictures/a.jpg", a file or a folder) as the
 * listing of its folder gives it, in *entry: the library's, valid until
 * the next call with the session (see "Growth"). It costs one listing of
 * that folder at most, which ends (an ABORT) once the entry came. A path
 * its folder does not list is VORN_ERR_REFUSED with vorn_last_response
 * 0xC4 (not found), as a fetch of it would be; the top folder has no
 * entry (VORN_ERR_INVALID). On failure *entry is NULL. */
VORN_API int vorn_stat(vorn_session* session, const char* path,
                       const vorn_entry** entry) VORN_NOEXCEPT;

/* vorn_set_progress's callback, during a transfer: `done` bytes of the
 * file so far, of `total` (-1 while it is not known). 0 to go on; nonzero
 * stops the transfer at its next wait for the phone (an ABORT when it is
 * under way), which gives VORN_ERR_STOPPED and leaves the session
 * connected; a stop when the last byte is done ends nothing. */
typedef int (*vorn_progress_fn)(void* context, uint64_t done, int64_t total);

/* Calls `on_progress` during each later vorn_get, vorn_get_file, vorn_put
 * and vorn_put_file of the session, until set again (NULL: no more calls).
 * VORN_OK; VORN_ERR_INVALID for a null session. */
VORN_API int vorn_set_progress(vorn_session* session, vorn_progress_fn on_progress,
                               void* context) VORN_NOEXCEPT;

/* Lists `folder` as vorn_list does, into memory: *entries gets an array
 * of *count pointers to entries, a NULL pointer after the last (a pointer
 * each, so that the array keeps its meaning as vorn_entry grows), all of
 * it the caller's until vorn_entries_free. On failure *entries is NULL and
 * *count 0, and nothing is left to free. */
VORN_API int vorn_list_alloc(vorn_session* session, const char* folder,
                             const vorn_entry* const** entries, size_t* count) VORN_NOEXCEPT;

/* Frees what vorn_list_alloc gave; NULL is fine. */
VORN_API void vorn_entries_free(const vorn_entry* const* entries) VORN_NOEXCEPT;

/* vorn_walk's callback, once per entry of the tree, a folder's entry
 * before its contents: `path` from the folder walked ("trip/b.jpg"),
 * `depth` 0 for that folder's own entries, `entry` valid during the call
 * only. 0 to go on (into a folder), VORN_WALK_SKIP to go on without going
 * into this folder, anything else to stop the walk (VORN_ERR_STOPPED, an
 * ABORT for a listing under way; the session goes on). */
typedef int (*vorn_walk_fn)(void* context, const char* path, const vorn_entry* entry, int depth);
#define VORN_WALK_SKIP 1

/* Walks the tree below `folder` ("" or "/": the whole phone), one listing
 * held a level, calling `on_entry` for each entry in the listings' order.
 * A listed name that cannot name a file (see "Texts": empty, "." or "..",
 * a '/' or a control character inside) is never handed on nor entered,
 * and no request names it, so nothing the phone lists takes the walk
 * outside `folder`. Bounds: a folder more than 64 levels down is not
 * listed, and the walk ends after 1000000 entries in all. The walk goes
 * on past a folder the phone will not enter or list and past such a name
 * or bound; it then returns the first such failure: VORN_ERR_REFUSED (or
 * the exchange's failure) for a folder, VORN_ERR_LISTING for a name or a
 * bound, with its text. A failure that ends the session (a lost line, no
 * answer) ends the walk. Entries handed on before a failure stay handed
 * on. */
VORN_API int vorn_walk(vorn_session* session, const char* folder, vorn_walk_fn on_entry,
                       void* context) VORN_NOEXCEPT;

/* The seconds since 1970 (UTC) of a listing's time in *out. A time with
 * `utc` set is UTC already; one without is the phone's local time, read
 * in `zone`: a zone of the tz database ("Europe/Berlin", its file in
 * $TZDIR or /usr/share/zoneinfo read for the call), else a POSIX TZ string
 * ("CET-1CEST,M3.5.0,M10.5.0/3"); NULL: the host's own zone (TZ or
 * /etc/localtime, as the C library reads it). A time the clocks skip (the
 * hour lost in spring) is read with the offset before the change, one they
 * repeat as its first occurrence; with NULL as mktime reads them.
 * VORN_ERR_INVALID for a null argument, a field out of its range (see
 * vorn_time), or a zone that is none: a name that is empty, longer than
 * 255 bytes, starts with '/' or holds "..", no file and no TZ string of
 * that name, or a file of the database that is malformed. Safe for
 * threads: nothing of the process (TZ) is set. */
VORN_API int vorn_time_to_utc(const vorn_time* time, const char* zone, time_t* out) VORN_NOEXCEPT;

/* Opens a session as vorn_open does on a socket the host connected itself
 * (a Bluetooth RFCOMM socket, a TCP connection): the session works on a
 * duplicate of `fd`, so the host's descriptor stays open and the host's
 * to close; the line speaks OBEX from its first byte unless
 * options->mode names a family. Its texts name it "fd:N". A descriptor
 * that is no socket is VORN_ERR_DEVICE; a negative one VORN_ERR_INVALID. */
VORN_API int vorn_open_fd(int fd, const vorn_options* options,
                          vorn_session** out) VORN_NOEXCEPT;

/* The log's levels, each with the lines of the ones before it. */
#define VORN_LOG_CALLS 1    /* a line per step of the library entered */
#define VORN_LOG_DIALOGUE 2 /* the AT dialogue's lines, quoted */
#define VORN_LOG_BYTES 3    /* every packet: a head line, a hex dump line per 16 bytes */

/* vorn_set_log's callback: one line of the log (UTF-8 or the line's
 * bytes escaped; no line end), of `level`, during a call with the
 * session and in its thread. It must not call the library. */
typedef void (*vorn_log_fn)(void* context, int level, const char* line);

/* Sends the session's log to `on_line`, the lines up to `level` (0, or a
 * NULL callback: none), in place of the trace file (vorn_options.trace)
 * or the log it had: each session has its own, so two threads never share
 * one. A NULL
 * session sets the log of the sessions opened after it (their vorn_open
 * included); a session keeps what it was opened with until it is set for
 * it. VORN_OK; VORN_ERR_INVALID for a level other than 0 to 3. */
VORN_API int vorn_set_log(vorn_session* session, vorn_log_fn on_line, void* context,
                          int level) VORN_NOEXCEPT;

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

/* ---- What a phone is and holds ----
 *
 * What vorn_info(1) says, as a record: each value with its has_ flag (0:
 * the phone did not give it, or not in a form that reads; nothing is
 * guessed). Texts are NUL-terminated, control characters dropped, cut at
 * VORN_INFO_TEXT - 1 bytes. */
#define VORN_INFO_TEXT 129
#define VORN_INFO_MEMORIES 8

typedef struct vorn_memory {
  char type[VORN_INFO_TEXT]; /* "DEV", "MMC", "ME"; "" when not given */
  int has_free;
  uint64_t free; /* bytes */
  int has_used;
  uint64_t used;
  int has_name_max;
  uint32_t name_max;  /* the longest name, bytes (FileNLen) */
  int case_sensitive; /* names told apart by case (CaseSenN); else folded */
  int from_emem;      /* from AT*EMEM, not the capability object */
} vorn_memory;

typedef struct vorn_info {
  /* sizeof(vorn_info) as the caller was built with (see "Growth"); the
   * library writes no further; 0: the fields of version 1.0. */
  size_t size;
  int has_maker, has_model, has_revision, has_serial;
  char maker[VORN_INFO_TEXT], model[VORN_INFO_TEXT], revision[VORN_INFO_TEXT],
      serial[VORN_INFO_TEXT];
  int has_battery;
  int battery_percent; /* 0-100 */
  int charging;
  int has_signal;
  int signal_rssi; /* 0-31 */
  int signal_dbm;
  int has_capability; /* a capability object was read */
  size_t memory_count; /* at most VORN_INFO_MEMORIES; more are left out */
  vorn_memory memory[VORN_INFO_MEMORIES];
} vorn_info;

/* Opens `device` as vorn_open does, asks the phone in AT command mode
 * before the switch (AT+CGMI, AT+CGMM, AT+CGMR, AT+CGSN, AT+CBC, AT+CSQ,
 * AT*EMEM on Ericsson phones, each optional), fetches its capability object
 * in OBEX mode, says goodbye and closes: *out filled as far as its size
 * says (zeroed first, its size kept; a size below the first version's is
 * VORN_ERR_INVALID, nothing sent). The
 * results and texts of vorn_open; `text` (NULL: not wanted, else
 * `text_size` bytes) gets the failure's text ("" after VORN_OK). After a
 * failed set-up *out keeps what the AT dialogue told before it. A
 * capability object that is missing or broken fails nothing. */
VORN_API int vorn_query_info(const char* device, const vorn_options* options, vorn_info* out,
                             char* text, size_t text_size) VORN_NOEXCEPT;

/* ---- Since VORN_1.1: names in the host's code set ----
 *
 * The UTF-8 form of `local`, a name or a path in the code set `codeset`
 * (named as vorn_options.codeset; NULL: UTF-8, which is checked), into
 * `out`, `size` bytes with the NUL: what the API's paths take for a
 * host's name. VORN_OK; VORN_ERR_INVALID for a null argument, a size of
 * 0, a code set the library does not know, or a text that is not valid
 * in it; VORN_ERR_TOOLONG when the form and its NUL need more than
 * `size` bytes (four times the length of `local`, and one, always
 * suffice); VORN_ERR_NOMEM without memory. On failure `out` holds ""
 * (when it has room). It uses no session and is safe from any thread. */
VORN_API int vorn_name_to_utf8(const char* codeset, const char* local, char* out,
                               size_t size) VORN_NOEXCEPT;

/* ---- Since VORN_1.1: a link the host provides ----
 *
 * vorn_open_link opens a session over a line the host runs itself (a USB
 * interface through libusb, a Bluetooth stack of its own, a pipe to a
 * helper process): the host gives three operations and a context, and the
 * library moves every byte through them. The line speaks OBEX from its
 * first byte unless options->mode names a family (then the AT dialogue
 * goes over it too); it has no bit rate (options->bit_rate: VORN_ERR_BITRATE)
 * and no DTR. Its texts name it "link:host".
 *
 * The library calls the operations from the thread of a call with the
 * session alone (vorn_open_link, each operation, vorn_close), one at a
 * time, never from a signal handler, and none after vorn_close returned.
 * It never ends the link: that is the host's to do after vorn_close (a
 * failed vorn_open_link's session included). A change of service (a path
 * below telecom/) goes on over the same link.
 *
 *   read   stores up to `size` bytes that have arrived into `buffer` and
 *          returns their count, WITHOUT waiting: 0 when none has come.
 *   write  sends bytes of `bytes` (`size` > 0) and returns how many went,
 *          at least one (it is called again for the rest). It may wait for
 *          the link to take them, for as long as the host allows: a cancel
 *          does not end a write. 0 (nothing went) fails the operation as a
 *          line that takes nothing does.
 *   wait   waits at most `ms` milliseconds (2000 at most, 100 while an
 *          answer is awaited) for input and returns 1 when some has come
 *          (a read then gives it), 0 when the time ran out. `wake_fd` is a
 *          descriptor that vorn_cancel makes readable: a wait that polls it
 *          beside its own input returns as soon as the cancel comes (with
 *          0 or 1; the host never reads or closes it), and the operation
 *          ends with VORN_ERR_CANCELLED. A wait that does not watch it ends
 *          the operation at its time instead. One that returns 0 before its
 *          time is asked again for the rest of it.
 * A result below 0 from any of them is a lost link: the operation ends
 * with VORN_ERR_HANGUP and the session is closed, as after a pulled cable
 * (VORN_ERR_CLOSED after it), none of the operations called again. A read
 * or write that claims more than `size` bytes counts as lost too. */
typedef struct vorn_link {
  /* sizeof(vorn_link) as the caller was built with (see "Growth"). */
  size_t size;
  void* context; /* handed to each operation; must live until vorn_close */
  ptrdiff_t (*read)(void* context, unsigned char* buffer, size_t size);
  ptrdiff_t (*write)(void* context, const unsigned char* bytes, size_t size);
  int (*wait)(void* context, unsigned int ms, int wake_fd);
} vorn_link;

/* An empty table, its size set as this header has it: fill in the context
 * and the operations by name. */
static inline vorn_link vorn_link_init(void) {
#ifdef __cplusplus
  vorn_link l{};
#else
  vorn_link l = {0};
#endif
  l.size = sizeof l;
  return l;
}

/* Opens a session as vorn_open does over the host's `link` (the table is
 * copied; its context is not). VORN_ERR_INVALID, before any operation of
 * the link is called, for a null `link`, a size below the first
 * version's, a table larger than the library's whose extra bytes are not
 * all zero, or a null operation; the other results and *out as vorn_open
 * gives them. */
VORN_API int vorn_open_link(const vorn_link* link, const vorn_options* options,
                            vorn_session** out) VORN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VORN_VORN_H */
