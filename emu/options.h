// The emulated phone's command line: USAGE and its parser.
#pragma once

#include "emu/phone.h"

extern const char USAGE[];

// The options in argv into *o; false for one it does not know or a bad
// value (*o then holds those before it).
bool parse_options(int argc, char** argv, Options* o);
// A decimal number in [lo, hi] into *v; false (and *v untouched) otherwise.
bool parse_number(const char* text, long lo, long hi, long* v);
