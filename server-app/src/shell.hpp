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
#include <thread>

#include "norvik/app/child.hpp"
#include "norvik/app/prefs.hpp"
#include "norvik/app/server_config.hpp"

class QAction;
class QMenu;
class QWebEngineProfile;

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
};

class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    MainWindow(QWebEngineProfile* profile, const QUrl& dashboard,
               std::function<bool()> hide_on_close);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    std::function<bool()> hide_on_close_;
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

    // Loads the preferences, creates the tray, starts the supervisor thread.
    void start();
    // Shows the window "main", creating it on first use.
    void show_main_window();
    // The user's request to see the dashboard: refused when another program holds the port.
    void open_dashboard();

  private:
    void create_tray();
    void open_config();
    void flip_close_to_tray();
    void stop_child();

    PrefsStore prefs_;
    ConfigLocation location_;
    std::shared_ptr<ChildSlot> slot_ = std::make_shared<ChildSlot>();
    std::shared_ptr<OpenRequestTarget> target_ = std::make_shared<OpenRequestTarget>();
    std::thread supervisor_;
    QWebEngineProfile* profile_ = nullptr;
    QPointer<MainWindow> window_;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* close_to_tray_action_ = nullptr;
};

}  // namespace norvik::app
