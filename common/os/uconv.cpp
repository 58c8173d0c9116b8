// The Unicode conversion services over glibc's iconv. An object holds two
// converters, code set -> units and units -> code set; units are UTF-16 in
// the host's byte order, so that a UniChar holds the character's value.
#include "common/os/uconv.h"

#include <iconv.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "common/os/os.h"

struct uconv_object {
  iconv_t to_ucs;
  iconv_t from_ucs;
};

namespace {

constexpr uint32_t CP_UCS2 = 1200;  // 16-bit units, low byte first
constexpr uint32_t CP_UTF8 = 1208;
constexpr size_t CODESET_NAME_MAX = 63;
constexpr UniChar SUBSTITUTE = u'?';
const iconv_t NO_ICONV = reinterpret_cast<iconv_t>(-1);

const char* const UNITS_CODESET =
    std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

// "IBM-<n>" with n in decimal digits only; false for anything else.
bool parse_ibm_name(const char* name, uint32_t* codepage) {
  const char prefix[] = "IBM-";
  for (size_t i = 0; i + 1 < sizeof prefix; ++i)
    if (name[i] != prefix[i]) return false;
  const char* digits = name + sizeof prefix - 1;
  if (*digits == '\0') return false;
  uint64_t n = 0;
  for (const char* c = digits; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(*c - '0');
    if (n > UINT32_MAX) return false;
  }
  *codepage = static_cast<uint32_t>(n);
  return true;
}

// The iconv name of a code page; nullptr when unknown.
const char* iconv_name_of_codepage(uint32_t codepage) {
  if (codepage == CP_UCS2) return "UTF-16LE";
  if (codepage == CP_UTF8) return "UTF-8";
  return os_codeset_of_codepage(codepage);
}

// The iconv name for a code set name given in units; nullptr when unknown.
// The empty name is the process code page.
const char* iconv_name_of(const UniChar* name) {
  char narrow[CODESET_NAME_MAX + 1];
  size_t n = 0;
  for (; name[n] != 0; ++n) {
    if (n == CODESET_NAME_MAX || name[n] > 0x7F) return nullptr;
    narrow[n] = static_cast<char>(name[n]);
  }
  narrow[n] = '\0';

  uint32_t codepage = 0;
  if (n == 0) {
    uint32_t list[8] = {};
    uint32_t filled = 0;
    if (DosQueryCp(sizeof list, list, &filled) != NO_ERROR) return nullptr;
    codepage = list[0];
  } else if (!parse_ibm_name(narrow, &codepage)) {
    return nullptr;
  }
  return iconv_name_of_codepage(codepage);
}

int result_of_errno(int err) {
  switch (err) {
    case E2BIG: return ULS_BUFFERFULL;
    case ENOMEM: return ULS_NOMEMORY;
    default: return ULS_ILLEGALSEQUENCE;  // EILSEQ, and EINVAL: cut input
  }
}

bool is_high_surrogate(UniChar u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(UniChar u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Units making up the character at `in` that iconv refused, 0 when they are
// not a character at all (a lone surrogate).
size_t units_of_refused(const UniChar* in, size_t left) {
  if (is_low_surrogate(in[0])) return 0;
  if (!is_high_surrogate(in[0])) return 1;
  return left >= 2 && is_low_surrogate(in[1]) ? 2 : 0;
}

// Writes the substitute character in the target code set.
int write_substitute(iconv_t cd, char** out, size_t* out_left) {
  UniChar q = SUBSTITUTE;
  char* qp = reinterpret_cast<char*>(&q);
  size_t q_left = sizeof q;
  if (iconv(cd, &qp, &q_left, out, out_left) == static_cast<size_t>(-1))
    return result_of_errno(errno);
  return ULS_SUCCESS;
}

}  // namespace

int UniCreateUconvObject(const UniChar* name, UconvObject* obj) {
  if (obj == nullptr) return ULS_BADOBJECT;
  if (name == nullptr) return ULS_UNKNOWN_CODESET;
  const char* codeset = iconv_name_of(name);
  if (codeset == nullptr) return ULS_UNKNOWN_CODESET;

  iconv_t to = iconv_open(UNITS_CODESET, codeset);
  if (to == NO_ICONV) return errno == ENOMEM ? ULS_NOMEMORY : ULS_UNKNOWN_CODESET;
  iconv_t from = iconv_open(codeset, UNITS_CODESET);
  if (from == NO_ICONV) {
    int err = errno;
    iconv_close(to);
    return err == ENOMEM ? ULS_NOMEMORY : ULS_UNKNOWN_CODESET;
  }
  auto* o = new (std::nothrow) uconv_object{to, from};
  if (o == nullptr) {
    iconv_close(from);
    iconv_close(to);
    return ULS_NOMEMORY;
  }
  *obj = o;
  return ULS_SUCCESS;
}

int UniUconvToUcs(UconvObject obj, void** in, size_t* in_left, UniChar** out, size_t* out_left,
                  size_t* nonidentical) {
  if (obj == nullptr || in == nullptr || in_left == nullptr || out == nullptr ||
      out_left == nullptr)
    return ULS_BADOBJECT;
  if (nonidentical != nullptr) *nonidentical = 0;

  iconv(obj->to_ucs, nullptr, nullptr, nullptr, nullptr);  // initial shift state
  char* src = static_cast<char*>(*in);
  char* dst = reinterpret_cast<char*>(*out);
  size_t dst_left = *out_left <= SIZE_MAX / 2 ? *out_left * 2 : SIZE_MAX - 1;
  size_t dst_start = dst_left;
  size_t r = iconv(obj->to_ucs, &src, in_left, &dst, &dst_left);
  int err = errno;

  // iconv writes whole characters, so the bytes produced are whole units.
  size_t units = (dst_start - dst_left) / 2;
  *in = src;
  *out += units;
  *out_left -= units;
  return r == static_cast<size_t>(-1) ? result_of_errno(err) : ULS_SUCCESS;
}

int UniUconvFromUcs(UconvObject obj, UniChar** in, size_t* in_left, void** out, size_t* out_left,
                    size_t* nonidentical) {
  if (obj == nullptr || in == nullptr || in_left == nullptr || out == nullptr ||
      out_left == nullptr)
    return ULS_BADOBJECT;
  size_t substituted = 0;
  char* dst = static_cast<char*>(*out);
  int result = ULS_SUCCESS;

  iconv(obj->from_ucs, nullptr, nullptr, nullptr, nullptr);
  while (*in_left > 0) {
    char* src = reinterpret_cast<char*>(*in);
    size_t src_left = *in_left * 2;
    size_t r = iconv(obj->from_ucs, &src, &src_left, &dst, out_left);
    int err = errno;
    size_t done = *in_left - src_left / 2;
    *in += done;
    *in_left -= done;
    if (r != static_cast<size_t>(-1)) break;

    if (err != EILSEQ) {  // E2BIG, or EINVAL: a high surrogate at the end
      result = result_of_errno(err);
      break;
    }
    size_t refused = units_of_refused(*in, *in_left);
    if (refused == 0) {
      result = ULS_ILLEGALSEQUENCE;
      break;
    }
    result = write_substitute(obj->from_ucs, &dst, out_left);
    if (result != ULS_SUCCESS) break;
    *in += refused;
    *in_left -= refused;
    ++substituted;
  }
  // Back to the initial shift state (writes nothing for stateless code sets).
  if (result == ULS_SUCCESS &&
      iconv(obj->from_ucs, nullptr, nullptr, &dst, out_left) == static_cast<size_t>(-1))
    result = result_of_errno(errno);

  *out = dst;
  if (nonidentical != nullptr) *nonidentical = substituted;
  return result;
}

int UniFreeUconvObject(UconvObject obj) {
  if (obj == nullptr) return ULS_BADOBJECT;
  iconv_close(obj->from_ucs);
  iconv_close(obj->to_ucs);
  delete obj;
  return ULS_SUCCESS;
}
