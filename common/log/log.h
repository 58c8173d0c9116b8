// The traces, and the trace log. Every traced operation gives one line
// when it is entered, the operations that move bytes a hex dump of them,
// and the port layer the AT dialogue as text. The lines go to the sink
// attached to the calling thread (log_attach), and nowhere when it has
// none: a sink is a callback of one line with its kind (the library's
// sessions attach the host's, vorn_set_log). The trace log is one such
// sink (log_file_sink), the programs' VORN_TRACE: a text file in the
// current directory, named after the month, day, hour and minute of
// log_open (MMDDhhmm.log), whose lines end in "\n\r". The file is one for
// the process; sinks of threads that write into it at once take turns
// (a lock), each line whole.
//
// The file is created exclusively and never through a link: when the name
// is taken (a run in the same minute, or a link planted there), -2, -3, ...
// up to -LOG_NAME_TRIES go before ".log". log_open attaches the file's sink
// to the thread that opens it (the programs' one thread); another thread
// attaches log_file_sink() itself. Once open, the file stays open for the
// rest of the process (trace_on is 1). Without a sink, a traced operation
// costs one test of a thread's word. No operation here touches the heap,
// so the interrupt clean-up may trace.
//
// A line of the file reads: the stamp "MM-DD hh:mm:ss.hhm" (hundredths of the clock and
// the last digit of the millisecond counter), " +N" with the milliseconds
// since the stamp before (not on the first stamp), a space, the name. A
// transfer trace adds " NN (0xH) bytes as:\n\r" and the dump, so it ends in
// an empty line; a dump is never cut. A text trace adds the text in double
// quotes, control bytes written as \r, \n, \t or \xHH, '"' and '\' escaped.
//
// Writing: log_open writes every line as soon as it is complete (what a
// test that ends its process with _exit needs). log_open_if_asked, the
// programs' switch, keeps lines in a buffer of LOG_BUFFER_BYTES instead,
// written when full, when the program waits for the phone (log_flush from
// the port layer) and at exit (the flush is one write(2) of a static
// buffer, so an interrupt's clean-up may flush as well; a second
// interrupt's handler writes it without the lock).
#pragma once

#include <cstddef>
#include <cstdint>

extern int32_t trace_on;  // the trace file is open

constexpr size_t LOG_BUFFER_BYTES = 64 * 1024;
constexpr int LOG_NAME_TRIES = 99;

// Creates the log file (see above) and writes the "Log started" line.
// Result: that write's result when tracing is now on, otherwise the result
// of the failed creation (tracing stays off, nothing is printed).
uint32_t log_open();

// Opens the log buffered (see above), written out at exit as well: the
// programs' log, for a host of the library that prints nothing. NO_ERROR
// when tracing was on already; else log_open's result.
uint32_t log_open_buffered();

// The programs' switch: when VORN_TRACE is set and neither empty nor "0",
// opens the log (log_open_buffered) and prints "Trace log: NAME" on stderr,
// or "Trace log: not started (REASON)." when it cannot be created. Nothing
// otherwise.
void log_open_if_asked();

// The name of the log file, "" while tracing is off.
const char* log_name();

// Writes out what the buffer holds. Async-signal-safe. 0 or the DosWrite
// result; nothing to do when tracing is off or nothing is buffered.
uint32_t log_flush();

// The entry trace: one line, `name`; in the file with the stamp.
void trace_entry(const char* name);

// The transfer trace: `name`, the count and the dump of the bytes.
void trace_transfer(const char* name, const uint8_t* bytes, uint32_t count);

// The text trace: `label` and the `count` bytes of `text`, quoted (see
// above).
void trace_text(const char* label, const char* text, uint32_t count);

// The sink of one thread's traces (the library attaches a session's for
// the span of each of its calls): each line whole, without a stamp or a
// line end, with its kind, and only the kinds up to its `level`. A
// transfer trace is its head line ("name N (0xN) bytes") and then a
// LOG_BYTES line per dump line (its spaces at the end left out). Nothing
// shared is touched on the way (but by the file's sink, which locks), so
// sinks of two threads never meet; a sink must not trace itself.
enum log_kind : int {
  LOG_CALLS = 1,     // trace_entry
  LOG_DIALOGUE = 2,  // trace_text
  LOG_BYTES = 3,     // trace_transfer
};
struct log_sink {
  void (*fn)(void* context, int kind, const char* line);
  void* context;
  int level;  // the last kind given
};
// Attaches `sink` to the calling thread (nullptr: none); the record must
// live while it is attached.
void log_attach(const log_sink* sink);
// The sink attached to the calling thread (nullptr: none).
const log_sink* log_attached();
// The trace file's sink, of every kind (LOG_BYTES): lines into the file
// once log_open made it, nowhere before.
const log_sink* log_file_sink();
