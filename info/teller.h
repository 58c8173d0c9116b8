// vorn_info: what the phone is and holds.
//
// A run: parse the command line; connect as the other programs do, and in
// AT command mode, after the modem test and before the switch into OBEX
// mode, ask the phone for its maker, model, revision and serial (AT+CGMI,
// AT+CGMM, AT+CGMR, AT+CGSN), its battery (AT+CBC) and signal (AT+CSQ),
// and on an Ericsson phone its memory (AT*EMEM); each is optional. In OBEX
// mode, fetch the capability object (x-obex/capability): each memory's
// free and used bytes, its longest name (FileNLen) and whether it tells
// names apart by case (CaseSenN). Where the capability gives no memory,
// AT*EMEM's does. Then DISCONNECT and close, and print.
//
// A value the phone does not give is left out, never guessed; a
// capability object that is missing (404), malformed or too large
// (common/tools/info.h) leaves out what it would give and fails nothing.
//
// Output on stdout, plain lines by default:
//   maker: Sony Ericsson
//   model: K750i
//   revision: R1AA008
//   serial: 351234567890123
//   battery: 100%            (", charging" when +CBC's first value is 1)
//   signal: -77 dBm (18 of 31)
//   memory DEV: 1048576 bytes free, 3145728 used
//   names DEV: at most 64 bytes, case folded   (or "case kept")
// and with --json one object:
//   {"maker":"Sony Ericsson",...,"battery":{"percent":100,"charging":false},
//    "signal":{"rssi":18,"dbm":-77},"memory":[{"type":"DEV","free":1048576,
//    "used":3145728,"name_max":64,"case_sensitive":false,"from":"capability"}]}
//
// Results:
//   info_main  the exit status: 0 the phone answered (whatever it told);
//              1 a wrong command line, a device that cannot be opened or a
//              bit rate the line refused; -1 a failed set-up or a lost
//              line, after its "ERR: " lines; 99 after an interrupt
#pragma once

void info_usage();
int info_main(int argc, char** argv);
