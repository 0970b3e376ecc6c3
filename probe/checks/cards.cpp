/*
 * Judges the card count and each listed card's QueryCardInfo, turning what the lab recorded into
 * failures, warnings and figures. For each card it checks the guards around the name buffer, the
 * name's reported size and where its NULs lie. It then queries the card again from a sentinel
 * device ID, to see whether the ID is written and whether the ID and name size stay within their
 * four bytes. Last, it queries the card just past the list and card -1, which should fail and set
 * a last error.
 */
#include "lab.h"

namespace quorvel::probe::lab {

namespace {

// A query's writes outside its name buffer, as a failure.
void checkNameBuffer(Findings &findings, const std::string &which, const Lab::Query &q) {
    // strayWrite is set only when bytes outside the name buffer changed; StrayWriteText describes
    // them against kNameCapacity.
    if (q.strayWrite)
        findings.fail(which + " wrote outside the name buffer (" +
                      StrayWriteText(*q.strayWrite, kNameCapacity) + ")");
}

void checkCards(Lab &lab) {
    Findings findings;
    findings.figures.insert("cards", lab.cardCount);
    if (lab.countIsAbsurd())
        findings.fail("GetNumCards gives " + std::to_string(lab.cardCount) +
                      ", an absurd count: no machine holds more than " +
                      std::to_string(kMostListedCards) +
                      " cards, and the first that many are all that is queried or listed");
    QJsonObject failedQueries;
    qint64 failedCount = 0;
    for (int32_t card = 0; card < lab.listedCards; ++card) {
        const Lab::Query &q = lab.queries[static_cast<size_t>(card)];
        const std::string name = cardName(card);
        checkNameBuffer(findings, name + ": QueryCardInfo", q);
        // A result of 0 is a failed query: the card gets no name or ID checks, only its last
        // error, and the loop moves on.
        if (q.result == 0) {
            // The first few by card, so that a report line stays readable.
            if (++failedCount <= kMostCardsNamed)
                failedQueries.insert(cardKey(card), static_cast<qint64>(q.lastError));
            // A last error still at the sentinel, or at success, means the library failed without
            // ever setting one.
            if (q.lastError == kErrorSentinel || q.lastError == ERROR_SUCCESS)
                findings.warn(name + ": QueryCardInfo failed without setting a last error");
            continue;
        }
        // The branches exclude each other: an oversized name is not also searched for NULs.
        if (q.nameSize > kNameCapacity) {
            findings.fail(name + ": name size " + std::to_string(q.nameSize) +
                          " is above the buffer's " + std::to_string(kNameCapacity));
        } else if (q.nulInsideName) {
            // The window shows the name's bytes up to its reported size, NULs and all.
            findings.fail(name + ": a NUL at byte " + std::to_string(*q.nulInsideName) +
                          " of a name of size " + std::to_string(q.nameSize) +
                          ": the window would show the bytes after it as part of the name");
        } else if (q.nameSize > 0 && !q.nulAtEnd) {
            findings.fail(name + ": no NUL at the end of the name (size " +
                          std::to_string(q.nameSize) + ")");
        }
        // The device ID is written if a query that starts from another value gives the same.
        const Lab::Query again = lab.guardedQuery(card, kDeviceIdSentinel);
        // The first query starts the ID at 0, the second at the sentinel. If the first gives 0 and
        // the second gives back the sentinel, the field was left untouched both times.
        if (again.result != 0 && again.deviceId == kDeviceIdSentinel && q.deviceId == 0)
            findings.fail(name + ": QueryCardInfo succeeds without writing the device ID");
        // In the window the name size lies right behind the device ID.
        if (again.strayDeviceId)
            findings.fail(name + ": QueryCardInfo wrote outside the 4 bytes of the device ID (" +
                          StrayWriteText(*again.strayDeviceId, sizeof(uint32_t)) + ")");
        if (again.strayNameSize)
            findings.fail(name + ": QueryCardInfo wrote outside the 4 bytes of the name size (" +
                          StrayWriteText(*again.strayNameSize, sizeof(uint32_t)) + ")");
    }
    if (!failedQueries.isEmpty())
        findings.figures.insert("failed_queries", failedQueries);
    // This count is added only when more queries failed than failedQueries names. For example,
    // with kMostCardsNamed at 5 and 7 failures, there are 5 keys and a count of 7.
    if (failedCount > kMostCardsNamed)
        findings.figures.insert("failed_query_count", failedCount);
    // listedCards is the first index past the queried cards, and -1 lies below them all.
    for (const int32_t outside : {lab.listedCards, -1}) {
        const Lab::Query q = lab.query(outside, 0);
        const std::string which = "QueryCardInfo of card " + std::to_string(outside);
        checkNameBuffer(findings, which, q);
        // With an absurd count, a success past the list is not warned about.
        if (q.result != 0 && !lab.countIsAbsurd())
            findings.warn(which + ", outside the cards, succeeds");
        else if (q.result == 0 && (q.lastError == kErrorSentinel || q.lastError == ERROR_SUCCESS))
            findings.warn(which + " fails without setting a last error");
    }
    findings.finish(std::to_string(lab.listedCards) +
                    " cards; every query stays within its buffer, names end in their one NUL, "
                    "IDs are set");
}

const CheckRegistration
    registered({.order = 10,
                .name = "cards",
                .what = "the card count and every card's query, with guards around the name",
                .run = checkCards,
                .needsCards = false,
                .judgesCount = true});

} // namespace

} // namespace quorvel::probe::lab
