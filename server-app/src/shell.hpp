// norvik-server-app's window and tray on Qt: the window "main" that shows the dashboard of the
// server child, the tray icon with its menu, and the shell's start and end. main() makes one
// Shell; the core library (norvik/app) does everything that is not a window.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QWebEnginePage>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "norvik/app/child.hpp"
#include "norvik/app/prefs.hpp"
#include "norvik/app/server_config.hpp"
#include "norvik/app/signals.hpp"

class QAction;
class QMenu;
class QSocketNotifier;
class QWebEngineProfile;
class QWebEngineView;

namespace norvik::app {

// A page that stays on the dashboard's origin: links elsewhere, and pages that ask for a new
// window, open in the system browser instead.
class DashboardPage : public QWebEnginePage {
    Q_OBJECT
  public:
    DashboardPage(QWebEngineProfile* profile, QUrl dashboard, QObject* parent);

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

  private:
    QUrl dashboard_;
    // The page of the last new-window request until it has handed its address on.
    QPointer<QWebEnginePage> new_window_;
};

class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    // Loads the dashboard, or `page` when it is not empty.
    MainWindow(QWebEngineProfile* profile, const QUrl& dashboard, const QString& page);

    // Shows `html`, a page of the shell's own that needs nothing from the network, in place of
    // the dashboard.
    void show_page(const QString& html);

  Q_SIGNALS:
    // The user or the window manager asked to close the window; the window stays until the
    // shell decides.
    void close_requested();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    QWebEngineView* view_ = nullptr;
};

// Where the supervisor thread posts its request to open the window; emptied when the shell
// ends, so that a late request finds nobody instead of a destroyed object.
struct OpenRequestTarget {
    std::mutex mutex;
    QObject* shell = nullptr;
};

class Shell : public QObject {
    Q_OBJECT
  public:
    Shell();
    ~Shell() override;

    // Loads the preferences, creates the tray, catches the termination signals, starts the
    // supervisor thread.
    void start();
    // Shows the window "main", creating it on first use.
    void show_main_window();
    // The user's request to see the dashboard: refused when another program holds the port.
    void open_dashboard();
    // The orderly end, for the tray's "quit", a close without a tray and the termination
    // signals: window and tray leave the screen, the child gets its grace to stop, then the event
    // loop ends with 0. A second request meanwhile kills the child at once.
    void quit();

  private:
    void create_tray();
    void catch_signals();
    void open_config();
    void flip_close_to_tray();
    void close_requested();
    void show_server_stopped(const QString& page);
    void stop_child();

    PrefsStore prefs_;
    ConfigLocation location_;
    std::shared_ptr<ChildSlot> slot_ = std::make_shared<ChildSlot>();
    std::shared_ptr<OpenRequestTarget> target_ = std::make_shared<OpenRequestTarget>();
    std::thread supervisor_;
    // Stops the child and joins the supervisor once quit() has run.
    std::jthread stopper_;
    bool quitting_ = false;
    // The page that says why the server stopped, once it has.
    std::optional<QString> stopped_page_;
    QWebEngineProfile* profile_ = nullptr;
    QPointer<MainWindow> window_;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* close_to_tray_action_ = nullptr;
    std::unique_ptr<SignalPipe> signals_;
    std::unique_ptr<QSocketNotifier> signal_notifier_;  // before the pipe it watches goes
};

}  // namespace norvik::app
