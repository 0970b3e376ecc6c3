#include "watch_command.h"

#include "driver_library.h"
#include "line_printer.h"
#include "listed_cards.h"
#include "probe_output.h"
#include "receivers.h"
#include "watch_recording.h"

#include "conversions.h"
#include "hex_digits.h"
#include "line_text.h"
#include "quorvel/termination_signals.h"
#include "quorvel_messages.h"
#include "recording.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QSocketNotifier>

#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace quorvel::probe {

namespace {

// What the recording keeps of a query: a name as the window reads it, never past its buffer.
recording::CardRecord cardRecord(const CardFacts &facts) {
    recording::CardRecord card{.result = facts.result};
    if (facts.result == 0) {
        card.lastError = facts.lastError;
    } else {
        card.deviceId = facts.deviceId;
        card.nameSize = std::min(facts.nameSize, kCardNameCapacity);
        if (card.nameSize > 0)
            card.name.assign(facts.name, card.nameSize - 1);
    }
    return card;
}

std::string targetText(const WatchTarget &target) {
    return "watch " + std::to_string(target.card) + ':' + std::to_string(target.ppis);
}

// A second signal: the library may be blocking the first one's way out, so end now.
void endAtOnce(int signal) {
    WriteBlockedCall("quorvel-probe: ended by a second signal");
    _exit(128 + signal);
}

// Ctrl+C, SIGTERM and SIGHUP end the watch through the event loop, so that it unsubscribes. A
// signal that was ignored when the probe started stays ignored, as `nohup` and a shell's `&`
// ask.
bool catchEndSignals() {
    std::array<int, 3> ignored = {};
    std::size_t ignoredCount = 0;
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
        struct sigaction action = {};
        if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            ignored[ignoredCount++] = signal;
    }
    if (!platform::CatchTerminationSignals({.onRepeatedRequest = endAtOnce}))
        return false;
    for (std::size_t i = 0; i < ignoredCount; ++i)
        std::signal(ignored[i], SIG_IGN);
    // A reader that goes away ends the watch like --count, through a failed write.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

struct Watched {
    uint32_t id = 0; // in the recording
    WatchTarget target;
    ProbeWindow *window = nullptr;
    GuardedBuffer *buffer = nullptr;
    uint64_t notifications = 0;
    GapStream gaps; // the figures, streamed
};

// One notification's line: time, card, identity and the subscription's line as the window shows
// it, or the same and the bytes as JSON.
std::string notificationReport(const Watched &watched, int64_t us,
                               const std::vector<uint8_t> &bytes, bool json) {
    const WatchTarget &target = watched.target;
    const uint32_t context = watched.window->identity();
    const std::string line =
        subscriptions::SubscriptionText(target.card, target.ppis, bytes, context);
    const std::string identity = subscriptions::IdentityText(context);
    const double seconds = double(us) / 1e6;
    if (json) {
        return JsonText({{"time", seconds},
                         {"card", target.card},
                         {"identity", QString::fromStdString(identity)},
                         {"notification", static_cast<qint64>(watched.notifications)},
                         {"bytes", QString::fromStdString(text::HexBytes(bytes))},
                         {"line", QString::fromStdString(line)}});
    }
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.6f", seconds);
    return std::string(stamp) + '\t' + std::to_string(target.card) + '\t' + identity + '\t' + line;
}

// One run of the watch, from the cards' listing to the last unsubscribe.
class Watch {
public:
    Watch(const driver::DriverFunctions &driver, const WatchOptions &options,
          WatchRecording &record)
        : driver_(driver), options_(options), record_(record), printer_(OutputDescriptor()) {
        // The windows' handlers keep the address of their entries.
        watched_.reserve(options.targets.size());
    }
    int run();

private:
    // The count is read directly too, so that a signal that comes before the loop runs is never
    // lost.
    bool endRequested() const { return ending_ || platform::TerminationRequestCount() > 0; }
    int64_t microseconds() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
    }
    bool listCards();
    int subscribeAll();
    bool makeReceiver(Watched &entry);
    void takeNotification(Watched &entry, uintptr_t wParam, intptr_t lParam);
    int reportFigures() const;
    bool unsubscribeAll();
    void reportUnprinted(uint64_t lines, bool recorded) const;

    // How long the lines still queued at the end are given to reach a reader that takes them.
    static constexpr std::chrono::seconds kPrintingAfterTheEnd{2};

