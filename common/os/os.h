// Operating system services, as the layers above call them, on POSIX.
//
// Every system call of the project goes through here, and only here is an
// interrupted call (EINTR) retried, by one helper (retry_eintr in calls.h,
// the layer's own header), for every call that can be interrupted (open,
// read, write, poll, the terminal settings, the device controls, flock, the
// sleep); close() never is. A handle is a file descriptor plus one, so that
// an open file or port never has the handle 0: 0 always means "nothing
// open".
//
// This header is the layer's one front; its functions are kept by concern:
// os.cpp the waits an interrupt ends (DosSleep, DosWaitInput, the poll under
// every wait), interrupt.cpp the interrupts and the wakes (what the waits
// need of them is interrupt.h, the layer's own), files.cpp handles and
// local files, dirs.cpp local folders by handle, serial.cpp the serial
// devices and their lines, socket.cpp TCP and the socket reads and writes,
// bluetooth.cpp RFCOMM and the SDP query, clock.cpp clocks and zones,
// codeset.cpp code pages, process.cpp the process, fault.cpp the tests'
// fault hook.
//
// Results: 0 (NO_ERROR) for success; otherwise the errno value of the call
// that failed (ENOTTY for a device path that is not a terminal). On failure
// the caller's output words keep their values unless a function says
// otherwise.
//
// The serial device: DosOpen with open flags OPEN_ACTION_OPEN_IF_EXISTS and
// no create flag opens an existing terminal device only (never a plain file,
// a directory or a pipe), read/write, without becoming its controlling
// terminal and without waiting for carrier. Before anything of the line is
// touched it takes an exclusive lock on the device (flock LOCK_EX|LOCK_NB)
// and sets TIOCEXCL, so that no second program of ours (flock) and no other
// program (TIOCEXCL; root excepted) can open it meanwhile; a device that is
// locked or exclusive already gives OS_DEVICE_IN_USE, with nothing touched.
// Both are released by DosClose (TIOCEXCL only when it was not set before).
// The line is made raw (8 data
// bits, no echo, no CR/LF translation, no XON/XOFF, receiver on, modem lines
// ignored); bit rate and RTS/CTS stay as the system set them. DosRead on it
// returns as soon as it has every byte asked for, or after the read time-out
// (PORT_READ_TIMEOUT_MS) with what came, possibly nothing, or at once with
// OS_LINE_HUNG_UP when the line hung up. DosWrite on it ends with
// OS_WRITE_TIMED_OUT (and *written what went) when the line took no byte for
// the write time-out (PORT_WRITE_TIMEOUT_MS: flow control held, a peer that
// stopped reading), or with OS_LINE_HUNG_UP. DosClose puts the line settings
// back as they were before the open.
//
// Local files: any other open flags open or create a plain file, and so does
// OPEN_FLAGS_PLAIN_FILE with any (OPEN_ACTION_OPEN_IF_EXISTS and no create
// flag then open an existing file, never the serial device).
//
// Faults on purpose, for the tests: armed (os_fault_arm), the N-th read,
// write or wait of the chosen handle classes fails with the chosen errno
// before the system is asked (EINTR: as if a signal interrupted it, so the
// retry makes the call again). Unarmed it costs one branch per call. Only
// the tests arm it; no program does, and nothing reads the environment.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

using APIRET = uint32_t;
using HFILE = uint32_t;
// The standard output and error as handles (descriptors plus one).
constexpr HFILE HANDLE_STDOUT = 2;
constexpr HFILE HANDLE_STDERR = 3;

constexpr APIRET NO_ERROR = 0;
// Results with a meaning of their own for the serial device.
constexpr APIRET OS_DEVICE_IN_USE = EBUSY;  // another program has it open
constexpr APIRET OS_LINE_HUNG_UP = EIO;     // the peer hung up, the adapter went away
constexpr APIRET OS_NOT_A_TERMINAL = ENOTTY;
constexpr APIRET OS_WRITE_TIMED_OUT = ETIMEDOUT;  // the line took nothing for too long

