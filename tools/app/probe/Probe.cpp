// A test probe that end-to-end tests load into the real application (QT_QPA_GENERIC_PLUGINS=cvlprobe
// with QT_PLUGIN_PATH pointing at the build's plugin folder). It listens on the local socket named
// by CVL_PROBE_SOCKET and answers one line per command line, on the application's main thread:
//
//   windows                 the object names of the visible top-level windows, space-separated
//   shown NAME              "yes" when a visible widget (or an enabled action) has that object name
//   winid NAME              the X window id of the named widget's window, in decimal
//   exposed NAME            "yes" when that window is on screen (mapped and exposed)
//   click NAME              clicks the visible button, or triggers the action, of that name
//   choose NAME TEXT        sets the visible combo box of that name to the item whose text starts so
//   text NAME               the text of the visible label, button, line edit or action
//   save PATH               types PATH into the visible file dialog and accepts it
//   property NAME PROP      a property of the named object, as text
//   selection NAME          the selected row of the named item view: its number and text, or "-"
//   rows NAME               the named item view's number of rows, and the first row's text
//
// Unknown names answer "none". Nothing of this is part of the application.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QGenericPlugin>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace {

QList<QObject*> everything() {
    QList<QObject*> all;
    for (QWidget* w : QApplication::allWidgets()) all << w;
    for (QWidget* w : QApplication::allWidgets()) {
        for (QAction* a : w->actions()) all << a;
        for (QAction* a : w->findChildren<QAction*>(Qt::FindDirectChildrenOnly)) all << a;
    }
    for (QObject* o : qApp->children()) {
        all << o;
        all << o->findChildren<QObject*>();
    }
    return all;
}

QObject* find(const QString& name) {
    QObject* fallback = nullptr;
    for (QObject* o : everything()) {
        if (o->objectName() != name) continue;
        if (auto* w = qobject_cast<QWidget*>(o)) {
            if (w->isVisible()) return w;
        } else if (auto* a = qobject_cast<QAction*>(o)) {
            if (a->isEnabled()) return a;
        }
        if (fallback == nullptr) fallback = o;
    }
    return fallback;
}

QString textOf(QObject* o) {
    if (auto* l = qobject_cast<QLabel*>(o)) return l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(o)) return b->text();
    if (auto* e = qobject_cast<QLineEdit*>(o)) return e->text();
    if (auto* a = qobject_cast<QAction*>(o)) return a->text();
    if (auto* c = qobject_cast<QComboBox*>(o)) return c->currentText();
    if (auto* w = qobject_cast<QWidget*>(o)) return w->windowTitle();
    return {};
}

