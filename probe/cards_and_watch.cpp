/*
 * Implements the probe's cards and watch commands, asking the driver library the same questions in
 * the same order as the window. RunCards prints each card's query as text or JSON. RunWatch lists
 * the cards, can start a recording with them, subscribes each target with its own ProbeWindow and
 * GuardedBuffer, and runs the event loop until a signal, a failed output write, a notification
 * count, a time limit or a failed recording ends it. It then unsubscribes in order and finishes
 * the recording. The signal notifier and the notification handlers share the `ending` flag, and
 * once it is set no further notification is reported.
 */
#include "cards_and_watch.h"

#include "probe_support.h"
#include "watch_recording.h"

#include "card_listing.h"
#include "conversions.h"
#include "line_text.h"
#include "quorvel_messages.h"
#include "recording.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace quorvel::probe {

namespace {

using driver::Driver;

// What one query of a card gave, asked exactly as the window asks.
struct CardFacts {
    int32_t card = 0;
    int32_t result = 0;
    uint32_t deviceId = 0;
    // Starts at the buffer's capacity and is passed by pointer to the query, which may change it.
    uint32_t nameSize = driver::kCardNameCapacity;
    char name[driver::kCardNameCapacity] = {};
    uint32_t lastError = 0; // read only after a failed query
};

CardFacts queryCard(int32_t card) {
    CardFacts facts;
    facts.card = card;
    SetLastError(ERROR_SUCCESS); // so that a failure that sets nothing shows as 0
    facts.result =
        Driver().QueryCardInfo(card, &facts.deviceId, nullptr, &facts.nameSize, facts.name);
    // A result of 0 counts as failure, and only then is the last error read, before any other call
    // can change it.
    if (facts.result == 0)
        facts.lastError = GetLastError();
    return facts;
}

// The window's device line; its name bytes are Latin-1 characters.
QString deviceLine(const CardFacts &facts) {
    const std::string line =
        driver::DeviceLine(facts.card, facts.result, facts.deviceId, facts.nameSize, facts.name);
    // The size is passed, so the whole line is converted, zero bytes included, not just the part
    // before the first one.
    return QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size()));
}

std::string cardReport(const CardFacts &facts, bool json) {
    const QString line = deviceLine(facts);
    if (json) {
        // The unsigned fields widen to qint64, which holds every uint32_t value exactly.
        QJsonObject object{{"card", facts.card},
                           {"line", line},
                           {"result", facts.result},
                           {"deviceId", static_cast<qint64>(facts.deviceId)},
                           {"nameSize", static_cast<qint64>(facts.nameSize)}};
        if (facts.result == 0)
            object.insert("error", static_cast<qint64>(facts.lastError));
        return JsonText(object);
    }
    // deviceId prints as upper-case hex padded to at least four digits, e.g. 0x1a2 gives 01A2; a
    // longer value is not cut.
    QString text = QStringLiteral("%1\tresult=%2 deviceId=%3 nameSize=%4")
                       .arg(line)
                       .arg(facts.result)
                       .arg(QString::number(facts.deviceId, 16).toUpper().rightJustified(4, '0'))
                       .arg(facts.nameSize);
    if (facts.result == 0)
        text += QStringLiteral(" error=%1").arg(facts.lastError);
    return text.toStdString();
}

// The cards as the window lists them at start: the count once, then every index in order. The
// count as returned goes to `countGiven`.
std::vector<CardFacts> listCards(int32_t *countGiven = nullptr) {
    std::vector<CardFacts> cards;
    // The count is asked once; a count of 0 or below lists no cards but is still handed back.
    const int32_t count = Driver().GetNumCards();
    if (countGiven)
        *countGiven = count;
    for (int32_t card = 0; card < count; ++card)
        cards.push_back(queryCard(card));
    return cards;
}

// What the recording keeps of a query: a name as the window reads it, never past its buffer.
recording::CardRecord cardRecord(const CardFacts &facts) {
    // A failed query keeps only its last error. A successful one keeps the device and a name of
    // nameSize - 1 bytes, the last byte taken as the terminator. The size is first clamped to the
    // capacity, so a larger reported size keeps capacity - 1 bytes, and a size of 0 keeps an empty
    // name.
    recording::CardRecord card{.result = facts.result};
    if (facts.result == 0) {
        card.lastError = facts.lastError;
    } else {
        card.deviceId = facts.deviceId;
        card.nameSize = std::min(facts.nameSize, driver::kCardNameCapacity);
        if (card.nameSize > 0)
            card.name.assign(facts.name, card.nameSize - 1);
    }
    return card;
}

