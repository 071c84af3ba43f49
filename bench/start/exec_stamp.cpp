// The start benchmark's launcher: WebKitWebDriver starts this in place of
// the program, and it writes the moment it hands over to the program
// (CLOCK_MONOTONIC, nanoseconds) to a file, then execs the program in the
// same process. The benchmark times the start from that moment, so the
// dynamic loader's work is part of it. The process's processor time counts
// this launcher too: it is linked statically, which keeps that well under
// a millisecond.
//
//   start_exec_stamp STAMP-FILE PROGRAM [ARGUMENTS...]

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: start_exec_stamp STAMP-FILE PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    const int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char text[32];
    const int length =
        std::snprintf(text, sizeof text, "%lld\n",
                      static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    const bool written = write(fd, text, static_cast<size_t>(length)) == length;
    close(fd);
    if (!written) {
        std::perror(argv[1]);
        return 1;
    }
    execv(argv[2], argv + 2);
    std::fprintf(stderr, "start_exec_stamp: cannot run %s: %s\n", argv[2], std::strerror(errno));
    return 127;
}