QString answer(const QString& line) {
    const QString command = line.section(QLatin1Char(' '), 0, 0);
    const QString name = line.section(QLatin1Char(' '), 1, 1);
    const QString rest = line.section(QLatin1Char(' '), 2);
    if (command == QLatin1String("windows")) {
        QStringList names;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible()) names << (w->objectName().isEmpty() ? QStringLiteral("-") : w->objectName());
        }
        return names.join(QLatin1Char(' '));
    }
    if (command == QLatin1String("save")) {
        const QString path = line.section(QLatin1Char(' '), 1);
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            if (dialog == nullptr || !dialog->isVisible()) continue;
            // Typed as a user types it: selectFile() leaves a focused name field as it is.
            if (auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
                field->setText(path);
            } else {
                dialog->selectFile(path);
            }
            QTimer::singleShot(0, dialog, &QDialog::accept);
            return QStringLiteral("ok");
        }
        return QStringLiteral("none");
    }
    QObject* o = find(name);
    if (o == nullptr) return QStringLiteral("none");
    if (command == QLatin1String("shown")) {
        if (auto* w = qobject_cast<QWidget*>(o)) return w->isVisible() ? QStringLiteral("yes") : QStringLiteral("no");
        if (auto* a = qobject_cast<QAction*>(o)) return a->isEnabled() ? QStringLiteral("yes") : QStringLiteral("no");
        return QStringLiteral("yes");
    }
    if (command == QLatin1String("winid")) {
        auto* w = qobject_cast<QWidget*>(o);
        return w != nullptr ? QString::number(w->window()->winId()) : QStringLiteral("none");
    }
    if (command == QLatin1String("exposed")) {
        auto* w = qobject_cast<QWidget*>(o);
        const bool exposed = w != nullptr && w->windowHandle() != nullptr && w->windowHandle()->isExposed();
        return exposed ? QStringLiteral("yes") : QStringLiteral("no");
    }
    if (command == QLatin1String("click")) {
        if (auto* b = qobject_cast<QAbstractButton*>(o)) {
            if (!b->isEnabled()) return QStringLiteral("disabled");
            QTimer::singleShot(0, b, &QAbstractButton::click);
            return QStringLiteral("ok");
        }
        if (auto* a = qobject_cast<QAction*>(o)) {
            if (!a->isEnabled()) return QStringLiteral("disabled");
            QTimer::singleShot(0, a, &QAction::trigger);
            return QStringLiteral("ok");
        }
        return QStringLiteral("not clickable");
    }
    if (command == QLatin1String("choose")) {
        auto* c = qobject_cast<QComboBox*>(o);
        if (c == nullptr) return QStringLiteral("not a combo box");
        for (int i = 0; i < c->count(); ++i) {
            if (c->itemText(i).startsWith(rest)) {
                // As a user's choice: the views listen to activated, not to programmatic changes.
                c->setCurrentIndex(i);
                emit c->activated(i);
                emit c->textActivated(c->itemText(i));
                return QStringLiteral("ok");
            }
        }
        return QStringLiteral("no such item");
    }
    if (command == QLatin1String("text")) return textOf(o);
    if (command == QLatin1String("selection")) {
        auto* view = qobject_cast<QAbstractItemView*>(o);
        if (view == nullptr) return QStringLiteral("not a view");
        const QModelIndexList rows = view->selectionModel()->selectedRows();
        if (rows.isEmpty()) return QStringLiteral("-");
        return QString::number(rows.first().row()) + QLatin1Char(' ') + rows.first().data().toString();
    }
    if (command == QLatin1String("rows")) {
        auto* view = qobject_cast<QAbstractItemView*>(o);
        if (view == nullptr || view->model() == nullptr) return QStringLiteral("not a view");
        const int count = view->model()->rowCount(view->rootIndex());
        if (count == 0) return QStringLiteral("0");
        return QString::number(count) + QLatin1Char(' ') + view->model()->index(0, 0, view->rootIndex()).data().toString();
    }
    if (command == QLatin1String("property")) return o->property(rest.toLatin1().constData()).toString();
    return QStringLiteral("unknown command");
}

class Probe : public QObject {
public:
    Probe() {
        const QString path = qEnvironmentVariable("CVL_PROBE_SOCKET");
        if (path.isEmpty()) return;
        QLocalServer::removeServer(path);
        server_.listen(path);
        connect(&server_, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* s = server_.nextPendingConnection()) {
                connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
                connect(s, &QLocalSocket::readyRead, s, [s] {
                    while (s->canReadLine()) {
                        const QString line = QString::fromUtf8(s->readLine()).trimmed();
                        QString reply = answer(line);
                        reply.replace(QLatin1Char('\n'), QLatin1Char(' '));
                        s->write(reply.toUtf8() + '\n');
                    }
                });
            }
        });
    }

private:
    QLocalServer server_;
};

}  // namespace

class ProbePlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "probe.json")

public:
    QObject* create(const QString& key, const QString&) override {
        if (key.compare(QLatin1String("cvlprobe"), Qt::CaseInsensitive) != 0) return nullptr;
        // Made once the application's event loop can serve it.
        auto* probe = new Probe;
        return probe;
    }
};

#include "Probe.moc"