    const driver::DriverFunctions &driver_;
    const WatchOptions &options_;
    bool ending_ = false;
    WatchRecording &record_;
    LinePrinter printer_;
    Clock::time_point start_;
    uint64_t total_ = 0;
    std::vector<Watched> watched_;
};

} // namespace

std::optional<WatchTarget> ParseWatchTarget(const QString &text) {
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    WatchTarget target;
    bool ok = false;
    target.card = text.left(colon).toInt(&ok, 10);
    if (!ok || text.left(colon).trimmed() != text.left(colon))
        return std::nullopt;
    if (colon >= 0) {
        const QByteArray count = text.mid(colon + 1).toLatin1();
        try {
            const int32_t ppis =
                subscriptions::TextToInt32({count.constData(), size_t(count.size())});
            if (ppis < 0 || ppis > kMaxPpiCount)
                return std::nullopt;
            target.ppis = static_cast<uint32_t>(ppis);
        } catch (const std::exception &) {
            return std::nullopt;
        }
    }
    return target;
}

int RunWatch(const WatchOptions &options) {
    if (options.recordPath && !WatchRecording::CanHold(options.targets))
        return kExitTrouble;
    if (!ReplayReadable())
        return kExitTrouble;
    // Caught before the library loads, so that no signal of the first moments is lost.
    if (!catchEndSignals()) {
        PrintError("cannot catch signals");
        return kExitTrouble;
    }
    // Before the library loads, which may change the working directory.
    WatchRecording record;
    if (options.recordPath && !record.Open(*options.recordPath))
        return kExitTrouble;
    if (options.keepAroundStall)
        record.KeepAroundGaps(
            std::chrono::duration_cast<std::chrono::microseconds>(*options.keepAroundStall).count(),
            *options.thresholds.maxGapUs);
    driver::DriverFunctions driver;
    if (!LoadOrReport(driver)) {
        record.End(false);
        return kExitTrouble;
    }
    return Watch(driver, options, record).run();
}

int Watch::run() {
    const std::unique_ptr<QSocketNotifier> signalled(
        platform::OnTerminationRequest(nullptr, [this] { ending_ = true; }));
    if (!listCards()) {
        record_.End(false);
        return kExitTrouble;
    }
    start_ = Clock::now();
    int status = subscribeAll();
    // A subscription refused, or without its buffer: the watch did not start.
    const bool started = status == kExitSuccess;

    const Clock::time_point deadline =
        options_.seconds ? start_ + *options_.seconds : Clock::time_point::max();
    RunUntil([&] { return endRequested() || record_.Failed() || printer_.ReaderGone(); }, deadline);
    ending_ = true;

    if (!unsubscribeAll())
        status = kExitFailure;
    for (const Watched &entry : watched_)
        entry.window->onMessage = nullptr;
    const bool recorded = record_.End(started);
    reportUnprinted(printer_.Finish(Clock::now() + kPrintingAfterTheEnd), recorded);
    if (started && options_.summary && reportFigures() == kExitFailure && status == kExitSuccess)
        status = kExitFailure;
    return recorded ? status : kExitTrouble;
}

// Each subscription's figures, then every threshold they broke; kExitFailure when one was.
int Watch::reportFigures() const {
    bool broken = false;
    for (const Watched &entry : watched_) {
        const TimingFigures figures = entry.gaps.figures();
        const std::string identity = subscriptions::IdentityText(entry.window->identity());
        const std::string name = SubscriptionName(entry.id, entry.target.card, identity);
        if (options_.json) {
            QJsonObject summary{{"subscription", static_cast<qint64>(entry.id)},
                                {"card", entry.target.card},
                                {"identity", QString::fromStdString(identity)}};
            for (const FigureField &field : FiguresFields(figures))
                summary.insert(QString::fromStdString(field.key), field.value);
            if (const std::string unknown = MissedNotKnownBecause(figures); !unknown.empty())
                summary.insert("missed_not_known", QString::fromStdString(unknown));
            PrintLine(JsonText({{"summary", summary}}));
        } else {
            PrintLine("summary " + name + ": " + FiguresText(figures));
        }
        for (const std::string &breach : Breaches(name, figures, entry.gaps, options_.thresholds)) {
            broken = true;
            PrintLine(options_.json ? JsonText({{"failed", QString::fromStdString(breach)}})
                                    : breach);
        }
    }
    return broken ? kExitFailure : kExitSuccess;
}

