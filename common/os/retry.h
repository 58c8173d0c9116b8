// How the OS layer's own sources make a system call (internal to common/os:
// nothing above includes it). An interrupted call (EINTR) is made again
// here and nowhere else; a handle is the descriptor plus one (os.h), so 0
// is never an open handle.
//   retry_eintr  the call's own result (-1 with errno on failure), made
//                again after EINTR: a call with a time-out recomputes what
//                is left
//   fd_of        the descriptor of a handle (-1 for 0, "nothing open")
//   handle_of    the handle of a descriptor
#pragma once

#include <cerrno>
#include <cstdint>

namespace os_detail {

template <class Call>
auto retry_eintr(Call call) {
  for (;;) {
    auto r = call();
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

inline int fd_of(uint32_t handle) { return static_cast<int>(handle) - 1; }
inline uint32_t handle_of(int fd) { return static_cast<uint32_t>(fd) + 1; }

}  // namespace os_detail
