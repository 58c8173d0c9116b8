// The trace log: a text file in the current directory, named after the
// month, day, hour and minute of log_open (MMDDhhmm.log), into which every
// traced operation writes one line when it is entered, and the operations
// that move bytes a hex dump of them. Lines end in "\n\r".
//
// Tracing is off until log_open succeeds; then it stays on for the rest of
// the process and the file stays open. With tracing off, a traced operation
// costs one test of trace_on and touches neither the heap nor stdio.
//
// A line reads: the stamp "MM-DD hh:mm:ss.hhm" (hundredths of the clock and
// the last digit of the millisecond counter), " +N" with the milliseconds
// since the stamp before (not on the first stamp), a space, the name. A
// transfer trace adds " NN (0xH) bytes as:\n\r" and the dump, so it ends in
// an empty line. The line buffers grow as needed, so a dump is never cut.
#pragma once

#include <cstdint>

extern int32_t trace_on;

// Creates (or empties) the log file and writes the "Log started" line.
// Result: that write's result when tracing is now on, otherwise the result
// of the failed open (tracing stays off, nothing is printed).
uint32_t log_open();

// Calls log_open when the environment variable VORN_TRACE is set and not
// empty: how a user asks a program for a trace. Nothing otherwise.
void log_open_if_asked();

// Writes the text (without its NUL) to the log; the DosWrite result.
uint32_t log_write(const char* text);

// Appends the stamp to the line being built and remembers the counter.
void log_stamp();

// The dump of `count` bytes: 16 bytes a line, "hh hh ... - hh ... " padded
// to 52 characters, then the printable column and "\n\r". The text stays
// valid until the next call.
const char* log_hexdump(const uint8_t* bytes, uint16_t count);

// The entry trace: when tracing is on, one line with the stamp and `name`.
void trace_entry(const char* name);

// The transfer trace: when tracing is on, the stamp, `name`, the count and
// the dump of the bytes.
void trace_transfer(const char* name, const uint8_t* bytes, uint32_t count);
