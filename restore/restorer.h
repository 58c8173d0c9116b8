// vorn_restore: what a backup folder (vorn_backup's DIR) holds and the
// phone lacks, brought back to the phone in one run. It adds; it never
// deletes anything on the phone, and by default it replaces nothing.
//
// A run (folders_main, cli/folders.h): check the command line (--only and
// --skip name parts as vorn_backup's do; --folder F, repeatable, names the
// phone folders restored, each checked by the one path rule of
// common/tools/path.h), open DIR and DIR/files by handle (never through a
// link), read DIR/manifest.json for the files' times, connect to the
// folder-browsing service and walk DIR/files beside the phone's tree:
//   - a folder of the backup is entered on the phone by SETPATH (its name
//     as the phone's listing gives it), or made when the phone has none;
//     its listing is asked for once;
//   - a file the phone lacks is sent (vtools_putFile) with its time: the
//     manifest's for that path when the manifest gives the file's size
//     with it, else the local file's (vorn_backup set it from the phone's
//     listing); the Time header carries it in UTC;
//   - a file the phone has with the same size and time (whole seconds;
//     --phone-tz for listing times without a zone) is already there;
//     one the phone has in another version (its size or time differ, or it
//     lists neither) is left alone, and reported, unless --replace, which
//     sends it over the phone's;
//   - a name the phone uses for a folder where the backup has a file (or
//     the other way round), or holds in another case alone (a phone that
//     folds case would take one for the other), is left alone and
//     reported; nothing below it is sent.
// Only the folders of the backup are entered, and with --folder only
// those named and what they hold: no other folder of the phone is listed
// or touched. The top folder's telecom/ is the IrMC service's: its objects
// go back entry by entry, never as files. Every local name passes
// path_checkName and must convert into the phone's 16-bit names; one that
// does not, a symbolic link (never followed) and anything that is no
// regular file or folder are reported ("ERR: ") and left out; a temporary
// file a killed backup left (vtools_isTempName) that the manifest does not
// list is passed over.
// Nothing is ever deleted on the phone.
//
// --dry-run walks the same way, listing the phone's folders (SETPATH that
// never creates, GET of listings), and prints the plan on stdout without
// sending a PUT or making a folder: "send PATH", "replace PATH", "make
// PATH/", "leave PATH: why" (PATH below the phone's top folder). A real run
// prints the same lines in the past: "sent", "replaced", "made", "left".
// On a terminal (no -q, no --dry-run) one progress line shows the file
// being sent (cli/progress.h).
//
// Then the contacts, calendar entries and notes the phone lacks, one by
// one (restore/entries.h): through IrMC's LUID store, or by Object Push.
// Without the files part the first connection has no Target (every phone
// takes one); the entries connect again to the service they need.
//
// Messages are not written back (a phone takes none over OBEX); the
// summary on stderr says so, with the parts: files sent (bytes), replaced,
// already there, left alone, not sent; entries added, replaced, already
// there, left alone, or why a part was not restored. With nothing to bring
// back (no files part, no entries) the phone is not asked. An interrupt
// ends the run with one line of what was brought back ("interrupted: 2
// files sent, 0 replaced, 1 entries added or changed") in place of the
// summary, the phone left in command mode.
//
// Results:
//   restore_main  the exit status: 0 every wanted part done (files left
//                 alone included: that is the rule); 1 a wrong command
//                 line, a DIR that cannot be opened, a device that cannot
//                 be opened or a bit rate the line refused; -1 an entry
//                 not sent (a refused name, a failed PUT) or a failed part,
//                 after its "ERR: " line; 99 after an interrupt
#pragma once

void restore_usage();
int restore_main(int argc, char** argv);