std::string targetText(const WatchTarget &target) {
    // For example, card 2 with 16 gives "watch 2:16".
    return "watch " + std::to_string(target.card) + ':' + std::to_string(target.ppis);
}

bool loadOrReport() {
    std::string error;
    if (LoadDriver(error))
        return true;
    PrintError(error);
    return false;
}

// Ctrl+C and SIGTERM end the watch through the event loop, so that it unsubscribes.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
}

bool catchEndSignals() {
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    // The handler stays installed, so every further SIGINT or SIGTERM only adds a byte.
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reader that goes away ends the watch like a signal, through a failed write.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

// One per subscribed target. `id` is its index in `watched`, and the window and buffer are the
// objects the make functions returned.
struct Watched {
    uint32_t id = 0; // in the recording
    WatchTarget target;
    ProbeWindow *window = nullptr;
    GuardedBuffer *buffer = nullptr;
    uint64_t notifications = 0;
};

} // namespace

// Accepts "card" or "card:ppis"; with no colon, left(-1) yields the whole text. For example, "3:8"
// gives card 3 with 8, and "3" gives card 3 with the default ppis.
std::optional<WatchTarget> ParseWatchTarget(const QString &text) {
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    WatchTarget target;
    bool ok = false;
    // toInt accepts surrounding whitespace, so the comparison with the trimmed text is what
    // rejects " 3".
    target.card = text.left(colon).toInt(&ok, 10);
    if (!ok || text.left(colon).trimmed() != text.left(colon))
        return std::nullopt;
    if (colon >= 0) {
        const QByteArray count = text.mid(colon + 1).toLatin1();
        try {
            const int32_t ppis =
                subscriptions::TextToInt32({count.constData(), size_t(count.size())});
            // A value outside 0 to kMaxWatchPpis and any exception from the conversion both reject
            // the target.
            if (ppis < 0 || ppis > kMaxWatchPpis)
                return std::nullopt;
            target.ppis = static_cast<uint32_t>(ppis);
        } catch (const std::exception &) {
            return std::nullopt;
        }
    }
    return target;
}

// Exits with trouble when the driver cannot load, and with failure at the first line that cannot
// be printed.
int RunCards(bool json) {
    if (!loadOrReport())
        return kExitTrouble;
    for (const CardFacts &facts : listCards()) {
        if (!PrintLine(cardReport(facts, json)))
            return kExitFailure;
    }
    return kExitSuccess;
}

