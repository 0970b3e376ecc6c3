/*
 * Keeps one parent's children placed, re-laying them out after every resize of that parent, which
 * it watches through an event filter. Docked controls take the full height: left and right ones
 * stack inward in the order they were added, and fill ones take the gap between. Anchored controls
 * are then placed axis by axis from their design rectangles. Each anchor or dock call lays
 * everything out at once, so controls are placed before any resize arrives.
 */
#include "control_placement.h"

#include <QEvent>
#include <QWidget>

#include <algorithm>

namespace quorvel::app {

ControlPlacement::ControlPlacement(QWidget &parent, QSize designClientSize)
    : QObject(&parent), parent_(parent), design_(designClientSize) {
    // The filter is what drives apply on resize; being a QObject child of the parent, this object
    // is deleted along with it.
    parent.installEventFilter(this);
}

void ControlPlacement::anchor(QWidget &control, QRect design, int anchors) {
    anchored_.push_back({&control, design, anchors});
    apply();
}

void ControlPlacement::dock(QWidget &control, Dock side, int width) {
    docked_.push_back({&control, side, width});
    apply();
}

bool ControlPlacement::eventFilter(QObject *watched, QEvent *event) {
    if (watched == &parent_ && event->type() == QEvent::Resize)
        apply();
    // Returns false so the parent still handles its own resize event.
    return false;
}

namespace {

// One axis of an anchored control: its start and extent in a parent of extent `now`.
std::pair<int, int> along(int start, int extent, int designParent, int now, bool nearSide,
                          bool farSide) {
    // With a design parent 168 wide and a control at 8, width 152, farGap is 8. At a width of 300,
    // both sides anchored give width 300-8-8 = 284; the far side alone gives x = 300-8-152 = 140;
    // neither side keeps the design values.
    const int farGap = designParent - (start + extent);
    if (nearSide && farSide)
        return {start, std::max(0, now - start - farGap)};
    if (farSide)
        return {now - farGap - extent, extent};
    return {start, extent};
}

} // namespace

void ControlPlacement::apply() {
    const QSize now = parent_.size();
    int left = 0;
    int right = now.width();
    for (const Docked &docked : docked_) {
        if (docked.side == Dock::Left) {
            docked.control->setGeometry(left, 0, docked.width, now.height());
            left += docked.width;
        } else if (docked.side == Dock::Right) {
            right -= docked.width;
            docked.control->setGeometry(right, 0, docked.width, now.height());
        }
    }
    // A second pass, so a fill control gets the room left by every left and right dock, whatever
    // order they were added in. Several fill controls would share the same gap.
    for (const Docked &docked : docked_)
        if (docked.side == Dock::Fill)
            docked.control->setGeometry(left, 0, std::max(0, right - left), now.height());

    for (const Anchored &a : anchored_) {
        const auto [x, width] = along(a.design.x(), a.design.width(), design_.width(), now.width(),
                                      a.anchors & AnchorLeft, a.anchors & AnchorRight);
        const auto [y, height] =
            along(a.design.y(), a.design.height(), design_.height(), now.height(),
                  a.anchors & AnchorTop, a.anchors & AnchorBottom);
        a.control->setGeometry(x, y, width, height);
    }
}

} // namespace quorvel::app
