// The results every layer passes up (enum vr_result, prefix VR_): 0 for success, a negative number for a
// failure, unchanged from the step that failed. Programs turn them into
// messages and exit statuses; nothing below a program prints for them.
// An operation of a session also leaves its status there (what failed and
// why), from which the programs' messages are made.
#pragma once

// The library's C API (include/vorn/vorn.h) has results of its own
// (VORN_OK, VORN_ERR_...); lib/vorn.cpp maps these to them in one switch
// over vr_result (public_result).
// Functions return them as int; a switch over a vr_result names each.
enum vr_result : int {
  VR_OK = 0,
  // A service failed, a byte count does not add up, or a request was finished
  // before it was started.
  VR_FAILED = -1,
  // A packet buffer (or the peer's packet limit) has no room for what was asked.
  VR_NO_ROOM = -2,
  // Nothing arrived: a read delivered no byte, or a wait ran out.
  VR_NOTHING = -3,
  // The line to the phone is gone: the device hung up, or its queue count failed.
  VR_LINE_LOST = -4,
  // The failure reply of a modem dialogue arrived ("NO ANSWER").
  VR_FAILURE_LINE = -5,
  // A request whose headers cannot fit into the phone's largest packet.
  VR_TOO_BIG = -6,
  // An object ended in SUCCESS after a number of body bytes other than its
  // Length header announced.
  VR_LENGTH = -7,
  // The serial line did not take the bit rate asked for (-b RATE).
  VR_RATE = -8,
  // An interrupt (a signal, or a cancel) ended a wait; what was under way is
  // left for the clean-up.
  VR_INTERRUPTED = -9,
  // The device could not be opened (the port's open_result says why).
  VR_OPEN = -10,
  // The caller stopped the operation: a callback said so, or the reader of
  // standard output went away.
  VR_CALLER_STOP = -11,
  // Standard output's reader went away (a closed pipe): the programs end
  // quietly, with the status a shell shows for a program SIGPIPE ended.
  VR_PIPE_CLOSED = -12,
  // The phone answered SUCCESS to a PUT before it had the whole body.
  VR_EARLY_END = -13,
  // Bytes came that answer no request (a second final answer, or one that
  // came too late): which answer belongs to which request is in doubt, and
  // the OBEX session can only be ended.
  VR_IN_DOUBT = -14,
  // A bound on what the phone may send was passed (the session's status says
  // which): a phone could otherwise go on for ever.
  VR_BOUND = -15,
  // An answer kept coming, but slower than its length allows at the line's
  // rate: it is given up as one that does not come.
  VR_TOO_SLOW = -16,
  // The phone does not do the request asked for (ACTION: it moves and
  // copies nothing itself); it said so once, and nothing more was sent.
  VR_UNSUPPORTED = -17,
};
