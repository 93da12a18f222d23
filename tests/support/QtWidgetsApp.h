#pragma once
// One QApplication per test process for widget tests, made on first use. Widgets are drawn on the
// offscreen platform unless QT_QPA_PLATFORM says otherwise, so the tests neither need nor disturb
// an X server; real mouse and key events still go through QTest.

#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>

#include <cstdlib>

namespace cvl::test {

inline QApplication* widgetsApp() {
    if (QCoreApplication::instance() == nullptr) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
        static int argc = 1;
        static char name[] = "cvl-widget-tests";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);  // kept for the life of the process
    }
    return qobject_cast<QApplication*>(QCoreApplication::instance());
}

}  // namespace cvl::test
