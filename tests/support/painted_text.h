#pragma once

// The texts a widget paints, caught from its painting rather than read from its model: what the
// screen shows, without reading pixels.

#include <QListWidget>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QTextItem>

#include <algorithm>
#include <vector>

namespace quorvel::testing {

struct PaintedText {
    QPointF at; // where the text starts, in the painted widget's coordinates
    QString text;
};

// A paint device that keeps the texts painted on it and draws nothing else.
class TextCapture final : public QPaintDevice {
public:
    explicit TextCapture(QSize size) : size_(size) {}

    QPaintEngine *paintEngine() const override { return &engine_; }
    const std::vector<PaintedText> &texts() const { return engine_.texts; }

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
        case PdmWidth:
            return size_.width();
        case PdmHeight:
            return size_.height();
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDepth:
            return 32;
        case PdmNumColors:
            return 0x7FFFFFFF;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return static_cast<int>(devicePixelRatioFScale());
        default:
            return QPaintDevice::metric(metric);
        }
    }

private:
    class Engine final : public QPaintEngine {
    public:
        Engine() : QPaintEngine(AllFeatures) {}
        bool begin(QPaintDevice *) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState &changed) override {
            if (changed.state() & DirtyTransform)
                transform_ = changed.transform();
        }
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
        void drawPolygon(const QPointF *, int, PolygonDrawMode) override {}
        void drawPath(const QPainterPath &) override {}
        void drawTextItem(const QPointF &p, const QTextItem &item) override {
            texts.push_back({transform_.map(p), item.text()});
        }
        Type type() const override { return User; }

        std::vector<PaintedText> texts;

    private:
        QTransform transform_;
    };

    QSize size_;
    mutable Engine engine_;
};

// Everything `widget` paints now, with its children.
inline std::vector<PaintedText> PaintedTexts(QWidget &widget) {
    TextCapture capture(widget.size());
    widget.render(&capture);
    return capture.texts();
}

// The text painted on line `row` of `list`, its pieces joined from left to right.
inline QString PaintedLine(QListWidget &list, int row) {
    const QRect line = list.visualItemRect(list.item(row));
    std::vector<PaintedText> pieces;
    for (const PaintedText &piece : PaintedTexts(*list.viewport())) {
        if (piece.at.y() > line.top() && piece.at.y() <= line.bottom() + 1)
            pieces.push_back(piece);
    }
    std::sort(pieces.begin(), pieces.end(),
              [](const PaintedText &a, const PaintedText &b) { return a.at.x() < b.at.x(); });
    QString text;
    for (const PaintedText &piece : pieces)
        text += piece.text;
    return text;
}

} // namespace quorvel::testing
