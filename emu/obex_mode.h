// The emulated phone's OBEX mode: the input's framing, the phone's own
// checks and the answers (the folder server's, a script's, the relay's).
//
// In OBEX mode the line carries whole packets framed by their own 3-byte
// head. A request is answered once all its bytes are through the line: by
// the folder server, by a script of exact response bytes (--script), or by
// a real OBEX server (relay.h). A DISCONNECT takes the phone back to
// command mode with the modem's "OK" (families.h says which family does
// what).
//
// It is as strict as a real phone: before any answer (its own, a script's)
// a request longer than --max-packet gets 0xCD, and once a CONNECT response
// handed out a Connection Id, a request without it as its first header gets
// 0xD3 (with --relay the real server does that check). A DISCONNECT ends the
// OBEX mode whatever its verdict, as the phone's line switches back on it.
// A refused request uses no script line.
//
// Without strict framing a byte that is no request opcode (or a head with a
// length below 3) takes the line back to command mode. With --strict-framing
// (and --obex-only) every byte in OBEX mode belongs to a packet: a packet
// still incomplete after --packet-timeout ms of silence is dropped, a head
// with a length below 3 or a whole packet with an unknown opcode gets 0xC0,
// and nothing falls back to command mode. So AT text sent to a phone left
// in OBEX mode (--start-in-obex) is read as a packet head ("AT" gives a
// length of 0x54..: an incomplete packet) and dropped after the time-out;
// only an OBEX DISCONNECT takes such a phone back, with its response and
// "OK". The phone keeps its connection of the earlier run (Connection Id 1),
// so that DISCONNECT, carrying no id, is answered 0xD3 and still ends it.
//
// A script line answers one request (empty lines and lines starting with #
// are skipped; requests after the last line are answered auto); options.h's
// USAGE lists its tokens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emu/phone.h"

// Reads a script; false with a message for a file it cannot read or a
// token it does not know (*script then holds the lines before it).
bool load_script(const std::string& path, std::vector<ScriptLine>* script);

// Consumes the input that is through the line: AT bytes one by one, OBEX
// requests once all their bytes are there.
void process_input(Phone* ph, int64_t now);

// When an incomplete packet is to be dropped; -1 none.
int64_t packet_deadline(const Phone* ph);