// DosOpen open flags (what to do when the file exists / does not).
constexpr uint32_t OPEN_ACTION_FAIL_IF_EXISTS = 0x0000;
constexpr uint32_t OPEN_ACTION_OPEN_IF_EXISTS = 0x0001;
constexpr uint32_t OPEN_ACTION_REPLACE_IF_EXISTS = 0x0002;
constexpr uint32_t OPEN_ACTION_FAIL_IF_NEW = 0x0000;
constexpr uint32_t OPEN_ACTION_CREATE_IF_NEW = 0x0010;
// A local file, never the serial device, whatever the actions above.
constexpr uint32_t OPEN_FLAGS_PLAIN_FILE = 0x0100;

// DosOpen open mode.
constexpr uint32_t OPEN_ACCESS_READONLY = 0x0000;
constexpr uint32_t OPEN_ACCESS_WRITEONLY = 0x0001;
constexpr uint32_t OPEN_ACCESS_READWRITE = 0x0002;
constexpr uint32_t OPEN_SHARE_DENYWRITE = 0x0020;
constexpr uint32_t OPEN_SHARE_DENYNONE = 0x0040;
constexpr uint32_t OPEN_FLAGS_FAIL_ON_ERROR = 0x2000;

// DosOpen attributes.
constexpr uint32_t FILE_NORMAL = 0x0000;
constexpr uint32_t FILE_ARCHIVED = 0x0020;

// What DosOpen did, in its action word.
constexpr uint32_t FILE_EXISTED = 1;
constexpr uint32_t FILE_CREATED = 2;
constexpr uint32_t FILE_TRUNCATED = 3;

// Device controls.
constexpr uint32_t IOCTL_ASYNC = 0x01;
constexpr uint32_t ASYNC_EXTSETBAUDRATE = 0x43;
constexpr uint32_t ASYNC_SETMODEMCTRL = 0x46;
constexpr uint32_t ASYNC_GETINQUECOUNT = 0x68;
constexpr uint32_t IOCTL_GENERAL = 0x0B;
constexpr uint32_t DEV_FLUSHINPUT = 0x01;

// Receive queue record filled by ASYNC_GETINQUECOUNT.
struct RXQUEUE {
  uint16_t cch;  // bytes received and not yet read
  uint16_t cb;   // size of the receive queue
};

// Parameter of ASYNC_SETMODEMCTRL: the modem control lines to raise (`on`,
// a bit set) and to lower (`off`, an AND mask: a bit cleared lowers it).
struct MODEMSTATUS {
  uint8_t on;
  uint8_t off;
};
constexpr uint8_t DTR_ON = 0x01;
constexpr uint8_t DTR_OFF = static_cast<uint8_t>(~DTR_ON);
constexpr uint8_t MODEM_LINES_KEEP = 0xFF;

// Local date and time.
struct DATETIME {
  uint8_t hours;
  uint8_t minutes;
  uint8_t seconds;
  uint8_t hundredths;
  uint8_t day;
  uint8_t month;
  uint16_t year;
  int16_t timezone;  // minutes west of UTC
  uint8_t weekday;   // 0 = Sunday
};

// DosQuerySysInfo index of the millisecond counter.
constexpr uint32_t QSV_MS_COUNT = 14;

// A read on the serial device that receives nothing returns after this long.
constexpr uint32_t PORT_READ_TIMEOUT_MS = 2000;

// Sets the read time-out of serial devices (PORT_READ_TIMEOUT_MS until
// then), for tools that drive the port layer at speed; returns the old one.
uint32_t os_set_port_read_timeout(uint32_t ms);
uint32_t os_port_read_timeout();

// A write on the serial device that moves no byte for this long fails.
constexpr uint32_t PORT_WRITE_TIMEOUT_MS = 20000;

