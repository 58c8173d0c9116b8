#include "common/os/os.h"

#include <langinfo.h>

#include <cctype>
#include <cerrno>

#include "common/os/calls.h"

using namespace os_internal;

namespace {

// Code page numbers and the code set names of the locale and the converter.
// The first entry of a number is the name the converter is given.
struct codepage_name {
  uint32_t codepage;
  const char* codeset;
};
constexpr codepage_name codepages[] = {
    {1208, "UTF-8"},     {367, "ANSI_X3.4-1968"}, {367, "ASCII"},       {367, "US-ASCII"},
    {819, "ISO-8859-1"}, {912, "ISO-8859-2"},     {913, "ISO-8859-3"},  {914, "ISO-8859-4"},
    {915, "ISO-8859-5"}, {1089, "ISO-8859-6"},    {813, "ISO-8859-7"},  {916, "ISO-8859-8"},
    {920, "ISO-8859-9"}, {919, "ISO-8859-10"},    {921, "ISO-8859-13"}, {923, "ISO-8859-15"},
    {1250, "CP1250"},    {1251, "CP1251"},        {1252, "CP1252"},     {1253, "CP1253"},
    {1254, "CP1254"},    {1255, "CP1255"},        {1256, "CP1256"},     {1257, "CP1257"},
    {1258, "CP1258"},    {878, "KOI8-R"},         {1168, "KOI8-U"},     {437, "CP437"},
    {850, "CP850"},      {852, "CP852"},          {855, "CP855"},       {857, "CP857"},
    {860, "CP860"},      {861, "CP861"},          {862, "CP862"},       {863, "CP863"},
    {865, "CP865"},      {866, "CP866"},          {869, "CP869"},       {874, "TIS-620"},
};

// Code set names compare without case, '-' and '_' ("utf8" is "UTF-8").
bool same_codeset(const char* a, const char* b) {
  for (;;) {
    while (*a == '-' || *a == '_') ++a;
    while (*b == '-' || *b == '_') ++b;
    if (std::toupper(static_cast<unsigned char>(*a)) !=
        std::toupper(static_cast<unsigned char>(*b)))
      return false;
    if (*a == '\0') return true;
    ++a;
    ++b;
  }
}

}  // namespace

uint32_t os_codepage_of_codeset(const char* codeset) {
  if (codeset == nullptr) return 0;
  for (const auto& e : codepages)
    if (same_codeset(e.codeset, codeset)) return e.codepage;
  return 0;
}

const char* os_codeset_of_codepage(uint32_t codepage) {
  for (const auto& e : codepages)
    if (e.codepage == codepage) return e.codeset;
  return nullptr;
}

APIRET DosQueryCp(uint32_t length, uint32_t* list, uint32_t* filled) {
  if (list == nullptr || length < sizeof(uint32_t)) return EINVAL;
  list[0] = os_codepage_of_codeset(nl_langinfo(CODESET));
  if (filled) *filled = sizeof(uint32_t);
  return list[0] != 0 ? NO_ERROR : ENOENT;
}
