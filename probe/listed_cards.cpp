/*
 * Loads the driver library and queries its cards in the probe's process, each driver call wrapped
 * in a BlockingCall that names the step. ForEachCard counts the cards once and passes each queried
 * card on. ReportLeftOut reports a count past the listing limit. ReplayReadable scans a replay
 * recording before the library is asked for cards.
 */
#include "listed_cards.h"

#include "driver_library.h"
#include "probe_output.h"
#include "watch_recording.h"

#include "quorvel_messages.h"
#include "recording.h"

#include <memory>
#include <string>

namespace quorvel::probe {

namespace {

CardFacts queryCard(const driver::DriverFunctions &driver, int32_t card) {
    CardFacts facts;
    facts.card = card;
    SetLastError(ERROR_SUCCESS); // so that a failure that sets nothing shows as 0
    const BlockingCall call("QueryCardInfo(card=" + std::to_string(card) + ")");
    // Only the CardQuery base part is overwritten, so card stays as set. QueryCard writes the name
    // into the facts' own buffer.
    static_cast<driver::CardQuery &>(facts) = driver::QueryCard(driver, card, facts.name);
    return facts;
}

} // namespace

int32_t ForEachCard(const driver::DriverFunctions &driver,
                    const std::function<void(const CardFacts &)> &take) {
    int32_t count = 0;
    {
        // Its own scope ends this BlockingCall before any card is queried.
        const BlockingCall call("GetNumCards()");
        count = driver.GetNumCards();
    }
    driver::ForEachListedCard(count, [&](int32_t card) { take(queryCard(driver, card)); });
    return count;
}

bool ReportLeftOut(int32_t count, bool json) {
    if (count <= kMostListedCards)
        return false;
    // Widened to 64 bits before subtracting, so the difference is taken outside the 32-bit range
    // of count.
    const int64_t leftOut = int64_t{count} - kMostListedCards;
    PrintError("GetNumCards gives " + std::to_string(count) + ", more cards than any machine " +
               "holds: the first " + std::to_string(kMostListedCards) + " are listed, " +
               std::to_string(leftOut) + " left out");
    if (json)
        PrintLine(JsonText({{"count", count},
                            {"listed", kMostListedCards},
                            {"left_out", static_cast<qint64>(leftOut)}}));
    return true;
}

bool ReplayReadable() {
    const std::optional<std::string> replay = ReplayedRecording();
    if (!replay)
        return true;
    const Result<std::shared_ptr<recording::RecordingFile>> file =
        recording::RecordingFile::Open(*replay);
    // An open failure and a scan failure both end in the same message.
    const std::string error = file.ok() ? file.value->Scan(*replay).error : file.error;
    if (error.empty())
        return true;
    PrintError("the recording to replay (QUORVEL_SIM_REPLAY) cannot be played: " + error);
    return false;
}

bool LoadOrReport(driver::DriverFunctions &driver) {
    const BlockingCall call("its load");
    const Result<driver::DriverFunctions> loaded =
        driver::LoadDriverLibrary(ChosenDriverLibrary().c_str());
    if (loaded.ok()) {
        // driver is changed only on success and left as passed when loading fails.
        driver = loaded.value;
        return true;
    }
    PrintError(loaded.error);
    return false;
}

} // namespace quorvel::probe