// Sets the write time-out of serial devices; returns the old one.
uint32_t os_set_port_write_timeout(uint32_t ms);

// Whether a serial line can be set to this bit rate at all (the rates the
// terminal layer names); whether a given line takes it, only setting it tells.
bool os_knownBitRate(uint32_t rate);
// The known rates in rising order, one an index; 0 past the last.
uint32_t os_bitRateAt(size_t index);

// Opens or creates `name` as the flags say (see above) and stores its handle
// in *handle and what was done in *action. `size` and `eas` are not used.
APIRET DosOpen(const char* name, HFILE* handle, uint32_t* action, uint32_t size, uint32_t attribute,
               uint32_t open_flags, uint32_t open_mode, void* eas);

// Closes the handle (restoring a serial line's settings first). Not retried.
APIRET DosClose(HFILE handle);

// Reads up to `want` bytes; *got is the number read (0 at end of file, or on
// the serial device when the read time-out passed with nothing received).
APIRET DosRead(HFILE handle, void* buffer, uint32_t want, uint32_t* got);

// Reads what the serial device has queued now, up to `want` bytes, in one
// read that never waits: *got is 0 when nothing is (one system call where
// a count of the queue and a read would take two).
APIRET os_read_queued(HFILE handle, void* buffer, uint32_t want, uint32_t* got);

// Writes `count` bytes, all of them unless the system refuses (a full disk,
// a file size limit); *written is the number taken. A pipe or terminal whose
// reader takes nothing is waited for where an interrupt ends the wait
// (OS_INTERRUPTED, with *written what went).
APIRET DosWrite(HFILE handle, const void* bytes, uint32_t count, uint32_t* written);

// The device controls above. `parm_len` and `data_len` are in/out: the
// length used is stored back. Others give EINVAL.
//   ASYNC_EXTSETBAUDRATE  parm: the bit rate (uint32_t). A rate the line has
//                         no setting for gives EINVAL, and so does a line
//                         that does not take it; the line is left as it was.
//   ASYNC_SETMODEMCTRL    parm: MODEMSTATUS. A line without modem control
//                         lines (a pty) fails at once (ENOTTY or EINVAL).
//   ASYNC_GETINQUECOUNT   data: RXQUEUE. On a hung-up line it fails
//                         (OS_LINE_HUNG_UP), leaving the record as it was.
//   DEV_FLUSHINPUT        drops every byte received and not yet read.
APIRET DosDevIOCtl(HFILE handle, uint32_t category, uint32_t function, void* parm,
                   uint32_t parm_max, uint32_t* parm_len, void* data, uint32_t data_max,
                   uint32_t* data_len);

// Sleeps `ms` milliseconds, resuming after a signal until the time is up;
// OS_INTERRUPTED at once while an interrupt is pending (see below).
APIRET DosSleep(uint32_t ms);

// Waits at most `ms` milliseconds for the handle to have input waiting.
// *ready is 1 when input is waiting, 0 when the time ran out. A hung-up
// line (it polls readable for ever with nothing to read) gives *ready 0
// and OS_LINE_HUNG_UP at once; a pending interrupt OS_INTERRUPTED.
APIRET DosWaitInput(HFILE handle, uint32_t ms, uint32_t* ready);

// Local date and time, with hundredths of a second.
APIRET DosGetDateTime(DATETIME* dt);

// A wall-clock date and time, in no zone of its own.
struct os_civil {
  int year;
  int month;   // 1-12
  int day;     // 1-31
  int hour;    // 0-23
  int minute;  // 0-59
  int second;  // 0-60
};
// The computer's own zone (TZ, else /etc/localtime), as the C library
// reads it; named zones are common/tools/zone's, read by their rules.
// Nothing of the process's zone is changed. Of a time a change of the
// clocks skips or repeats, mktime's reading counts.
//   os_civilToSeconds  NO_ERROR with *seconds; EINVAL for a time the
//                   system cannot say
//   os_secondsToLocal  NO_ERROR with *local in the computer's zone; EINVAL
//                   for a time it cannot say
APIRET os_civilToSeconds(const os_civil* civil, int64_t* seconds);
APIRET os_secondsToLocal(int64_t seconds, os_civil* local);