// The window's start, and the recording's account of the cards; false when the recording
// cannot begin.
bool Watch::listCards() {
    std::vector<CardFacts> cards;
    const int32_t cardCount =
        ForEachCard(driver_, [&](const CardFacts &facts) { cards.push_back(facts); });
    ReportLeftOut(cardCount, false);
    if (!options_.recordPath)
        return true;
    std::vector<recording::CardRecord> cardRecords;
    for (const CardFacts &facts : cards)
        cardRecords.push_back(cardRecord(facts));
    return record_.Begin(cardCount, cardRecords);
}

// Subscribes to the targets in the order given until one fails or the watch is asked to end;
// returns the status so far.
int Watch::subscribeAll() {
    for (const WatchTarget &target : options_.targets) {
        if (endRequested())
            break;
        Watched &entry = watched_.emplace_back();
        entry.id = static_cast<uint32_t>(watched_.size() - 1);
        entry.target = target;
        if (!makeReceiver(entry)) {
            watched_.pop_back();
            return kExitFailure;
        }
        const HWND handle = entry.window->hwnd();
        const BlockingCall call("IRQMsgSubscribeData(card=" + std::to_string(target.card) +
                                ", ppiCount=" + std::to_string(target.ppis) + ")");
        if (!driver_.IRQMsgSubscribeData(target.card, handle, AM_GotIRQ, entry.window->identity(),
                                         target.ppis, entry.buffer->data())) {
            const uint32_t error = GetLastError();
            PrintError(targetText(target) + ": Error " + std::to_string(error) +
                       " from IRQMsgSubscribeData.");
            watched_.pop_back();
            ending_ = true;
            return kExitFailure;
        }
        record_.Subscription({.id = entry.id,
                              .card = target.card,
                              .ppis = target.ppis,
                              .context = entry.window->identity(),
                              .us = microseconds()});
    }
    return kExitSuccess;
}

// The entry's window and capture buffer; false, having said why, when there is no memory for the
// buffer.
bool Watch::makeReceiver(Watched &entry) {
    entry.window = &ProbeWindow::make();
    entry.buffer = GuardedBuffer::keptForCapture(entry.target.ppis);
    if (!entry.buffer) {
        PrintError(targetText(entry.target) + ": no memory for a buffer of " +
                   std::to_string(3 * uint64_t{entry.target.ppis}) + " bytes");
        return false;
    }
    entry.window->onMessage = [this, e = &entry](uint32_t message, uintptr_t wParam,
                                                 intptr_t lParam) {
        if (message == AM_GotIRQ && !endRequested())
            takeNotification(*e, wParam, lParam);
    };
    return true;
}

void Watch::takeNotification(Watched &entry, uintptr_t wParam, intptr_t lParam) {
    ++entry.notifications;
    ++total_;
    const int64_t us = microseconds();
    entry.gaps.add(us, int64_t{lParam});
    // One reading of the buffer for the line, the bytes and the recording alike.
    const std::vector<uint8_t> bytes = entry.buffer->snapshot();
    record_.Notification(us, entry.id, {.wParam = wParam, .lParam = lParam}, bytes);
    printer_.Print(notificationReport(entry, us, bytes, options_.json));
    if (options_.count && total_ >= static_cast<uint64_t>(*options_.count))
        ending_ = true;
}

// A reader of the output that did not keep up missed lines, which a recording has all the same;
// one that went away wanted no more.
void Watch::reportUnprinted(uint64_t lines, bool recorded) const {
    if (lines == 0 || printer_.ReaderGone())
        return;
    PrintError(std::to_string(lines) + " of " + std::to_string(total_) + " notification line" +
               (total_ == 1 ? "" : "s") +
               " not printed: standard output did not take them in time" +
               (options_.recordPath && recorded && !options_.keepAroundStall
                    ? "; the recording holds every notification"
                    : ""));
}

// As the window does when it closes: every subscription, in the order made. False when the
// library refused to end one.
bool Watch::unsubscribeAll() {
    bool allEnded = true;
    for (const Watched &entry : watched_) {
        const BlockingCall call("IRQMsgUnsubscribe(card=" + std::to_string(entry.target.card) +
                                ")");
        if (!driver_.IRQMsgUnsubscribe(entry.target.card, entry.window->hwnd())) {
            const uint32_t error = GetLastError();
            PrintError(targetText(entry.target) + ": Error " + std::to_string(error) +
                       " from IRQMsgUnsubscribe.");
            allEnded = false;
        }
    }
    return allEnded;
}

} // namespace quorvel::probe
