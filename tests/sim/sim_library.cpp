/*
 * Loads the simulated driver library into the test process with dlopen, after choosing its cards
 * through environment variables, and resolves its four driver functions into the SimLibrary
 * pointers. Each load variant sets the variables first and then calls open, which refuses while
 * any copy of the library is still mapped. unload closes the library and checks that it really
 * went away before freeing the subscription buffers. CaptureBuffer gives tests and card threads
 * byte-wise atomic access to shared memory, StderrCapture diverts standard error into a file for a
 * span, and RecordingReceiver keeps each posted message with a snapshot of a watched buffer.
 */
#include "sim_library.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <cstdio>
#include <dlfcn.h>
#include <unistd.h>

namespace {

// Resolves a function of the loaded library as the type of its declaration.
template <typename Function>
bool resolve(void *handle, const char *name, Function &function, QString &error) {
    // A missing symbol makes dlsym return null, so the pointer is left null and the error names
    // the export.
    function = reinterpret_cast<Function>(dlsym(handle, name));
    if (!function)
        error = QStringLiteral("%1 is not exported").arg(QLatin1String(name));
    return function != nullptr;
}

void setVariable(const char *name, const QByteArray &value) {
    // An empty value removes the variable rather than setting it empty; for example, loadReplay
    // without a mode leaves QUORVEL_SIM_REPLAY_MODE unset.
    if (value.isEmpty())
        qunsetenv(name);
    else
        qputenv(name, value);
}

// The variables that choose the cards: a configuration, or a recording with its settings.
void chooseCards(const QByteArray &config, const QByteArray &recording = {},
                 const QByteArray &mode = {}, const QByteArray &speed = {}) {
    // All four variables are written on every load, so a replay chosen by an earlier test cannot
    // leak into a configuration load, nor the reverse.
    setVariable("QUORVEL_SIM_CONFIG", config);
    setVariable("QUORVEL_SIM_REPLAY", recording);
    setVariable("QUORVEL_SIM_REPLAY_MODE", mode);
    setVariable("QUORVEL_SIM_REPLAY_SPEED", speed);
}

} // namespace

SimLibrary::~SimLibrary() {
    unload();
}

QString SimLibrary::writeFile(const QString &name, const QByteArray &content) {
    const QString path = dir_.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) < 0) {
        error_ = file.errorString();
        return {};
    }
    return path;
}

bool SimLibrary::load(const std::optional<QByteArray> &config, const QString &tracePath) {
    QString path;
    // Without a configuration the path stays empty, and chooseCards then unsets
    // QUORVEL_SIM_CONFIG.
    if (config) {
        path = writeFile(QStringLiteral("cards.conf"), *config);
        if (path.isEmpty())
            return false;
    }
    chooseCards(QFile::encodeName(path));
    setVariable("QUORVEL_SIM_TRACE", QFile::encodeName(tracePath));
    return open();
}

bool SimLibrary::loadWithConfigPath(const QString &configPath) {
    // The path goes to the library unchanged and no file is written, so a missing file or a
    // directory reaches it as given.
    chooseCards(QFile::encodeName(configPath));
    qunsetenv("QUORVEL_SIM_TRACE");
    return open();
}

bool SimLibrary::loadReplay(const QString &recordingPath, const QByteArray &mode,
                            const QByteArray &speed) {
    chooseCards({}, QFile::encodeName(recordingPath), mode, speed);
    qunsetenv("QUORVEL_SIM_TRACE");
    return open();
}