// With first = last = QSV_MS_COUNT and a 4-byte buffer: a monotonic
// millisecond counter of 32 bits that wraps. Other indices give EINVAL.
APIRET DosQuerySysInfo(uint32_t first, uint32_t last, void* buffer, uint32_t length);

// The process code page (from the locale's code set; call setlocale first)
// as an IBM code page number in list[0]; *filled = 4. See codeset.cpp for the
// table. An unknown code set gives 0 in list[0] and ENOENT.
APIRET DosQueryCp(uint32_t length, uint32_t* list, uint32_t* filled);

// The code page number of a code set name as nl_langinfo(CODESET) spells
// it, 0 when unknown; and back, the converter's name for a code page number,
// nullptr when unknown. One table serves both directions.
uint32_t os_codepage_of_codeset(const char* codeset);
const char* os_codeset_of_codepage(uint32_t codepage);

// The text of the system error `code` ("No such file or directory"): in
// English whatever the locale, a static text, the same from every thread
// at once (strerrordesc_np, not strerror's shared buffer); "Unknown error"
// for a number that names none.
const char* os_errorText(int code);

// What a path names, its size and when it last changed: the link followed.
constexpr uint32_t OS_PATH_FILE = 1;  // a regular file
constexpr uint32_t OS_PATH_FOLDER = 2;
constexpr uint32_t OS_PATH_OTHER = 3;  // a device, a pipe, a socket
struct OS_PATH_INFO {
  uint32_t type;     // OS_PATH_FILE, OS_PATH_FOLDER, OS_PATH_OTHER (os_query_at: OS_PATH_LINK)
  uint64_t size;     // bytes of a regular file, 0 for the others
  int64_t modified;  // the last change of its contents, seconds since 1970 (UTC)
};
// NO_ERROR and *info filled, or the system's reason (ENOENT: nothing of
// that name, a dangling link included); *info untouched then.
APIRET os_query_path(const char* name, OS_PATH_INFO* info);
// The same for an open handle.
APIRET os_query_handle(HFILE handle, OS_PATH_INFO* info);

// Opens /dev/null, read-only, on each of the standard descriptors 0, 1 and 2
// that is closed, so that no file or port opened later takes its place
// (output meant for a closed stream would go onto the phone's line); a
// write to such a stream then fails (EBADF) as a write error does.
// NO_ERROR, or the failing open's reason.
APIRET os_guard_standard_streams();

// Whether the path's last part is a symbolic link (not followed).
bool os_is_link(const char* name);

// Whether the handle is a terminal (false for 0 and for anything not open).
bool os_is_terminal(HFILE handle);

// The width of the terminal on the handle, in columns, as it is now (a
// window may be resized at any time); OS_TERMINAL_COLUMNS_DEFAULT when it
// cannot tell (no terminal, or one that gives no size, as a fresh pty).
constexpr uint32_t OS_TERMINAL_COLUMNS_DEFAULT = 80;
uint32_t os_terminal_columns(HFILE handle);

// Removes a file.
APIRET DosDelete(const char* name);

// Renames `from` to `to`, replacing `to` atomically when it exists.
APIRET DosMove(const char* from, const char* to);

// Creates a folder (EEXIST when it exists already). `eas` is not used.
APIRET DosCreateDir(const char* name, void* eas);

// The process id, for names of temporary files.
uint32_t DosQueryProcessId();

// Gives the open file `to` the permission bits of the file `from` (and its
// owner and group when we run as root), so that a file replaced by `to`
// keeps them. NO_ERROR also when `from` does not exist (nothing to take);
// else the failing call's reason.
APIRET os_take_mode(const char* from, HFILE to);

