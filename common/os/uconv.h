// Unicode conversion services: code set <-> 16-bit UniChar units, over iconv.
//
// A conversion object is made for a code set named as a UniChar text:
//   ""          the process code page (DosQueryCp);
//   "IBM-1200"  16-bit units, low byte first (UTF-16LE: characters outside
//               the basic plane travel as surrogate pairs);
//   "IBM-1208"  UTF-8;
//   "IBM-<n>"   code page n, by the table of os_codeset_of_codepage (os.h).
// Any other name, or a number missing from the table, is ULS_UNKNOWN_CODESET.
//
// UniUconvToUcs and UniUconvFromUcs convert as much as fits, advance the
// positions past what they consumed and produced, and lower the counts
// accordingly, also when they stop with an error. Going to units, a byte
// sequence that is invalid in the source code set, or is cut short at the
// end of the input, stops with ULS_ILLEGALSEQUENCE. Going from units, a
// character the target code set lacks is written as '?'; a lone surrogate
// is ULS_ILLEGALSEQUENCE. Output room that runs out stops with
// ULS_BUFFERFULL, the output then holding every whole character that fitted.
#pragma once

#include <cstddef>
#include <cstdint>

using UniChar = uint16_t;
struct uconv_object;
using UconvObject = uconv_object*;

constexpr int ULS_SUCCESS = 0;
constexpr int ULS_BUFFERFULL = 0x2001;
constexpr int ULS_ILLEGALSEQUENCE = 0x2002;
constexpr int ULS_UNKNOWN_CODESET = 0x2003;
constexpr int ULS_NOMEMORY = 0x2004;
constexpr int ULS_BADOBJECT = 0x2005;

// Creates the object for the code set `name` (NUL-terminated units) in *obj.
int UniCreateUconvObject(const UniChar* name, UconvObject* obj);

// Code set bytes -> units. `nonidentical` receives the number of
// substitutions made (always 0 this way round).
int UniUconvToUcs(UconvObject obj, void** in, size_t* in_left, UniChar** out, size_t* out_left,
                  size_t* nonidentical);

// Units -> code set bytes. `nonidentical` receives the number of characters
// written as '?'.
int UniUconvFromUcs(UconvObject obj, UniChar** in, size_t* in_left, void** out, size_t* out_left,
                    size_t* nonidentical);

// Releases the object; 0, or ULS_BADOBJECT for a null object.
int UniFreeUconvObject(UconvObject obj);
