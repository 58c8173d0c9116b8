// The modem's reply lines, read without any line: what a line of the AT
// dialogue is (a final result code, an information line, an echo), what a
// "+CPROT:" list offers, and which family of phones a maker's name (the
// answer to AT+CGMI) stands for. A line here is the text without its line
// end; every function takes any bytes up to the NUL and reads nothing past
// it.
//
// Results:
//   at_classify         AT_LINE_OK ("OK"), AT_LINE_CONNECT ("CONNECT",
//                       "CONNECT 115200"), AT_LINE_ERROR ("ERROR", "+CME
//                       ERROR: 4", "+CMS ERROR: 500"), AT_LINE_NO_CARRIER,
//                       AT_LINE_NO_ANSWER, AT_LINE_EMPTY (nothing but
//                       blanks), else AT_LINE_INFO (an information line or
//                       the echo of a command). A result code is matched at
//                       the start of the line, in capitals, as phones send
//                       them.
//   at_isRefusal        true for the final codes that refuse a command
//                       (ERROR, NO CARRIER, NO ANSWER)
//   at_isFinal          true for every final result code: a refusal, OK
//                       and CONNECT (nothing more comes for the command)
//   at_cprotOffersObex  true when the line is "+CPROT: " with a first list
//                       that holds protocol 0 (OBEX): "(0)", "(0-2)",
//                       "(1,0)", "0" or "(0),(...)"; false for any other line
//                       or a list without 0, and for a list that does not
//                       parse
//   at_familyOfMaker    AT_MAKER_MOTOROLA or AT_MAKER_SIEMENS when the name
//                       holds "MOTOROLA" or "SIEMENS" (any case), AT_MAKER_
//                       ERICSSON for "ERICSSON", else AT_MAKER_OTHER
#pragma once

constexpr int AT_LINE_INFO = 0;
constexpr int AT_LINE_OK = 1;
constexpr int AT_LINE_CONNECT = 2;
constexpr int AT_LINE_ERROR = 3;
constexpr int AT_LINE_NO_CARRIER = 4;
constexpr int AT_LINE_NO_ANSWER = 5;
constexpr int AT_LINE_EMPTY = 6;

constexpr int AT_MAKER_OTHER = 0;
constexpr int AT_MAKER_ERICSSON = 1;
constexpr int AT_MAKER_MOTOROLA = 2;
constexpr int AT_MAKER_SIEMENS = 3;

int at_classify(const char* line);
bool at_isRefusal(int kind);
bool at_isFinal(int kind);
bool at_cprotOffersObex(const char* line);
int at_familyOfMaker(const char* line);