// Sets the last change of the open file's contents (and its last access)
// to `seconds` since 1970 (UTC), whole seconds: the time a copy keeps from
// its original. NO_ERROR, or the system's reason (EINVAL for a time it
// cannot hold); the file is unchanged then.
APIRET os_set_modified(HFILE handle, int64_t seconds);

// The path that `path` names once every symbolic link on its last part is
// followed (a dangling one too: the file it would create), NUL-terminated
// in `out`; NO_ERROR, ELOOP, ENAMETOOLONG or the failing call's reason.
APIRET os_follow_links(const char* path, char* out, size_t size);

// Whether a process of that id runs (one we may not signal counts).
bool os_process_exists(uint32_t pid);

// The real user and group ids of this process (they never fail).
void os_user_ids(uint32_t* uid, uint32_t* gid);

// Calls `each` with the name of every entry of the folder ("." and ".."
// too); NO_ERROR, or why the folder could not be read.
APIRET os_list_folder(const char* name, void (*each)(void* context, const char* entry),
                      void* context);

// Local trees by folder handle (dirs.cpp), for walks that others may change
// meanwhile: a folder is opened once, and every step below it is relative
// to its handle, so that a folder or a file swapped for a symbolic link is
// refused, never followed, and nothing of the walk lands outside. An entry
// is one name of the folder: not empty, no '/', not "." or "..", or EINVAL
// with nothing done. A symbolic link where a folder or a file is opened
// gives OS_IS_LINK; one where a file is created gives EEXIST (nothing is
// created through it). Results are NO_ERROR or the system's reason; output
// words keep their values on failure. DosClose closes a folder's handle.
//   os_open_folder     a folder by path (the current directory's when
//                      relative), the links of the path's inner parts
//                      followed, its last part never (OS_IS_LINK);
//                      ENOTDIR when it is no folder
//   os_open_folder_at  an entry of a folder that is a folder (OS_IS_LINK,
//                      ENOTDIR as above)
//   os_make_folder_at  a new folder (mode 0777 less the umask); EEXIST when
//                      anything of that name is there, a link included
//   os_open_file_at    OS_AT_READ: an existing regular file, read-only
//                      (EISDIR for a folder, OS_NOT_A_FILE for a device, a
//                      FIFO or a socket: opened without waiting for a
//                      FIFO's writer, and closed again); OS_AT_CREATE_NEW: a
//                      new empty file, read and write (mode 0666 less the
//                      umask), EEXIST when anything of that name is there
//   os_rename_at       one entry to another (of the same or another folder),
//                      replacing a file or link `to` atomically; a link is
//                      moved itself, never what it points to
//   os_remove_at       a file or a link (the link itself), not a folder
//   os_remove_folder_at an empty folder (ENOTEMPTY, OS_IS_LINK: ENOTDIR)
//   os_query_at        what the entry is, not following a link
//                      (OS_PATH_LINK then, size 0)
//   os_take_mode_at    as os_take_mode, from an entry: nothing is taken
//                      from a link or when nothing is there (NO_ERROR)
//   os_list_folder_at  as os_list_folder, through the handle: every entry
//                      from the first, also when called again
//   os_still_entry     whether `name` in `folder` (with `folder` 0: the path
//                      `name`, its last part not followed) is still the very
//                      file or folder open as `held`: false when it was
//                      moved, removed or replaced (by a link too)
constexpr APIRET OS_IS_LINK = ELOOP;
constexpr APIRET OS_NOT_A_FILE = ENODEV;
constexpr uint32_t OS_PATH_LINK = 4;  // os_query_at only: a symbolic link
constexpr uint32_t OS_AT_READ = 0;
constexpr uint32_t OS_AT_CREATE_NEW = 1;
APIRET os_open_folder(const char* path, HFILE* folder);
APIRET os_open_folder_at(HFILE folder, const char* name, HFILE* handle);
APIRET os_make_folder_at(HFILE folder, const char* name);
APIRET os_open_file_at(HFILE folder, const char* name, uint32_t how, HFILE* file);
APIRET os_rename_at(HFILE from_folder, const char* from, HFILE to_folder, const char* to);
APIRET os_remove_at(HFILE folder, const char* name);
APIRET os_remove_folder_at(HFILE folder, const char* name);
APIRET os_query_at(HFILE folder, const char* name, OS_PATH_INFO* info);
APIRET os_take_mode_at(HFILE from_folder, const char* from, HFILE to);
APIRET os_list_folder_at(HFILE folder, void (*each)(void* context, const char* entry),
                         void* context);
