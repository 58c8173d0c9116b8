/*
 * Turns one NUL-ended modem line into a small integer or a yes/no, keeping no state between calls.
 * Classification compares prefixes against a table, and the two kind predicates work on its
 * result. The protocol list goes through a small parser whose helpers move a shared cursor forward
 * and give up at the first thing that does not fit.
 */
#include "common/dialogue/atreply.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char CPROT_LEAD[] = "+CPROT:";
constexpr long OBEX_PROTOCOL = 0;
// A number in a list longer than this is no protocol number.
constexpr size_t MAX_DIGITS = 6;

bool begins(const char* line, const char* text) {
  return std::strncmp(line, text, std::strlen(text)) == 0;
}

struct result_code {
  const char* text;
  int kind;
};
// No text here is a prefix of another, so the order does not affect the result.
constexpr result_code RESULT_CODES[] = {
    {"OK", AT_LINE_OK},
    {"CONNECT", AT_LINE_CONNECT},
    {"ERROR", AT_LINE_ERROR},
    {"+CME ERROR", AT_LINE_ERROR},
    {"+CMS ERROR", AT_LINE_ERROR},
    {"NO CARRIER", AT_LINE_NO_CARRIER},
    {"NO ANSWER", AT_LINE_NO_ANSWER},
};

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// A number of at most MAX_DIGITS digits at *p; false when none is there.
bool take_number(const char** p, long* n) {
  const char* start = *p;
  while (std::isdigit(static_cast<unsigned char>(**p))) ++*p;
  size_t digits = static_cast<size_t>(*p - start);
  // The limit also keeps strtol far from overflow. On false the cursor has already passed the
  // digits, so callers must give up.
  if (digits == 0 || digits > MAX_DIGITS) return false;
  *n = std::strtol(start, nullptr, 10);
  return true;
}

// One list item: N or N-M, with blanks around; whether it holds 0.
bool take_item(const char** p, bool* holds) {
  long lo = 0;
  *p = skip_blanks(*p);
  if (!take_number(p, &lo)) return false;
  // A lone N is the range N-N; "0-2" gives lo 0, hi 2.
  long hi = lo;
  *p = skip_blanks(*p);
  if (**p == '-') {
    ++*p;
    *p = skip_blanks(*p);
    if (!take_number(p, &hi) || hi < lo) return false;
  }
  *p = skip_blanks(*p);
  *holds = *holds || (lo <= OBEX_PROTOCOL && OBEX_PROTOCOL <= hi);
  return true;
}

// `word` must be in capitals: only the line's side is folded.
bool contains_word(const char* line, const char* word) {
  size_t n = std::strlen(word);
  for (const char* p = line; *p != '\0'; ++p) {
    size_t i = 0;
    while (i < n && p[i] != '\0' &&
           std::toupper(static_cast<unsigned char>(p[i])) == static_cast<unsigned char>(word[i]))
      ++i;
    if (i == n) return true;
  }
  return false;
}

}  // namespace

int at_classify(const char* line) {
  if (*skip_blanks(line) == '\0') return AT_LINE_EMPTY;
  for (const auto& code : RESULT_CODES)
    if (begins(line, code.text)) return code.kind;
  return AT_LINE_INFO;
}

bool at_isRefusal(int kind) {
  return kind == AT_LINE_ERROR || kind == AT_LINE_NO_CARRIER || kind == AT_LINE_NO_ANSWER;
}

bool at_isFinal(int kind) {
  return at_isRefusal(kind) || kind == AT_LINE_OK || kind == AT_LINE_CONNECT;
}

bool at_cprotOffersObex(const char* line) {
  if (!begins(line, CPROT_LEAD)) return false;
  const char* p = skip_blanks(line + std::strlen(CPROT_LEAD));
  bool bracketed = *p == '(';
  if (bracketed) ++p;
  bool holds = false;
  for (;;) {
    if (!take_item(&p, &holds)) return false;
    // Without brackets a comma ends the list: "0,1" is accepted on its 0, "1,0" is refused.
    if (*p != ',' || !bracketed) break;
    ++p;
  }
  if (bracketed && *p++ != ')') return false;
  p = skip_blanks(p);
  // Only the end or a further list may follow: "(0)x" is refused.
  return holds && (*p == '\0' || *p == ',');
}

int at_familyOfMaker(const char* line) {
  // A line holding several names gets the first one tested.
  if (contains_word(line, "MOTOROLA")) return AT_MAKER_MOTOROLA;
  if (contains_word(line, "SIEMENS")) return AT_MAKER_SIEMENS;
  if (contains_word(line, "ERICSSON")) return AT_MAKER_ERICSSON;
  return AT_MAKER_OTHER;
}