bool SimLibrary::open() {
    if (!dir_.isValid()) {
        error_ = dir_.errorString();
        return false;
    }
    if (handle_) {
        error_ = QStringLiteral("the library is loaded already");
        return false;
    }
    // Already mapped means an earlier copy never went away, and its state would carry over.
    if (void *stale = dlopen(QUORVEL_SIM_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
        // The RTLD_NOLOAD probe took a reference of its own, which this dlclose drops again.
        dlclose(stale);
        error_ = QStringLiteral("an earlier copy of the library is still loaded");
        return false;
    }
    // RTLD_NOW binds every symbol now, so an unresolved dependency fails here rather than at a
    // later call.
    handle_ = dlopen(QUORVEL_SIM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        error_ = QString::fromLocal8Bit(dlerror());
        return false;
    }
    // The chain stops at the first missing export; the handle stays open, so unload still closes
    // it.
    return resolve(handle_, "GetNumCards", getNumCards, error_) &&
           resolve(handle_, "QueryCardInfo", queryCardInfo, error_) &&
           resolve(handle_, "IRQMsgSubscribeData", subscribe, error_) &&
           resolve(handle_, "IRQMsgUnsubscribe", unsubscribe, error_);
}

bool SimLibrary::unload() {
    if (!handle_)
        return true;
    dlclose(handle_);
    handle_ = nullptr;
    // The pointers are cleared with the handle so that no call can reach an unmapped library.
    getNumCards = nullptr;
    queryCardInfo = nullptr;
    subscribe = nullptr;
    unsubscribe = nullptr;
    if (void *still = dlopen(QUORVEL_SIM_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
        dlclose(still);
        // Its card threads may still run: the buffers stay, never to be freed under them.
        error_ = QStringLiteral("the library stayed loaded after it was closed");
        // release gives up ownership without deleting, so these buffers stay allocated for the
        // rest of the process.
        for (auto &buffer : buffers_)
            static_cast<void>(buffer.release());
        buffers_.clear();
        return false;
    }
    buffers_.clear(); // no card thread is left to write into them
    return true;
}

// Each buffer is owned through unique_ptr, so its address holds while buffers_ grows.
CaptureBuffer &SimLibrary::buffer(size_t size, uint8_t fill) {
    buffers_.push_back(std::make_unique<CaptureBuffer>(size, fill));
    return *buffers_.back();
}

void CaptureBuffer::fill(uint8_t value) {
    for (auto &byte : bytes_)
        std::atomic_ref<uint8_t>(byte).store(value, std::memory_order_relaxed);
}

QByteArray CaptureBuffer::read(size_t from, size_t count) {
    QByteArray copy;
    // Stops at the buffer's end or after count bytes; read(4, 10) on six bytes copies bytes 4 and
    // 5. Testing i - from avoids overflowing from + count with the default SIZE_MAX.
    for (size_t i = from; i < bytes_.size() && i - from < count; ++i) {
        copy.append(
            static_cast<char>(std::atomic_ref<uint8_t>(bytes_[i]).load(std::memory_order_relaxed)));
    }
    return copy;
}

StderrCapture::StderrCapture(const QString &path) : file_(path) {
    std::fflush(stderr);
    // This duplicate is what finish restores; if dup fails, nothing is redirected.
    saved_ = dup(STDERR_FILENO);
    if (saved_ >= 0 && file_.open(QIODevice::WriteOnly | QIODevice::Truncate))
        dup2(file_.handle(), STDERR_FILENO);
}

QByteArray StderrCapture::finish() {
    // Only the first call restores descriptor 2; later calls, the destructor's included, just
    // reread the file.
    if (saved_ >= 0) {
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
        file_.close();
    }
    QFile written(file_.fileName());
    return written.open(QIODevice::ReadOnly) ? written.readAll() : QByteArray();
}

intptr_t RecordingReceiver::receiveMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    // The copy is taken while the message is handled, so it holds the bytes as they were when it
    // arrived.
    messages.append({message, wParam, lParam, watched_ ? watched_->read() : QByteArray()});
    return 0;
}

HWND DestroyedWindow() {
    // The receiver is destroyed on return, so the handle names a window that existed and no longer
    // does.
    RecordingReceiver gone;
    return gone.hwnd();
}

int ThreadCount() {
    // On Linux each thread has one directory under /proc/self/task.
    return static_cast<int>(QDir(QStringLiteral("/proc/self/task"))
                                .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                                .size());
}