bool os_still_entry(HFILE folder, const char* name, HFILE held);

// Sockets to a phone: a TCP connection or a Bluetooth RFCOMM channel. They
// are used as the serial device is: reads end after the read time-out with
// what came, writes after the write time-out without progress, an interrupt
// ends every wait (OS_INTERRUPTED), and a connection the peer closed or
// reset is a hung-up line (OS_LINE_HUNG_UP). DosClose closes them.
//   os_tcp_connect     NO_ERROR and *handle; OS_NO_SUCH_HOST when the name
//                      does not resolve; else the connect's reason
//                      (ECONNREFUSED, ETIMEDOUT after `timeout_ms`, ...)
//   os_rfcomm_connect  the same for the 6 bytes of a Bluetooth address (the
//                      first byte as written first) and a channel (1-30);
//                      OS_NO_ADAPTER when the system has no Bluetooth
//                      adapter (or no Bluetooth at all), OS_NO_BLUETOOTH in
//                      a build without BlueZ
//   os_ftp_channel     the RFCOMM channel of the device's OBEX File Transfer
//                      service, by an SDP query; OS_NO_SERVICE when it
//                      offers none, OS_NO_ADAPTER, OS_NO_BLUETOOTH
//   os_socket_read     as DosRead on the serial device
//   os_socket_read_queued  as os_read_queued; a closed connection
//                      OS_LINE_HUNG_UP
//   os_socket_write    as DosWrite on the serial device
//   os_socket_wait_input  as DosWaitInput; a closed connection OS_LINE_HUNG_UP
//   os_socket_queued   bytes received and not yet read; OS_LINE_HUNG_UP for
//                      a connection the peer closed with nothing left
//   os_socket_drop_input  reads and drops what is queued (SOCKET_DROP_LIMIT
//                         bytes at most)
constexpr APIRET OS_NO_SUCH_HOST = 0x10001;
constexpr APIRET OS_NO_ADAPTER = 0x10002;
constexpr APIRET OS_NO_BLUETOOTH = 0x10003;
constexpr APIRET OS_NO_SERVICE = 0x10004;
constexpr uint32_t OS_CONNECT_TIMEOUT_MS = 10000;
constexpr size_t OS_BT_ADDRESS_LEN = 6;
APIRET os_tcp_connect(const char* host, uint16_t port, uint32_t timeout_ms, HFILE* handle);
APIRET os_rfcomm_connect(const uint8_t* address, uint8_t channel, uint32_t timeout_ms,
                         HFILE* handle);
