#pragma once

#include "message_boxes.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>
#include <vector>

// Stands in for the message box while it exists: answers every box with OK and keeps what each
// one would have shown. The real box is back once it is gone.
class BoxRecorder {
public:
    struct Shown {
        std::string text;
        std::string caption;
        int32_t flags;
    };

    BoxRecorder() {
        quorvel::app::SetMessageBoxPresenter(
            [this](const std::string &text, const std::string &caption, int32_t flags) {
                shown.push_back({text, caption, flags});
                return int32_t{quorvel::app::IDOK};
            });
    }
    ~BoxRecorder() { quorvel::app::SetMessageBoxPresenter({}); }
    BoxRecorder(const BoxRecorder &) = delete;
    BoxRecorder &operator=(const BoxRecorder &) = delete;

    // One line per box, in the order shown, as Describe() writes it.
    QStringList lines() const {
        QStringList all;
        for (const Shown &box : shown)
            all.append(Describe(box.text, box.caption, box.flags));
        return all;
    }

    static QString Describe(const std::string &text, const std::string &caption, int32_t flags) {
        return QStringLiteral("[%1] 0x%2 %3")
            .arg(QString::fromLatin1(caption.data(), static_cast<qsizetype>(caption.size())))
            .arg(flags, 2, 16, QLatin1Char('0'))
            .arg(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    }

    std::vector<Shown> shown;
};
