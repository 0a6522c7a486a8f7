#include "announcer.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace {

class AnnouncerAccessible : public QAccessibleWidget
{
public:
    explicit AnnouncerAccessible(Announcer *announcer)
        : QAccessibleWidget(announcer, QAccessible::Notification)
    {
    }
    QString text(QAccessible::Text t) const override
    {
        return t == QAccessible::Name ? static_cast<Announcer *>(widget())->message() : QString();
    }
};

QAccessibleInterface *announcerFactory(const QString &className, QObject *object)
{
    if (className != QLatin1String("Announcer"))
        return nullptr;
    return new AnnouncerAccessible(static_cast<Announcer *>(object));
}

} // namespace

Announcer::Announcer(QWidget *parent)
    : QWidget(parent)
{
    static const bool installed = (QAccessible::installFactory(announcerFactory), true);
    Q_UNUSED(installed);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(0, 0);
    // Asked for while the widget was still a plain QWidget, the toolkit gave
    // it a plain interface: the notification replaces it.
    if (QAccessible::isActive()) {
        QAccessibleInterface *given = QAccessible::queryAccessibleInterface(this);
        if (given && given->role() != QAccessible::Notification)
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(given));
    }
}

void Announcer::announce(const QString &message)
{
    current = message;
    if (!QAccessible::isActive())
        return;
    // A notification that appears is what a screen reader speaks.
    QAccessibleEvent shown(this, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
}
