#pragma once

#include <QObject>
#include <QRect>
#include <QSize>

#include <vector>

class QWidget;

namespace quorvel::app {

// Sides of its parent that a control keeps its distance to.
enum Anchor : int { AnchorLeft = 1, AnchorTop = 2, AnchorRight = 4, AnchorBottom = 8 };

// How a control takes the height of its parent: at the left, at the right, or in what is left
// between those.
enum class Dock { Left, Right, Fill };

// Keeps the children of one parent where their design rectangles, anchors and docking put them
// whenever the parent changes size. Design sizes are pixels at 96 dpi; Qt scales them on other
// screens.
class ControlPlacement final : public QObject {
public:
    ControlPlacement(QWidget &parent, QSize designClientSize);

    void anchor(QWidget &control, QRect design, int anchors);
    void dock(QWidget &control, Dock side, int width);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Anchored {
        QWidget *control;
        QRect design;
        int anchors;
    };
    struct Docked {
        QWidget *control;
        Dock side;
        int width;
    };
    void apply();

    QWidget &parent_;
    QSize design_;
    std::vector<Anchored> anchored_;
    std::vector<Docked> docked_;
};

} // namespace quorvel::app