APIRET os_ftp_channel(const uint8_t* address, uint8_t* channel);
APIRET os_socket_read(HFILE handle, void* buffer, uint32_t want, uint32_t* got);
APIRET os_socket_read_queued(HFILE handle, void* buffer, uint32_t want, uint32_t* got);
APIRET os_socket_write(HFILE handle, const void* bytes, uint32_t count, uint32_t* written);
APIRET os_socket_wait_input(HFILE handle, uint32_t ms, uint32_t* ready);
APIRET os_socket_queued(HFILE handle, uint32_t* count);
constexpr size_t SOCKET_DROP_LIMIT = 1u << 20;
APIRET os_socket_drop_input(HFILE handle);
// A socket a host opened, as a handle of our own: a duplicate of `fd`
// (close-on-exec), so that the host's stays its own to close. ENOTSOCK
// for a descriptor that is no socket, EBADF for none.
APIRET os_socket_adopt(int fd, HFILE* handle);
// The fault hook (see the top). A call belongs to one class: the serial
// device we opened (OS_FAULT_PORT), a regular local file (OS_FAULT_FILE),
// anything else, as a pipe, a terminal or another device (OS_FAULT_STREAM),
// or a sleep, a wait on no handle (OS_FAULT_SLEEP). Its kind: a read, a
// write, or a wait for a handle to be ready (poll), a sleep included.
// A retried call (EINTR) counts again.
//   os_fault_arm     from now on counts the calls of `classes` and `ops`
//                    (bit sets); the `nth` of them (1 the next one; 0 never)
//                    fails with `error`, once. `watch`, when given, is told
//                    of every counted call before it is made, with its
//                    number (from 1): a test acts on the N-th event there
//                    (feeds the line, changes a file) instead of on a clock.
//                    A new arm starts the count anew.
//   os_fault_disarm  nothing counted or failed any more
//   os_fault_count   the calls counted since the arm
//   os_fault_fired   whether the failure was injected
constexpr uint32_t OS_FAULT_PORT = 0x1;
constexpr uint32_t OS_FAULT_FILE = 0x2;
constexpr uint32_t OS_FAULT_STREAM = 0x4;
constexpr uint32_t OS_FAULT_SLEEP = 0x8;
constexpr uint32_t OS_FAULT_ALL_CLASSES = 0xF;
constexpr uint32_t OS_FAULT_READ = 0x1;
constexpr uint32_t OS_FAULT_WRITE = 0x2;
constexpr uint32_t OS_FAULT_WAIT = 0x4;
constexpr uint32_t OS_FAULT_ALL_OPS = 0x7;
using os_fault_watch = void (*)(void* context, uint32_t fault_class, uint32_t op, uint32_t n);
struct OS_FAULT {
  uint32_t classes;
  uint32_t ops;
  uint32_t nth;  // 0: count only
  int error;     // errno of the failed call
  os_fault_watch watch = nullptr;
  void* context = nullptr;
};
void os_fault_arm(const OS_FAULT& fault);
void os_fault_disarm();
uint32_t os_fault_count();
bool os_fault_fired();
// Files of a private cache (vorn_mount keeps fetched files and the copies it
// sends in one): made in a folder only we may enter, read and written at an
// offset, cut to a size, taken away with their folder. Each gives
// NO_ERROR or the system's reason, and leaves the file as the call left it.
//   os_make_private_folder  a new folder (mode 0700) below $TMPDIR or /tmp,
//                         named after `tag`; its path in *path
//   os_create_private_file  a new empty file (mode 0600, read and write)
//   os_read_at            up to `want` bytes at `offset` (*got fewer at the
//                         end of the file)
//   os_write_at           all `count` bytes at `offset`
//   os_set_size           the file cut or grown (with zeros) to `size`
//   os_remove_folder      an empty folder removed
APIRET os_make_private_folder(const char* tag, char* path, size_t size);
APIRET os_create_private_file(const char* name, HFILE* handle);
APIRET os_read_at(HFILE handle, void* buffer, uint32_t want, uint64_t offset, uint32_t* got);
APIRET os_write_at(HFILE handle, const void* bytes, uint32_t count, uint64_t offset);
APIRET os_set_size(HFILE handle, uint64_t size);
APIRET os_remove_folder(const char* name);

