// dirwake_watch's --run command runs under this small process, the leader of the command's session
// and process group: usage `_supervise FD GRACE FILE CMD ARG...`.
//
// It holds the group (a group lives as long as one of its processes does, so its number cannot
// go to another one while the command runs), runs CMD in it, and ends as CMD ends, with CMD's
// status (by the same signal where CMD was killed). FD is its end of a socket pair whose other
// end only dirwake_watch holds: when that end closes, dirwake_watch has ended, however it ended
// (SIGKILL too), and the group gets SIGTERM, then SIGKILL after GRACE seconds, grandchildren
// and all. FILE (or "-" for none) is the run's batch file, removed with its directory when this
// process ends (dirwake_watch removes it too, for when this process was killed). Where CMD
// cannot be run, its errno goes over FD and the status is 127 (not found) or 126.
//
// Plain C++ on the C library: no exceptions, no allocation, nothing that needs libstdc++.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// The status of a usage error, beyond any a shell gives a command (126, 127, 128 + N).
constexpr int kUsage = 125;
// The signals the group gets from dirwake_watch's stop (and a terminal's), which are the
// command's to answer: here they are held, so that this process ends only when the command does.
constexpr int kHeld[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct Options {
    int control = -1;
    double grace = 0;
    const char* batch_file = nullptr;
    char** argv = nullptr;
};

bool parse(int argc, char** argv, Options* options) {
    if (argc < 5) return false;
    char* end = nullptr;
    long fd = strtol(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0' || fd < 0 || fd > 1 << 20) return false;
    double grace = strtod(argv[2], &end);
    if (*argv[2] == '\0' || *end != '\0' || !(grace >= 0)) return false;
    options->control = static_cast<int>(fd);
    options->grace = grace;
    options->batch_file = strcmp(argv[3], "-") == 0 ? nullptr : argv[3];
    options->argv = argv + 4;
    return true;
}

// In the child, between fork and exec: the signal mask as it was, then CMD; its errno goes to
// dirwake_watch where the exec fails.
[[noreturn]] void exec_command(const Options& options, const sigset_t& old_mask) {
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    execvp(options.argv[0], options.argv);
    int error = errno;
    ssize_t sent = send(options.control, &error, sizeof error, MSG_NOSIGNAL);
    (void)sent;  // dirwake_watch gone: nobody to tell
    _exit(error == ENOENT ? 127 : 126);
}

// Ends as the command ended: its exit status, or its signal (without a second core file).
[[noreturn]] void end_as(int status) {
    if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
    int signum = WTERMSIG(status);
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(signum, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signum);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signum);
    _exit(128 + signum);
}

void remove_batch_file(const char* path) {
    if (path == nullptr) return;
    unlink(path);
    const char* slash = strrchr(path, '/');
    if (slash == nullptr || slash == path) return;
    char dir[4096];
    size_t length = static_cast<size_t>(slash - path);
    if (length >= sizeof dir) return;
    memcpy(dir, path, length);
    dir[length] = '\0';
    rmdir(dir);
}

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reaps every child that has ended; whether the command is among them (its status then set).
bool reap(pid_t command, int* status) {
    bool ended = false;
    for (;;) {
        int got = 0;
        pid_t pid = waitpid(-1, &got, WNOHANG);
        if (pid <= 0) return ended;
        if (pid == command) {
            *status = got;
            ended = true;
        }
    }
}

// dirwake_watch has ended: the group gets SIGTERM, and SIGKILL once the grace is over or at
// once when nothing of it is left but this process (every process of the group descends from
// it, and orphans come back to it as the subreaper, so no child left means no one left).
[[noreturn]] void end_group(int signals, double grace) {
    kill(0, SIGTERM);
    double deadline = now() + grace;
    for (;;) {
        int status = 0;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        }
        if (pid < 0 && errno == ECHILD) break;
        double left = deadline - now();
        if (left <= 0) break;
        struct pollfd ready = {signals, POLLIN, 0};
        poll(&ready, 1, static_cast<int>(left * 1000) + 1);
        struct signalfd_siginfo info;
        while (read(signals, &info, sizeof info) > 0) {
        }
    }
    kill(0, SIGKILL);
    _exit(128 + SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        fprintf(stderr, "usage: %s FD GRACE FILE|- CMD [ARG...]\n", argv[0]);
        return kUsage;
    }
    if (fcntl(options.control, F_SETFD, FD_CLOEXEC) != 0) {
        perror("dirwake_watch supervisor: control descriptor");
        return kUsage;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t mask, old_mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    for (int signum : kHeld) sigaddset(&mask, signum);
    sigprocmask(SIG_BLOCK, &mask, &old_mask);
    sigset_t child_only;
    sigemptyset(&child_only);
    sigaddset(&child_only, SIGCHLD);
    int signals = signalfd(-1, &child_only, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals < 0) {
        perror("dirwake_watch supervisor: signalfd");
        return kUsage;
    }
    pid_t command = fork();
    if (command < 0) {
        perror("dirwake_watch supervisor: fork");
        return kUsage;
    }
    if (command == 0) exec_command(options, old_mask);
    struct pollfd watched[2] = {{signals, POLLIN, 0}, {options.control, POLLIN, 0}};
    for (;;) {
        int status = 0;
        if (reap(command, &status)) {
            remove_batch_file(options.batch_file);
            end_as(status);
        }
        if (poll(watched, 2, -1) < 0 && errno != EINTR) break;
        struct signalfd_siginfo info;
        while (read(signals, &info, sizeof info) > 0) {
        }
        if (watched[1].revents != 0) {  // dirwake_watch writes nothing: this is its end
            remove_batch_file(options.batch_file);
            end_group(signals, options.grace);
        }
    }
    perror("dirwake_watch supervisor: poll");
    end_group(signals, options.grace);
}
