// Connection set-up and tear-down of a session: from a closed port to an
// OBEX connection with the session's Target and back, ABORT, and the
// clean-up after an interrupt.
//
// Every wait here has a bound: the modem replies a few seconds (about 10 s
// for AT*EOBEX), the CONNECT response and ABORT's 20 s of silence, the
// DISCONNECT response 10 s. Every way out after the phone said "CONNECT"
// leaves it in command mode as far as the line allows: a DISCONNECT when
// none was sent, and the port closed with vorn_closePort, which drops DTR
// while the state still says OBEX mode. Nothing here prints: a failure is
// left in the session's status (session.h), which the programs' messages
// are made from (report.h).
//
// Results:
//   vtools_connect     0 the phone answered "CONNECT" to "AT*EOBEX\r" (state
//                      ST_INOBEX); else the line wait's VR_FAILURE_LINE ("NO
//                      ANSWER"), VR_NOTHING (nothing came in time),
//                      VR_LINE_LOST, VR_INTERRUPTED or VR_FAILED; a command
//                      the line did not take whole is not waited for
//                      (VR_LINE_LOST when the line hung up, VR_INTERRUPTED,
//                      else VR_FAILED)
//   vtools_disconnect  0 after the DISCONNECT response and the modem's "OK"
//                      (each awaited at most as long as the session's
//                      answer_limit, and about 2 s when the phone stopped
//                      answering earlier in the session, as an ABORT then is)
//                      (state ST_CONNECTED, the OBEX connection ended); else
//                      the first failing step's result, the state left at
//                      ST_INOBEX. The request carries the Connection Id.
//   vtools_abort       0, or the first failing step's result; nothing is
//                      under way afterwards
//   vtools_abortIfUnderway ABORT only when an operation is under way: the
//                      packet holds CONTINUE, or `result` says the receive
//                      ran out of time (VR_NOTHING) or too slowly
//                      (VR_TOO_SLOW); otherwise nothing is sent and
//                      the result is 0. After a final answer such as 404 an
//                      ABORT would only cost a phone that ignores it 20 s.
//                      An interrupt is left to vtools_interruptCleanup.
//   vtools_commonInit  0 connected: the CONNECT response was SUCCESS, its
//                      Connection Id and largest packet are the session's.
//                      The line is first set to the session's bit rate (when
//                      one is set), before the AT dialogue. The session's
//                      before_switch hook (session.h), when set, runs in AT
//                      command mode after the modem test, before the
//                      switch. On failure the
//                      status says which step failed and why, the phone is
//                      back in command mode and the port closed, and the
//                      result is VR_OPEN (the device cannot be opened:
//                      nothing touched), VR_RATE (the line refused the
//                      rate: nothing sent), VR_INTERRUPTED (the port
//                      left as it is, for vtools_interruptCleanup), or
//                      VR_FAILED. A switch command without a clear
//                      answer (nothing in time) may have switched the phone
//                      all the same: it gets a DISCONNECT, and the port's
//                      close drops DTR. When neither ATZ nor AT+CBC got "OK",
//                      an earlier run may have left the phone in OBEX mode:
//                      after a short silence a DISCONNECT is sent, and when
//                      an OBEX answer comes, the "OK" awaited and the modem
//                      test made again. The modes that guess the line's
//                      kind (the default, auto) give up a command that got
//                      not a byte back after MODEM_SILENCE_MS, and ask so at
//                      once; a line that answers the DISCONNECT and says no
//                      "OK" (one that speaks OBEX only) is then used as
//                      mode none (family OBEX_MODE_NONE, connected within
//                      about 4 s), unless it echoes the CONNECT (a modem
//                      again: the line ended, the test made again); a line
//                      that sent not a byte back to any of it, nor to the
//                      end of the line after it, fails at once after
//                      (about 6 s in all, status.silent_line).
//   vtools_interruptCleanup  undoes what the state says was done: the phone
//                      left a moment when a request was cut in its writing,
//                      the answer to one that went whole read to its end
//                      (from where its receive was cut: vorn_packet_receive_rest),
//                      what it still sends thrown away, ABORT when under
//                      way (its last answer CONTINUE), DISCONNECT, the port
//                      closed (DTR dropped while in OBEX mode); 0. Each
//                      answer it awaits it may await under a second of
//                      silence, so that against a phone that stopped
//                      answering it is done within about 3 s. Call it after
//                      the interrupt's acknowledge, so that its waits run.
//   vtools_interruptResume  the same clean-up for a session that goes on:
//                      the OBEX connection kept. A request cut in its
//                      writing is left to the phone to drop; the answer to
//                      a request that went whole is read to its end (its
//                      first bytes kept when the receive was cut inside
//                      it, its response code judged); then ABORT when under
//                      way. 0 when the connection can go on (or was not in
//                      OBEX mode), the next request's answer then starting
//                      at a packet's first byte; else the failing step's
//                      result, the session left for
//                      vtools_interruptCleanup. Also after the acknowledge.
#pragma once

#include <cstdint>

#include "common/session/session.h"

int vtools_connect(vorn_session* s);
int vtools_disconnect(vorn_session* s);
int vtools_abort(vorn_session* s);
int vtools_abortIfUnderway(vorn_session* s, int result);
int vtools_commonInit(vorn_session* s, const char* device);
int vtools_interruptCleanup(vorn_session* s);
int vtools_interruptResume(vorn_session* s);
