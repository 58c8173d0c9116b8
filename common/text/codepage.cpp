// Conversion between code sets by way of 16-bit units: the input goes into
// a work buffer of units with the source object, and from there into the
// output with the target object. Every call makes and releases its own
// objects and work buffer.
#include "common/text/codepage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/os/os.h"
#include "common/os/uconv.h"

char local_codeset[16];

namespace {

thread_local const char* attached_codeset = nullptr;

constexpr size_t NAME_UNITS = 64;  // a code set name and its NUL
constexpr size_t CODEPAGE_LIST = 8;
constexpr int CP_BAD_ARGUMENT = -1;
constexpr int CP_NO_MEMORY = -2;

// Widens a code set name (plain ASCII) through the process code page.
int widen_name(UconvObject process, const char* name, UniChar (&wide)[NAME_UNITS]) {
  void* in = const_cast<char*>(name);
  size_t in_left = strlen(name) + 1;
  UniChar* out = wide;
  size_t out_left = NAME_UNITS;
  size_t nonidentical = 0;
  return UniUconvToUcs(process, &in, &in_left, &out, &out_left, &nonidentical);
}

int widen_names(const char* from, const char* to, UniChar (&wide_from)[NAME_UNITS],
                UniChar (&wide_to)[NAME_UNITS]) {
  const UniChar process_codeset[] = {0};
  UconvObject process = nullptr;
  int rc = UniCreateUconvObject(process_codeset, &process);
  if (rc != ULS_SUCCESS) return rc;
  rc = widen_name(process, from, wide_from);
  if (rc == ULS_SUCCESS) rc = widen_name(process, to, wide_to);
  UniFreeUconvObject(process);
  return rc;
}

// The two stages; `*written` gets the output bytes of the second stage.
int convert_through_units(UconvObject source, UconvObject target, UniChar* work, const void* input,
                          size_t in_size, void* output, size_t out_size, size_t* written) {
  void* in = const_cast<void*>(input);
  size_t in_left = in_size;
  UniChar* units = work;
  size_t units_left = in_size;
  size_t nonidentical = 0;
  int rc = UniUconvToUcs(source, &in, &in_left, &units, &units_left, &nonidentical);
  if (rc != ULS_SUCCESS) return rc;

  UniChar* from = work;
  size_t from_left = in_size - units_left;
  void* out = output;
  size_t out_left = out_size;
  rc = UniUconvFromUcs(target, &from, &from_left, &out, &out_left, &nonidentical);
  *written = out_size - out_left;
  return rc;
}

int convert(const char* from, const char* to, const void* input, int32_t in_size, void* output,
            int32_t out_size, size_t* written) {
  *written = 0;
  if (from == nullptr || to == nullptr || input == nullptr || output == nullptr || in_size < 0 ||
      out_size < 0)
    return CP_BAD_ARGUMENT;

  UniChar wide_from[NAME_UNITS];
  UniChar wide_to[NAME_UNITS];
  int rc = widen_names(from, to, wide_from, wide_to);
  if (rc != ULS_SUCCESS) return rc;

  UconvObject source = nullptr;
  rc = UniCreateUconvObject(wide_from, &source);
  if (rc != ULS_SUCCESS) return rc;
  UconvObject target = nullptr;
  rc = UniCreateUconvObject(wide_to, &target);
  if (rc != ULS_SUCCESS) {
    UniFreeUconvObject(source);
    return rc;
  }
  // One unit per input byte; at least one byte so that size 0 is no failure.
  size_t units = static_cast<size_t>(in_size);
  auto* work = static_cast<UniChar*>(std::malloc(units > 0 ? units * sizeof(UniChar) : 1));
  if (work == nullptr) {
    UniFreeUconvObject(source);
    UniFreeUconvObject(target);
    return CP_NO_MEMORY;
  }
  size_t produced = 0;
  rc = convert_through_units(source, target, work, input, units, output,
                             static_cast<size_t>(out_size), &produced);
  UniFreeUconvObject(source);
  UniFreeUconvObject(target);
  std::free(work);
  if (rc == ULS_SUCCESS || rc == ULS_BUFFERFULL) *written = produced;
  return rc;
}

}  // namespace

void cp_set_local_codeset() {
  uint32_t list[CODEPAGE_LIST] = {};
  uint32_t filled = 0;
  DosQueryCp(sizeof list, list, &filled);  // on failure list[0] stays 0: IBM-0
  snprintf(local_codeset, sizeof local_codeset, "IBM-%u", static_cast<unsigned>(list[0]));
}

const char* cp_local() { return attached_codeset != nullptr ? attached_codeset : local_codeset; }

const char* cp_attach_codeset(const char* codeset) {
  const char* before = attached_codeset;
  attached_codeset = codeset;
  return before;
}

int cp_convert(const char* from, const char* to, const void* input, void* output, int32_t size) {
  size_t written = 0;
  return convert(from, to, input, size, output, size, &written);
}

int cp_convert_counted(const char* from, const char* to, const void* input, int32_t in_size,
                       void* output, int32_t out_size, int32_t* written) {
  size_t produced = 0;
  int rc = convert(from, to, input, in_size, output, out_size, &produced);
  if (written != nullptr) *written = static_cast<int32_t>(produced);
  return rc;
}

bool cp_convertText(const char* from, const char* to, const std::string& text, std::string* out) {
  // No character takes more than four bytes in any of the code sets, and
  // none takes fewer than one.
  std::vector<char> into(text.size() * 4 + 1);
  int32_t written = 0;
  if (cp_convert_counted(from, to, text.data(), static_cast<int32_t>(text.size()), into.data(),
                         static_cast<int32_t>(into.size()), &written) != 0)
    return false;
  out->assign(into.data(), static_cast<size_t>(written));
  return true;
}

bool cp_converts_to_units(const char* text) {
  // A character of a local code set is at most two units and at least one
  // byte, so four bytes of units per byte of text always suffice.
  size_t len = strlen(text);
  std::vector<uint8_t> units(len * 4 + 2);
  int32_t written = 0;
  return cp_convert_counted(cp_local(), "IBM-1200", text, static_cast<int32_t>(len),
                            units.data(), static_cast<int32_t>(units.size()), &written) == 0;
}
