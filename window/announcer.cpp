#include "announcer.h"

#include <QAccessible>
#include <QAccessibleObject>

namespace {

// One message. It is an object, not only an interface: the toolkit's AT-SPI
// bridge passes on an appearance only for an object.
class Notice : public QObject
{
    Q_OBJECT

public:
    Notice(const QString &message, QWidget *owner)
        : QObject(owner)
        , message(message)
        , owner(owner)
    {
    }
    const QString message;
    QWidget *const owner;
};

// The notice as a notification that never changes what it says.
class NoticeAccessible : public QAccessibleObject
{
public:
    explicit NoticeAccessible(Notice *notice)
        : QAccessibleObject(notice)
    {
    }
    QWindow *window() const override { return notice()->owner->window()->windowHandle(); }
    QAccessibleInterface *parent() const override
    {
        return QAccessible::queryAccessibleInterface(notice()->owner);
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QString text(QAccessible::Text t) const override
    {
        return t == QAccessible::Name ? notice()->message : QString();
    }
    QAccessible::Role role() const override { return QAccessible::Notification; }
    QAccessible::State state() const override { return QAccessible::State(); }

private:
    Notice *notice() const { return static_cast<Notice *>(object()); }
};

// By the object's type: a class of another library may share the name.
QAccessibleInterface *noticeFactory(const QString &, QObject *object)
{
    auto *notice = qobject_cast<Notice *>(object);
    return notice ? new NoticeAccessible(notice) : nullptr;
}

constexpr int noticesKept = 8;

} // namespace

Announcer::Announcer(QWidget *owner)
    : QObject(owner)
    , owner(owner)
{
    static const bool installed = (QAccessible::installFactory(noticeFactory), true);
    Q_UNUSED(installed);
}

void Announcer::announce(const QString &message)
{
    if (!QAccessible::isActive() || message.isEmpty() || !owner)
        return;
    QPointer<QObject> notice = new Notice(message, owner);
    notices.append(notice);
    while (notices.size() > noticesKept)
        delete notices.takeFirst();
    // A notification that appears is what a screen reader speaks.
    QMetaObject::invokeMethod(
        this,
        [notice] {
            if (notice) {
                QAccessibleEvent shown(notice, QAccessible::ObjectShow);
                QAccessible::updateAccessibility(&shown);
            }
        },
        Qt::QueuedConnection);
}

#include "announcer.moc"
