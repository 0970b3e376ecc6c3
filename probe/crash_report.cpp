#include "crash_report.h"

#include "guard_pages.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>

namespace quorvel::probe {

namespace {

int channel = -1;
char prefix[96];
const void *libraryBase = nullptr;
// A stack of its own for the handler, so that a stack overflow of the main thread is reported.
alignas(16) char handlerStack[64 * 1024];

// A line built in place, with only what a signal handler may call.
class Line {
public:
    void add(const char *text) {
        for (; text && *text && length_ < sizeof text_ - 1; ++text)
            text_[length_++] = *text;
    }
    void addNumber(uintptr_t value, unsigned base) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value && count < int(sizeof digits));
        if (base == 16)
            add("0x");
        while (count > 0 && length_ < sizeof text_ - 1)
            text_[length_++] = digits[--count];
    }
    std::string text() const { return std::string(text_, length_); }
    void write(int descriptor) {
        text_[length_++] = '\n';
        for (size_t done = 0; done < length_;) {
            const ssize_t written = ::write(descriptor, text_ + done, length_ - done);
            if (written <= 0)
                return;
            done += size_t(written);
        }
    }

private:
    char text_[1024];
    size_t length_ = 0;
};

// "IRQMsgUnsubscribe+0x1a in /path/libMIRDAX.so", or the offset in the object when no exported
// symbol covers the address.
void addPlace(Line &line, const void *address, const Dl_info &info) {
    if (info.dli_sname && info.dli_saddr) {
        line.add(info.dli_sname);
        line.add("+");
        line.addNumber(uintptr_t(address) - uintptr_t(info.dli_saddr), 16);
    } else {
        line.add("offset ");
        line.addNumber(uintptr_t(address) - uintptr_t(info.dli_fbase), 16);
        line.add(" (no exported symbol)");
    }
    line.add(" in ");
    line.add(info.dli_fname);
}

extern "C" void reportCrash(int signal, siginfo_t *signalInfo, void *context) {
    const void *pc = CrashingInstruction(context);
    // A store into a read-only page behind a capture buffer is the check's to report: noted, it
    // goes through.
    if (signal == SIGSEGV && LetGuardPageStoreThrough(signalInfo->si_addr, pc))
        return;
    // The default back, so that the signal raised below, or a crash in here, ends the process.
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(signal, &byDefault, nullptr);
    Line line;
    line.add(prefix);
    Dl_info info{};
    if (pc && dladdr(pc, &info) && info.dli_fname) {
        line.add("at ");
        addPlace(line, pc, info);
    } else {
        line.add("at an address in no loaded object");
    }
    // The innermost frame in the library, when the crash is elsewhere (a libc call it made).
    if (libraryBase && info.dli_fbase != libraryBase) {
        void *frames[64];
        const int count = backtrace(frames, 64);
        for (int i = 0; i < count; ++i) {
            Dl_info frame{};
            if (dladdr(frames[i], &frame) && frame.dli_fbase == libraryBase) {
                line.add(", called from ");
                addPlace(line, frames[i], frame);
                break;
            }
        }
    }
    const long thread = syscall(SYS_gettid);
    if (thread == getpid()) {
        line.add(", on the probe's main thread");
    } else {
        char name[17] = {};
        prctl(PR_GET_NAME, name);
        line.add(", on thread ");
        line.addNumber(uintptr_t(thread), 10);
        line.add(" (\"");
        line.add(name);
        line.add("\"), not the probe's");
    }
    line.write(channel);
    raise(signal);
}

} // namespace

const void *CrashingInstruction(void *context) {
#if defined(__x86_64__)
    return reinterpret_cast<const void *>(
        static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<const void *>(static_cast<ucontext_t *>(context)->uc_mcontext.pc);
#else
    (void)context;
    return nullptr;
#endif
}

std::string CodePlaceText(const void *instruction) {
    Dl_info info{};
    if (!instruction || !dladdr(instruction, &info) || !info.dli_fname)
        return "an address in no loaded object";
    Line line;
    addPlace(line, instruction, info);
    return line.text();
}

void ReportCrashes(int descriptor, const std::string &key) {
    channel = descriptor;
    const std::string text = key + " crash ";
    std::strncpy(prefix, text.c_str(), sizeof prefix - 1);
    // backtrace loads its unwinder on first use, which a signal handler must not do.
    void *warmUp[2];
    backtrace(warmUp, 2);
    stack_t stack{};
    stack.ss_sp = handlerStack;
    stack.ss_size = sizeof handlerStack;
    sigaltstack(&stack, nullptr);
    struct sigaction action = {};
    action.sa_sigaction = reportCrash;
    // Not SA_RESETHAND: a store let through leaves the handler in place for the next.
    action.sa_flags = static_cast<int>(SA_SIGINFO | SA_NODEFER | SA_ONSTACK);
    sigemptyset(&action.sa_mask);
    for (const int crash : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        sigaction(crash, &action, nullptr);
}

void NameCrashLibrary(const void *function) {
    Dl_info info{};
    if (dladdr(function, &info))
        libraryBase = info.dli_fbase;
}

} // namespace quorvel::probe
