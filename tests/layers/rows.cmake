# The rows of the layer rule's probe: a layer (the CMake target vorn_<layer>:
# one of common/CMakeLists.txt, cli, or vorn_mount's two), a header one of its sources
# includes, and whether the build must refuse it (a higher layer's header,
# one of a layer beside it that it does not stand on, a lower layer's
# private one, a program's) or take it (its own, a lower layer's).
set(VORN_LAYER_PROBE_ROWS
  "os|common/log/log.h|refused"
  "os|common/os/results.h|taken"
  "log|common/text/codepage.h|refused"
  "log|common/os/calls.h|refused"
  "log|common/os/os.h|taken"
  "obex|common/serial/transport.h|refused"
  "serial|common/session/session.h|refused"
  "session|common/dialogue/modes.h|refused"
  "session|common/serial/v24.h|taken"
  "dialogue|common/tools/connection.h|refused"
  "tools|cli/options.h|refused"
  "tools|vorn/vorn.h|refused"
  "tools|common/dialogue/modes.h|taken"
  "cli|common/os/os.h|taken"
  "cli|get/getter.h|refused"
  # vorn_mount: the C API, the OS layer and the command line, nothing else.
  "mount_core|vorn/vorn.h|taken"
  "mount_core|common/os/os.h|taken"
  "mount_core|common/tools/listing.h|refused"
  "mount_core|common/text/codepage.h|refused"
  "mount_core|common/session/session.h|refused"
  "mount_lib|cli/options.h|taken"
  "mount_lib|common/dialogue/modes.h|refused"
  "mount_lib|common/tools/path.h|refused")
