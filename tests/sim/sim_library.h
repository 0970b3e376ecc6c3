#pragma once

#include "mirdax.h"
#include "quorvel/message_receiver.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// A capture buffer shared with the library's card threads: both sides access it byte-wise
// atomically, so the tests are race free under ThreadSanitizer.
class CaptureBuffer {
public:
    explicit CaptureBuffer(size_t size, uint8_t fill) : bytes_(size) { this->fill(fill); }
    uint8_t *data() { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    void fill(uint8_t value);
    QByteArray read(size_t from = 0, size_t count = SIZE_MAX);

private:
    std::vector<uint8_t> bytes_;
};

// A fresh copy of the simulated library per test: the library reads its configuration and opens
// its trace once per load, so each test loads it with its own environment and unloads it after.
class SimLibrary {
public:
    SimLibrary() = default;
    SimLibrary(const SimLibrary &) = delete;
    SimLibrary &operator=(const SimLibrary &) = delete;
    ~SimLibrary();

    // Loads the library with this configuration text (none: the built-in cards) and, if given,
    // a trace file. The variables stay set until the next load so that the library's first call
    // sees them.
    bool load(const std::optional<QByteArray> &config, const QString &tracePath = {});
    // Points the configuration variable at a path as given, for files that cannot be read.
    bool loadWithConfigPath(const QString &configPath);
    // Loads the library replaying the recording at this path, with these settings of mode and
    // speed (empty: not set).
    bool loadReplay(const QString &recordingPath, const QByteArray &mode = {},
                    const QByteArray &speed = {});
    // Writes a file into the test's directory: its path, or empty (see error()) on failure.
    QString writeFile(const QString &name, const QByteArray &content);
    // Unloads the library; false when it is still mapped afterwards (something keeps it).
    bool unload();
    // A buffer to subscribe with. It lives until the library is unloaded, so that a test that
    // stops early never leaves a card thread writing into freed memory.
    CaptureBuffer &buffer(size_t size, uint8_t fill = 0);
    QString error() const { return error_; }
    QString directory() const { return dir_.path(); }

    decltype(&::GetNumCards) getNumCards = nullptr;
    decltype(&::QueryCardInfo) queryCardInfo = nullptr;
    decltype(&::IRQMsgSubscribeData) subscribe = nullptr;
    decltype(&::IRQMsgUnsubscribe) unsubscribe = nullptr;

private:
    bool open();

    QTemporaryDir dir_;
    void *handle_ = nullptr;
    std::vector<std::unique_ptr<CaptureBuffer>> buffers_;
    QString error_;
};

// Sends standard error to a file for a while, to read what the library reports there.
class StderrCapture {
public:
    explicit StderrCapture(const QString &path);
    ~StderrCapture() { finish(); }
    QByteArray finish();

private:
    QFile file_;
    int saved_ = -1;
};

// A window of the test that records what is posted to it, with a copy of a buffer taken the
// moment each message arrives.
class RecordingReceiver : public quorvel::platform::MessageReceiver {
public:
    struct Message {
        uint32_t message;
        uintptr_t wParam;
        intptr_t lParam;
        QByteArray bytes;
    };

    explicit RecordingReceiver(CaptureBuffer *watched = nullptr) : watched_(watched) {}
    intptr_t receiveMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;

    QList<Message> messages;

private:
    CaptureBuffer *watched_;
};

// A handle that was a window once and is none any more.
HWND DestroyedWindow();

// The threads of this process right now.
int ThreadCount();