int RunWatch(const WatchOptions &options) {
    // Checked before the driver loads, so targets the recording cannot hold end the run before
    // anything is subscribed.
    if (options.recordPath && !WatchRecording::CanHold(options.targets))
        return kExitTrouble;
    if (!loadOrReport())
        return kExitTrouble;
    if (!catchEndSignals()) {
        PrintError("cannot catch signals");
        return kExitTrouble;
    }
    bool ending = false;
    // The lambda drains the pipe and sets `ending`, which RunUntil's condition then sees.
    QSocketNotifier signalled(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalled, &QSocketNotifier::activated, [&] {
        char bytes[16];
        while (read(signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        ending = true;
    });

    // The window's start, and the recording's account of the cards.
    int32_t cardCount = 0;
    const std::vector<CardFacts> cards = listCards(&cardCount);
    // The recording must have room for as many card lines as the driver can list.
    static_assert(recording::kMostCardLines == driver::kMostListedCards);
    WatchRecording record;
    if (options.recordPath) {
        std::vector<recording::CardRecord> cardRecords;
        for (const CardFacts &facts : cards)
            cardRecords.push_back(cardRecord(facts));
        if (!record.Begin(*options.recordPath, cardCount, cardRecords))
            return kExitTrouble;
    }

    const Clock::time_point start = Clock::now();
    const auto microseconds = [&] {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    };
    uint64_t total = 0;
    bool outputGone = false;
    std::vector<Watched> watched;
    // Each handler captures the address of its entry, so the vector must never reallocate;
    // reserving room for every target keeps emplace_back from moving entries.
    watched.reserve(options.targets.size());
    int status = kExitSuccess;
    for (const WatchTarget &target : options.targets) {
        Watched &entry = watched.emplace_back();
        entry.id = static_cast<uint32_t>(watched.size() - 1);
        entry.target = target;
        entry.window = &ProbeWindow::make();
        entry.buffer = &GuardedBuffer::make(target.ppis);
        // Ignores other messages and any notification delivered once `ending` is set, such as
        // those that arrive while unsubscribing.
        entry.window->onMessage = [&, e = &entry](uint32_t message, uintptr_t, intptr_t) {
            if (message != AM_GotIRQ || ending)
                return;
            ++e->notifications;
            ++total;
            const int64_t us = microseconds();
            // One reading of the buffer for the line, the bytes and the recording alike.
            const std::vector<uint8_t> bytes = e->buffer->snapshot();
            const std::string line = subscriptions::SubscriptionText(e->target.card, e->target.ppis,
                                                                     bytes, e->window->identity());
            const std::string identity = subscriptions::IdentityText(e->window->identity());
            const double seconds = double(us) / 1e6;
            std::string report;
            if (options.json) {
                report = JsonText(
                    {{"time", seconds},
                     {"card", e->target.card},
                     {"identity", QString::fromStdString(identity)},
                     {"notification", static_cast<qint64>(e->notifications)},
                     {"bytes",
                      QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes.data()),
                                                     static_cast<qsizetype>(bytes.size()))
                                              .toHex()
                                              .toUpper())},
                     {"line", QString::fromStdString(line)}});
            } else {
                char stamp[32];
                std::snprintf(stamp, sizeof stamp, "%.6f", seconds);
                report = std::string(stamp) + '\t' + std::to_string(e->target.card) + '\t' +
                         identity + '\t' + line;
            }
            record.Notification(us, e->id, bytes);
            // With SIGPIPE ignored, a reader that went away shows up here as a failed print, which
            // ends the watch and later makes the exit a failure.
            if (!PrintLine(report)) {
                outputGone = true;
                ending = true;
            }
            // The count covers all targets together; with a count of 10 and two targets, the watch
            // ends after 10 notifications in all.
            if (options.count && total >= static_cast<uint64_t>(*options.count))
                ending = true;
        };
        // The first call registers the window as a message receiver and gives it its handle.
        const HWND handle = entry.window->hwnd();
        if (!Driver().IRQMsgSubscribeData(target.card, handle, AM_GotIRQ, entry.window->identity(),
                                          target.ppis, entry.buffer->data())) {
            const uint32_t error = GetLastError();
            PrintError(targetText(target) + ": Error " + std::to_string(error) +
                       " from IRQMsgSubscribeData.");
            // The failed entry is removed so that it is not unsubscribed, and later targets are
            // never tried. The recording's End is then told that not every target was subscribed.
            watched.pop_back();
            status = kExitFailure;
            ending = true;
            break;
        }
        record.Subscription({.id = entry.id,
                             .card = target.card,
                             .ppis = target.ppis,
                             .context = entry.window->identity(),
                             .us = microseconds()});
    }

    // Without a time limit the deadline is the latest time point, so only the condition ends the
    // loop.
    const Clock::time_point deadline =
        options.seconds ? start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(*options.seconds))
                        : Clock::time_point::max();
    RunUntil([&] { return ending || record.Failed(); }, deadline);
    // Set here as well, so that messages delivered during unsubscription are not reported.
    ending = true;

    // As the window does when it closes: every subscription, in the order made.
    for (const Watched &entry : watched) {
        // hwnd() returns the handle the subscription was made with.
        if (!Driver().IRQMsgUnsubscribe(entry.target.card, entry.window->hwnd())) {
            const uint32_t error = GetLastError();
            PrintError(targetText(entry.target) + ": Error " + std::to_string(error) +
                       " from IRQMsgUnsubscribe.");
            status = kExitFailure;
        }
    }
    // The handlers capture this function's locals by reference; clearing them keeps any later
    // message from reaching them after RunWatch returns.
    for (const Watched &entry : watched)
        entry.window->onMessage = nullptr;
    // A recording that cannot be finished overrides every other status.
    if (!record.End(watched.size() == options.targets.size()))
        return kExitTrouble;
    // Lost output is a failure even when every unsubscription succeeded.
    if (outputGone && status == kExitSuccess)
        status = kExitFailure;
    return status;
}

} // namespace quorvel::probe
