// vorn_mount: the phone's files as a folder (FUSE 3).
//
// A run: parse the command line (cli/options: -f, -o, the cache
// options and the common ones), check MOUNTPOINT, make the private cache
// folder, open the one session of the mount (AT dialogue and CONNECT; a
// phone that cannot be reached is reported here, in the programs' words,
// before anything else), mount, go to the background unless -f (the
// parent exits 0 once the mount is there), and serve until the mount goes
// (fusermount3 -u, umount, SIGTERM, SIGINT; SIGHUP sends what was written
// and drops the listings, and the mount goes on). Then every fetch under
// way is cancelled (ABORT), every pending copy sent, the session ended with DISCONNECT (the phone
// back in command mode) and the cache folder removed.
//
// The operations, on FUSE's threads, are short functions over one state
// record: getattr and readdir from the listing cache (mount/cache.h), the
// phone asked only when the folder's listing is missing or older than
// --cache-ttl; reads from the fetched-file cache, fed by one fetcher thread
// per file; writes into a local copy sent with PUT by the write-back thread
// once its last writer closed it and --write-back seconds passed (at once
// on fsync; with --write-back 0 at each writer's close); mkdir, rmdir,
// unlink, rename through the session (mount/phone.h), one request at a
// time. At the end every copy not yet sent is sent, or kept in the
// recovery folder and named on stderr (in the background, in the system
// log, as every fault line). The session is
// libvorn's C API, not the session layer beneath it: mount/phone.h says why
// (streaming GET, PUT from a callback with its time, a cancel that ABORTs
// and keeps the session, each call walking from the top folder).
//
// Results:
//   mount_main  the exit status: 0 after the mount went; 1 a wrong command
//               line, a device that cannot be opened or is in use, or a
//               bit rate the line refused; -1 every other failure (the
//               phone not reached, the mount refused), after an "ERR: "
//               line
#pragma once

void mount_usage();
int mount_main(int argc, char** argv);
