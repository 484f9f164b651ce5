// Icon frames drawn by an icon engine, so each size is drawn, not scaled from 16 px.
#include "ui/EnvelopeIcon.h"
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>

namespace qp {
namespace {

// Paints vector shapes on each request, so a pixmap of any size gets lines drawn at that size
// rather than scaled.
class EnvelopeEngine final : public QIconEngine {
public:
    explicit EnvelopeEngine(int frame) : m_frame(frame) {}

    void paint(QPainter *p, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        p->translate(rect.topLeft());
        // Drawn on a 16-unit grid; the pen grows with the size.
        const qreal scale = std::min(rect.width(), rect.height()) / 16.0;
        p->scale(scale, scale);
        const QColor ink = mode == QIcon::Disabled ? QColor(120, 120, 120) : QColor(40, 60, 110);
        p->setPen(QPen(ink, scale >= 2 ? 0.75 : 1.0));
        p->setBrush(QColor(250, 245, 225));
        p->drawRect(QRectF(1, 3, 13, 10));
        p->drawLine(QPointF(1, 3), QPointF(8, 9));
        p->drawLine(QPointF(8, 9), QPointF(14, 3));
        if (m_frame > 0) {
            // Indexed by frame; entry 0 is never drawn because frame 0 has no dot. Frames 1 to 3
            // put a radius-3 dot at the bottom right, bottom left and top right.
            static const QPointF dots[] = {{0, 0}, {13, 12}, {1, 12}, {13, 2}};
            p->setBrush(QColor(220, 60, 40));
            p->setPen(Qt::NoPen);
            p->drawEllipse(dots[m_frame], 3, 3);
        }
        // Restoring leaves the caller's painter exactly as it was handed in.
        p->restore();
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap pixmap(size);
        // Starting transparent keeps everything outside the envelope see-through.
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        paint(&p, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {{16, 16}, {32, 32}, {48, 48}}; }
    // A copied QIcon gets its own engine with the same frame.
    QIconEngine *clone() const override { return new EnvelopeEngine(m_frame); }
    QString key() const override { return QStringLiteral("qp-envelope"); }

private:
    int m_frame;
};

} // namespace

// Clamping keeps the dots index in range: 7 becomes 3 and -1 becomes 0.
QIcon EnvelopeIcon(int frame) { return QIcon(new EnvelopeEngine(std::clamp(frame, 0, 3))); }

} // namespace qp
