#include "programicon.h"

#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QVector>

#include <utility>

namespace {

class ResourceIconEngine : public QIconEngine
{
public:
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }

    // The smallest picture as large as asked, made smaller to fit; where
    // none is, the largest. Never larger than asked.
    QPixmap pixmap(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        const QPixmap &picture = bestFor(size);
        if (picture.width() <= size.width() && picture.height() <= size.height())
            return picture;
        return picture.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        return bestFor(size).size().boundedTo(size);
    }

    QIconEngine *clone() const override { return new ResourceIconEngine(*this); }

private:
    const QPixmap &bestFor(const QSize &size)
    {
        // Read once, each as the PNG it is, so that no image plugin is asked.
        if (pictures.isEmpty()) {
            for (int side : { 16, 24, 32, 48, 64, 128 })
                pictures.append(
                    QPixmap::fromImage(QImage(QStringLiteral(":/icons/%1.png").arg(side), "PNG")));
        }
        for (const QPixmap &picture : std::as_const(pictures)) {
            if (picture.width() >= size.width() && picture.height() >= size.height())
                return picture;
        }
        return pictures.last();
    }

    QVector<QPixmap> pictures;
};

} // namespace

QIcon programIcon() { return QIcon(new ResourceIconEngine); }