// Interrupts (SIGINT, SIGTERM, SIGHUP) in the normal flow of a program. The
// handler only records the first signal and wakes the waits: while an
// interrupt is pending, every wait of this layer (DosWaitInput, DosSleep, a
// read or write of the serial device that waits for the line) ends at once
// with OS_INTERRUPTED, and so do the ones that were waiting when it came.
// The program then cleans up after os_interrupt_acknowledge, with waits
// that run their course again. A second signal ends the process at once
// (status 128 + signal). The handler keeps errno as it found it.
//   os_catch_interrupts  installs the handler (and the wake pipe); SIGXFSZ
//                        and SIGPIPE are ignored from then on, so a file
//                        size limit or a closed pipe fails a write instead
//                        of ending the process
//   os_interrupt_init    the wake pipe alone, for a host that raises the
//                        process's interrupt from another thread
//   os_interrupted       the signal recorded (a raise's number), 0 for none,
//                        also after the acknowledge
//   os_interrupt_pending true while waits of this thread end for an
//                        interrupt (the process's raised and not yet
//                        acknowledged, or the attached wake's, below):
//                        nothing new should start then
//   os_interrupt_raise   records an interrupt as the handler does; async-
//                        signal-safe, and safe from any thread
//   os_interrupt_acknowledge  waits no longer end for it (the record stays)
//   os_interrupt_clear   forgets it: the next operation runs undisturbed
//   os_set_last_words    what a second interrupt runs before it ends the
//                        process (the trace log's flush); async-signal-safe
constexpr APIRET OS_INTERRUPTED = ECANCELED;
APIRET os_catch_interrupts();
APIRET os_interrupt_init();
int os_interrupted();
bool os_interrupt_pending();
void os_set_last_words(void (*hook)());
void os_interrupt_raise(int signal_number);
void os_interrupt_acknowledge();
void os_interrupt_clear();

// A request by signal: a signal that asks a running program for something
// (vorn_mount's SIGHUP: send what is written, list again) instead of
// ending it. The handler only counts it; the program looks when it likes.
//   os_catch_request  that handler installed for `signal_number`, in place
//                     of any other; NO_ERROR or the errno (then the old
//                     handler stays)
//   os_take_requests  how many came since the last call (0: none); safe
//                     from any thread
APIRET os_catch_request(int signal_number);
uint32_t os_take_requests();

// The system log, for a program in the background, whose standard error
// goes nowhere: each line one message of the user facility at the error
// level, after the name given to os_syslog_open (it must live as long as
// the process). A missing log daemon loses the line and fails nothing.
void os_syslog_open(const char* ident);
void os_syslog(const char* line);

// A wake: an interrupt of one caller's own (a session's cancel), beside
// the process's. Attached to a thread, it ends that thread's waits as the
// process's interrupt does, and the waits of other threads not at all. Its
// words are lock-free atomics and its raise writes one byte into its own
// pipe, so a raise is async-signal-safe and safe from any thread.
//   os_wake_open         its pipe made (non-blocking, closed on exec);
//                        NO_ERROR or why (then it has none, and a raise
//                        is seen only when a wait starts or wakes)
//   os_wake_close        its pipe closed; detached from this thread
//   os_wake_raise        recorded, and waits end for it; keeps errno
//   os_wake_acknowledge  waits no longer end for it (the record stays)
//   os_wake_clear        forgotten: neither record nor waking
//   os_wake_raised       the record: raised since the last clear
//   os_wake_attach       this thread's waits end for `w` too (nullptr:
//                        for the process's interrupt alone); the wake
//                        attached before, to be put back (a call made
//                        inside another's callback)
struct os_wake {
  std::atomic<int> raised{0};
  std::atomic<int> waking{0};
  int pipe[2] = {-1, -1};
};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler raises a wake");
APIRET os_wake_open(os_wake* w);
void os_wake_close(os_wake* w);
void os_wake_raise(os_wake* w);
void os_wake_acknowledge(os_wake* w);
void os_wake_clear(os_wake* w);
bool os_wake_raised(const os_wake* w);
os_wake* os_wake_attach(os_wake* w);
