/*
 * Replaces the program's message box presenter with a lambda that records each request in `boxes`,
 * tracks nesting in `openBoxes` and returns IDOK, unless `realBoxes` sends the request to the real
 * box; stop() hands the presenter an empty function.
 */
#include "box_recorder.h"

#include "message_boxes.h"

namespace quorvel::testing {

namespace {

QString fromLatin1(const std::string &text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

void BoxRecorder::record() {
    boxes.clear();
    answers.clear();
    whileOpen = nullptr;
    realBoxes = false;
    openBoxes = 0;
    app::SetMessageBoxPresenter(
        [this](const std::string &text, const std::string &caption, int32_t flags) {
            // Pre-increment gives depth 1 to a box opened while none is open and 2 to one opened
            // from inside `whileOpen`.
            boxes.push_back({text, caption, flags, ++openBoxes});
            // This is a copy, because `whileOpen` may open another box, and the push_back that
            // records it can move the vector's storage.
            const Shown shown = boxes.back();
            int32_t answer = app::IDOK;
            if (realBoxes)
                answer = app::PresentMessageBox(text, caption, flags);
            else if (whileOpen)
                whileOpen(shown);
            // Counted down only after the answer, so `answers` is in closing order: an inner box's
            // answer lands before its outer box's.
            --openBoxes;
            answers.push_back(answer);
            return answer;
        });
}

void BoxRecorder::stop() {
    whileOpen = nullptr;
    app::SetMessageBoxPresenter({});
}

QStringList BoxRecorder::descriptions() const {
    QStringList all;
    for (const Shown &box : boxes)
        all.append(describe(box.text, box.caption, box.flags));
    return all;
}

// The flags are padded to two hex digits, so flags 16 gives "0x10" and flags 0 gives "0x00".
QString BoxRecorder::describe(const std::string &text, const std::string &caption, int32_t flags) {
    return QStringLiteral("[%1] 0x%2 %3")
        .arg(fromLatin1(caption))
        .arg(flags, 2, 16, QLatin1Char('0'))
        .arg(fromLatin1(text));
}

} // namespace quorvel::testing
