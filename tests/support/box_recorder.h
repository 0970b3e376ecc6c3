#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::testing {

// Stands in for the program's message box while it records: keeps what each box would have shown
// and answers it with OK, at once or after `whileOpen` has run, or through the real box when
// `realBoxes` is set. The real box is back once it stops or is gone.
class BoxRecorder {
public:
    struct Shown {
        std::string text;
        std::string caption;
        int32_t flags = 0;
        int depth = 0; // 1 for a box opened while no other was open, 2 over one, ...
    };

    BoxRecorder() { record(); }
    ~BoxRecorder() { stop(); }
    BoxRecorder(const BoxRecorder &) = delete;
    BoxRecorder &operator=(const BoxRecorder &) = delete;

    // Forgets what was recorded and set, and records from now on.
    void record();
    // Puts the real box back.
    void stop();

    // Every box asked for, in the order asked.
    std::vector<Shown> boxes;
    // Runs while a recorded box is open, before it answers OK; it may run the event loop.
    std::function<void(const Shown &)> whileOpen;
    // Shows the real boxes (still recording them) instead of answering at once.
    bool realBoxes = false;
    // What each box returned, in the order closed.
    std::vector<int32_t> answers;
    int openBoxes = 0;

    // One line per box, in the order shown, as describe() writes it.
    QStringList descriptions() const;
    static QString describe(const std::string &text, const std::string &caption, int32_t flags);
};

using ShownBox = BoxRecorder::Shown;

} // namespace quorvel::testing
