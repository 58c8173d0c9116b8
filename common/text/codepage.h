// Conversion of texts between code sets named "IBM-1200" (16-bit units, low
// byte first), "IBM-1208" (UTF-8) and "IBM-<n>" (code page n), by way of
// 16-bit units, with the conversion services of common/os/uconv.h.
//
// cp_convert reads exactly `size` input bytes (NULs included) and writes at
// most `size` output bytes; it adds no terminating NUL (one comes through
// only when the input holds one). Results:
//   0                    converted;
//   -1                   a null text or buffer, or a negative size;
//   -2                   no memory for the work buffer;
//   ULS_BUFFERFULL       the output filled up (it holds what fitted);
//   ULS_ILLEGALSEQUENCE  invalid (or cut) input; the output is untouched;
//   ULS_UNKNOWN_CODESET  a code set is unknown; the output is untouched.
// cp_convert_counted is the same and also reports how many output bytes it
// wrote (also for ULS_BUFFERFULL; 0 for every other failure).
// cp_convertText converts a whole text, with room for any growth; true with
// *out set, false (and *out untouched) when the text does not convert.
#pragma once

#include <cstdint>
#include <string>

// "IBM-" and the process code page in decimal; filled by each program's
// start with cp_set_local_codeset before anything converts.
extern char local_codeset[16];

// Builds local_codeset from DosQueryCp (IBM-0 when the query fails).
void cp_set_local_codeset();

// The code set the calling thread's names are in: the one attached for the
// thread (cp_attach_codeset), else local_codeset. Every conversion of the
// layers from or to "local" names takes it, so that a library call can
// speak its session's code set while the program's stays as it is.
const char* cp_local();
// Attaches `codeset` (an "IBM-<n>" name that outlives the attachment) to
// the calling thread; nullptr detaches it (back to local_codeset). Returns
// the one attached before (nullptr: none), to be put back.
const char* cp_attach_codeset(const char* codeset);

// True when the NUL-terminated text in cp_local() converts into 16-bit
// units (no byte sequence in it is invalid there).
bool cp_converts_to_units(const char* text);

int cp_convert(const char* from, const char* to, const void* input, void* output, int32_t size);

int cp_convert_counted(const char* from, const char* to, const void* input, int32_t in_size,
                       void* output, int32_t out_size, int32_t* written);
bool cp_convertText(const char* from, const char* to, const std::string& text, std::string* out);
