#include "cards_and_watch.h"

#include "probe_support.h"

#include "card_listing.h"
#include "conversions.h"
#include "line_text.h"
#include "quorvel_messages.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace quorvel::probe {

namespace {

using driver::Driver;

// What one query of a card gave, asked exactly as the window asks.
struct CardFacts {
    int32_t card = 0;
    int32_t result = 0;
    uint32_t deviceId = 0;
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
    if (facts.result == 0)
        facts.lastError = GetLastError();
    return facts;
}

// The window's device line; its name bytes are Latin-1 characters.
QString deviceLine(const CardFacts &facts) {
    const std::string line =
        driver::DeviceLine(facts.card, facts.result, facts.deviceId, facts.nameSize, facts.name);
    return QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size()));
}

std::string cardReport(const CardFacts &facts, bool json) {
    const QString line = deviceLine(facts);
    if (json) {
        QJsonObject object{{"card", facts.card},
                           {"line", line},
                           {"result", facts.result},
                           {"deviceId", static_cast<qint64>(facts.deviceId)},
                           {"nameSize", static_cast<qint64>(facts.nameSize)}};
        if (facts.result == 0)
            object.insert("error", static_cast<qint64>(facts.lastError));
        return jsonText(object);
    }
    QString text = QStringLiteral("%1\tresult=%2 deviceId=%3 nameSize=%4")
                       .arg(line)
                       .arg(facts.result)
                       .arg(QString::number(facts.deviceId, 16).toUpper().rightJustified(4, '0'))
                       .arg(facts.nameSize);
    if (facts.result == 0)
        text += QStringLiteral(" error=%1").arg(facts.lastError);
    return text.toStdString();
}

// The cards as the window lists them at start: the count once, then every index in order.
std::vector<CardFacts> listCards() {
    std::vector<CardFacts> cards;
    const int32_t count = Driver().GetNumCards();
    for (int32_t card = 0; card < count; ++card)
        cards.push_back(queryCard(card));
    return cards;
}

bool loadOrReport() {
    std::string error;
    if (loadDriver(error))
        return true;
    printError(error);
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
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reader that goes away ends the watch like a signal, through a failed write.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

struct Watched {
    WatchTarget target;
    ProbeWindow *window = nullptr;
    GuardedBuffer *buffer = nullptr;
    uint64_t notifications = 0;
};

} // namespace

std::optional<WatchTarget> parseWatchTarget(const QString &text) {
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
            if (ppis < 0 || ppis > kMaxWatchPpis)
                return std::nullopt;
            target.ppis = static_cast<uint32_t>(ppis);
        } catch (const std::exception &) {
            return std::nullopt;
        }
    }
    return target;
}

int runCards(bool json) {
    if (!loadOrReport())
        return kExitTrouble;
    for (const CardFacts &facts : listCards()) {
        if (!printLine(cardReport(facts, json)))
            return kExitFailure;
    }
    return kExitSuccess;
}

int runWatch(const WatchOptions &options) {
    if (!loadOrReport())
        return kExitTrouble;
    if (!catchEndSignals()) {
        printError("cannot catch signals");
        return kExitTrouble;
    }
    bool ending = false;
    QSocketNotifier signalled(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalled, &QSocketNotifier::activated, [&] {
        char bytes[16];
        while (read(signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        ending = true;
    });

    const std::vector<CardFacts> cards = listCards();
    static_cast<void>(cards);

    const Clock::time_point start = Clock::now();
    uint64_t total = 0;
    bool outputGone = false;
    std::vector<Watched> watched;
    watched.reserve(options.targets.size());
    int status = kExitSuccess;
    for (const WatchTarget &target : options.targets) {
        Watched &entry = watched.emplace_back();
        entry.target = target;
        entry.window = &ProbeWindow::make();
        entry.buffer = &GuardedBuffer::make(target.ppis);
        entry.window->onMessage = [&, e = &entry](uint32_t message, uintptr_t, intptr_t) {
            if (message != AM_GotIRQ || ending)
                return;
            ++e->notifications;
            ++total;
            const std::string line = subscriptions::SubscriptionText(
                e->target.card, e->target.ppis, e->buffer->bytes(), e->window->identity());
            const double time = secondsSince(start);
            std::string report;
            if (options.json) {
                const std::vector<uint8_t> bytes = e->buffer->snapshot();
                report = jsonText(
                    {{"time", time},
                     {"card", e->target.card},
                     {"identity",
                      QString::fromStdString(subscriptions::IdentityText(e->window->identity()))},
                     {"notification", static_cast<qint64>(e->notifications)},
                     {"bytes",
                      QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes.data()),
                                                     static_cast<qsizetype>(bytes.size()))
                                              .toHex()
                                              .toUpper())},
                     {"line", QString::fromStdString(line)}});
            } else {
                char stamp[32];
                std::snprintf(stamp, sizeof stamp, "%.6f", time);
                report = std::string(stamp) + '\t' + std::to_string(e->target.card) + '\t' +
                         subscriptions::IdentityText(e->window->identity()) + '\t' + line;
            }
            if (!printLine(report)) {
                outputGone = true;
                ending = true;
            }
            if (options.count && total >= static_cast<uint64_t>(*options.count))
                ending = true;
        };
        const HWND handle = entry.window->hwnd();
        if (!Driver().IRQMsgSubscribeData(target.card, handle, AM_GotIRQ, entry.window->identity(),
                                          target.ppis, entry.buffer->data())) {
            const uint32_t error = GetLastError();
            printError("Error " + std::to_string(error) + " from IRQMsgSubscribeData. (card " +
                       std::to_string(target.card) + ", " + std::to_string(target.ppis) + " PPIs)");
            watched.pop_back();
            status = kExitFailure;
            ending = true;
            break;
        }
    }

    const Clock::time_point deadline =
        options.seconds ? start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(*options.seconds))
                        : Clock::time_point::max();
    runUntil([&] { return ending; }, deadline);
    ending = true;

    for (const Watched &entry : watched) {
        if (!Driver().IRQMsgUnsubscribe(entry.target.card, entry.window->hwnd())) {
            const uint32_t error = GetLastError();
            printError("watch " + std::to_string(entry.target.card) + ':' +
                       std::to_string(entry.target.ppis) + ": Error " + std::to_string(error) +
                       " from IRQMsgUnsubscribe.");
            status = kExitFailure;
        }
    }
    for (const Watched &entry : watched)
        entry.window->onMessage = nullptr;
    if (outputGone && status == kExitSuccess)
        status = kExitFailure;
    return status;
}

} // namespace quorvel::probe
