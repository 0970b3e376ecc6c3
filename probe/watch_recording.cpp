/*
 * Writes a watch's recording through a RecordingWriter. Open makes the writer. Begin checks the
 * target, writes the header, the card count and one line per card, then marks the file readable.
 * Subscription and Notification add lines. End commits the file or discards it. While writer_ is
 * null, because Open was never called or failed, every other call returns at once, and the
 * bool-returning ones report success. KeepAroundGaps sends the notifications through a
 * per-subscription buffer first.
 */
#include "watch_recording.h"

#include "probe_output.h"

#include <QFile>

#include <algorithm>
#include <cstdlib>

namespace quorvel::probe {

std::optional<std::string> ReplayedRecording() {
    if (const char *replay = std::getenv("QUORVEL_SIM_REPLAY"); replay && *replay)
        return std::string(replay);
    return std::nullopt;
}

bool WatchRecording::CanHold(const std::vector<WatchTarget> &targets) {
    for (const WatchTarget &target : targets) {
        // The bound matches the PPI range that the reader of a recording accepts for a
        // subscription line (0 to kMostPpis), so a recording made here can always be read back.
        if (target.ppis > kMostPpis) {
            PrintError("cannot record watch " + std::to_string(target.card) + ':' +
                       std::to_string(target.ppis) + ": a recording holds at most " +
                       std::to_string(kMostPpis) + " PPIs a subscription");
            return false;
        }
    }
    return true;
}

bool WatchRecording::Open(const QString &path) {
    // The simulated library's replay, named even when it could not be read.
    std::vector<std::string> replayed;
    if (const std::optional<std::string> replay = ReplayedRecording())
        replayed.push_back(*replay);
    writer_ = std::make_unique<RecordingWriter>();
    if (const Result<> opened = writer_->Open(QFile::encodeName(path).toStdString(), replayed);
        !opened.ok()) {
        // Dropping the writer makes the later calls do nothing, so the watch can still run without
        // recording.
        writer_.reset();
        PrintError(opened.error);
        return false;
    }
    return true;
}

bool WatchRecording::Begin(int32_t cardCount, const std::vector<recording::CardRecord> &cards) {
    if (!writer_)
        return true;
    if (const Result<> notOpen = writer_->CheckNotOpenHere(); !notOpen.ok()) {
        // The partial file is discarded and the writer dropped, so no later line is written over
        // the recording being replayed.
        writer_->Discard();
        writer_.reset();
        PrintError(notOpen.error);
        return false;
    }
    writer_->Write(recording::HeaderLine());
    writer_->Write(recording::CardsLine(cardCount));
    for (size_t index = 0; index < cards.size(); ++index)
        writer_->Write(recording::CardLine(static_cast<int32_t>(index), cards[index]));
    // Failure is checked once, after every header and card line. The file is marked readable only
    // when all of them were written.
    if (writer_->Failed()) {
        PrintError(writer_->Failure());
        return false;
    }
    writer_->MarkReadable();
    return true;
}

void WatchRecording::Subscription(const recording::SubscriptionRecord &subscription) {
    if (writer_)
        writer_->Write(recording::SubscriptionLine(subscription));
}

void WatchRecording::KeepAroundGaps(int64_t windowUs, int64_t gapUs) {
    flight_ = std::make_unique<Flight>();
    flight_->windowUs = windowUs;
    flight_->gapUs = gapUs;
}

void WatchRecording::Notification(int64_t us, uint32_t subscriptionId,
                                  const recording::MessageParameters &parameters,
                                  std::span<const uint8_t> bytes) {
    if (!writer_)
        return;
    std::string line = recording::NotificationLine(us, subscriptionId, parameters, bytes);
    if (!flight_) {
        writer_->Write(line);
        return;
    }
    Flight &flight = *flight_;
    const auto last = flight.lastUs.find(subscriptionId);
    // A subscription's first notification never counts as coming after a gap. Example: window 100,
    // gap 50, last at 1000 and now 1080 gives 80 > 50, so this is after a gap.
    const bool afterGap = last != flight.lastUs.end() && us - last->second > flight.gapUs;
    if (afterGap) {
        // Continuing the example, the held lines of every subscription from 900 on are written.
        writeHeld(last->second - flight.windowUs);
        // keepUntilUs becomes 1180. Taking the maximum means a later, shorter gap never cuts short
        // a window already open.
        flight.keepUntilUs = std::max(flight.keepUntilUs, us + flight.windowUs);
    }
    flight.lastUs[subscriptionId] = us;
    // Inside the keep window a line goes straight to the file and is never held.
    if (us <= flight.keepUntilUs) {
        writer_->Write(line);
        return;
    }
    std::deque<Held> &held = flight.held[subscriptionId];
    held.push_back({us, std::move(line)});
    // Keeps only this subscription's last windowUs. With window 100 and us 1500, held lines before
    // 1400 are dropped.
    while (held.front().us < us - flight.windowUs)
        held.pop_front();
}

void WatchRecording::writeHeld(int64_t fromUs) {
    std::vector<Held> lines;
    for (auto &[id, held] : flight_->held) {
        for (Held &entry : held) {
            if (entry.us >= fromUs)
                lines.push_back(std::move(entry));
        }
        // Lines older than fromUs are forgotten along with the rest, so no line is written twice.
        held.clear();
    }
    // Lines of different subscriptions are merged by time. The stable sort keeps arrival order
    // among equal times.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Held &a, const Held &b) { return a.us < b.us; });
    for (const Held &entry : lines)
        writer_->Write(entry.line);
}

bool WatchRecording::End(bool started) {
    if (!writer_)
        return true;
    // A failed write is reported before anything else, so a recording missing lines is never
    // committed.
    if (writer_->Failed()) {
        PrintError(writer_->Failure());
        return false;
    }
    if (!started) {
        writer_->Discard();
        return true;
    }
    if (const Result<> committed = writer_->Commit(); !committed.ok()) {
        PrintError(committed.error);
        return false;
    }
    return true;
}

} // namespace quorvel::probe
