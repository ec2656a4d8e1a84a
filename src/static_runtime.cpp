// static_runtime.cpp: the one glibc function of the C++ runtime, linked in
// statically for the wheel, that is newer than the wheel's manylinux tag allows.
//
// libstdc++.a, built on glibc 2.36, lets std::random_device (the identifier
// hash's process seed) call arc4random, which glibc only has from 2.36 on. This
// hidden definition is bound at link time in place of glibc's, so the module
// runs on every glibc its tag names. It is compiled into the wheel's build only.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

extern "C" __attribute__((visibility("hidden"))) std::uint32_t arc4random() noexcept {
  std::uint32_t value = 0;
  for (;;) {
    ssize_t got = getrandom(&value, sizeof value, 0);
    if (got == static_cast<ssize_t>(sizeof value)) return value;
    if (got < 0 && errno == EINTR) continue;
    break;  // a kernel without getrandom: read the device instead
  }
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t got = read(fd, &value, sizeof value);
    close(fd);
    if (got == static_cast<ssize_t>(sizeof value)) return value;
  }
  // No source of randomness at all: the seed still differs between runs.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint32_t>(now.tv_nsec) ^ static_cast<std::uint32_t>(getpid()) * 2654435761u;
}
