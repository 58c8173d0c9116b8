// The emulated phone's relay: with --relay HOST:PORT its OBEX requests go,
// whole, to a real OBEX server over TCP, and that server's responses come
// back to the line, one whole packet at a time. The server does its own
// checks then (the Connection Id), the phone only the packet limit. While a
// request is out (relay_pending) the phone reads no further request.
#pragma once

#include <string>

#include "emu/phone.h"

// Connects to the relay's server, trying for a few seconds (a server still
// starting); false with a message when it never answered or a stop came.
bool relay_connect(Phone* ph);
// Closes the connection, if any; what the server still had to say is dropped.
void relay_close(Phone* ph);
// Sends a request on; without a connection it is dropped with a message.
void relay_forward(Phone* ph, const std::string& req);
// Reads what the server sent and answers the line with each whole packet; a
// DISCONNECT's answer ends the OBEX session. A server gone or talking
// garbage closes the connection with a message.
void relay_read(Phone* ph);
