// Times the start-up of programs on an X display: from just before a program is started to the
// moment the server reports its first top-level window mapped. Programs take turns, so that a
// disturbance of the machine falls on all of them alike.
//
//   quorvel_startup_timer [--warmup=N] RUNS PROGRAM...
//
// Needs DISPLAY and a display without a window manager, where top-level windows are mapped as
// children of the root window. Writes {"PROGRAM": [milliseconds, ...], ...} to standard output.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = std::chrono::seconds(30);

// The process that owns a window, as Qt and other toolkits record it; nothing if not recorded.
std::optional<pid_t> windowPid(Display *display, Window window, Atom pidAtom) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    std::optional<pid_t> pid;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data && format == 32 && items == 1)
        pid = static_cast<pid_t>(*reinterpret_cast<unsigned long *>(data));
    if (data)
        XFree(data);
    return pid;
}

pid_t start(const std::string &program) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char> path(program.begin(), program.end());
    path.push_back('\0');
    char *arguments[] = {path.data(), nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, path.data(), &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(error));
        std::exit(1);
    }
    return pid;
}

// Milliseconds from the start of `program` to its window's mapping; nothing on failure.
std::optional<double> timeOnce(Display *display, const std::string &program) {
    const Window root = DefaultRootWindow(display);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    XSync(display, True); // nothing left over from the program before

    const Clock::time_point begin = Clock::now();
    const pid_t pid = start(program);
    std::optional<double> elapsed;
    bool exited = false;
    while (!elapsed && !exited && Clock::now() - begin < kTimeout) {
        while (!elapsed && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != MapNotify || event.xmap.event != root || event.xmap.override_redirect)
                continue;
            const Clock::time_point mapped = Clock::now();
            const std::optional<pid_t> owner = windowPid(display, event.xmap.window, pidAtom);
            if (!owner || *owner == pid)
                elapsed = std::chrono::duration<double, std::milli>(mapped - begin).count();
        }
        if (elapsed)
            break;
        pollfd connection{ConnectionNumber(display), POLLIN, 0};
        poll(&connection, 1, 10);
        int status = 0;
        exited = waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!exited) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    if (!elapsed)
        std::fprintf(stderr, "%s showed no window\n", program.c_str());
    return elapsed;
}

} // namespace

int main(int argc, char *argv[]) {
    int first = 1;
    int warmup = 2;
    if (argc > first && std::strncmp(argv[first], "--warmup=", 9) == 0)
        warmup = std::atoi(argv[first++] + 9);
    if (argc - first < 2) {
        std::fprintf(stderr, "usage: %s [--warmup=N] RUNS PROGRAM...\n", argv[0]);
        return 2;
    }
    const int runs = std::atoi(argv[first++]);
    const std::vector<std::string> programs(argv + first, argv + argc);

    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);

    std::map<std::string, std::vector<double>> times;
    for (int run = 0; run < warmup + runs; ++run) {
        // Every other round in reverse order, so that no program always comes first.
        std::vector<std::string> order = programs;
        if (run % 2)
            std::reverse(order.begin(), order.end());
        for (const std::string &program : order) {
            const std::optional<double> elapsed = timeOnce(display, program);
            if (!elapsed)
                return 1;
            if (run >= warmup)
                times[program].push_back(*elapsed);
        }
    }
    XCloseDisplay(display);

    std::printf("{");
    const char *separator = "";
    for (const std::string &program : programs) {
        std::printf("%s\n  \"%s\": [", separator, program.c_str());
        const char *comma = "";
        for (const double ms : times[program]) {
            std::printf("%s%.3f", comma, ms);
            comma = ", ";
        }
        std::printf("]");
        separator = ",";
    }
    std::printf("\n}\n");
    return 0;
}
