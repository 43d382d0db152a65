// norvik-server-app: runs norvik-server as its child, shows the dashboard in a window and stays
// in the notification area. Reads no arguments; the environment is read by the core library.
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QLoggingCategory>

#include <cstdlib>

#include "scene_graph.hpp"
#include "shell.hpp"

int main(int argc, char** argv) {
    // Chromium refuses to run as root with its sandbox on (CI runs the tests as root).
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    // Standard error is the shell's only channel: Qt's informational dumps stay off unless
    // QT_LOGGING_RULES asks for them; warnings still come through.
    QLoggingCategory::setFilterRules("*.info=false");
    // The shader cache would be one more folder outside the shell's own.
    QCoreApplication::setAttribute(Qt::AA_DisableShaderDiskCache);
    QApplication app(argc, argv);
    norvik::app::choose_scene_graph();
    QApplication::setApplicationName("norvik-server-app");
    QApplication::setApplicationDisplayName("norvik server");
    QApplication::setApplicationVersion(NORVIK_APP_VERSION);
    QApplication::setDesktopFileName("net.wexmoor.norvik-server");
    QApplication::setWindowIcon(QIcon(":/icons/app.png"));
    // The tray keeps the shell alive without a window; only an exit request ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    norvik::app::Shell shell;
    shell.start();
    return QApplication::exec();
}
