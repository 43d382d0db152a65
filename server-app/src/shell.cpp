#include "shell.hpp"

#include <signal.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QIcon>
#include <QMenu>
#include <QScreen>
#include <QSocketNotifier>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "norvik/app/failure_page.hpp"
#include "norvik/app/probe.hpp"
#include "norvik/app/report.hpp"
#include "norvik/app/supervisor.hpp"

namespace norvik::app {
namespace {

constexpr int window_width = 1200;
constexpr int window_height = 780;
constexpr int min_width = 960;
constexpr int min_height = 600;

QString qt_text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool same_origin(const QUrl& a, const QUrl& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port(80) == b.port(80);
}

// Earlier releases kept the dashboard's web storage in `webview`; it moves once to where the
// named profile keeps it, so that the language and theme chosen there carry over.
void move_old_web_storage(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    if (!std::filesystem::is_directory(from, ec) || std::filesystem::exists(to, ec)) return;
    std::filesystem::create_directories(to.parent_path(), ec);
    if (!ec) std::filesystem::rename(from, to, ec);
}

bool web_address(const QUrl& url) {
    return url.scheme() == "http" || url.scheme() == "https";
}

// A page that only hands its first navigation to the system browser, then goes away: what a
// dashboard link with a new-window target gets. It must share the dashboard's profile, or the
// engine cannot give it the new window's content.
class ExternalPage : public QWebEnginePage {
  public:
    ExternalPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        if (web_address(url)) QDesktopServices::openUrl(url);
        deleteLater();
        return false;
    }
};

// The slot of the shell's child for the way out through exit(): the X server going away ends
// the program there, from Qt's and Xlib's I/O error handlers, and not through the event loop.
std::shared_ptr<ChildSlot>& slot_at_exit() {
    static std::shared_ptr<ChildSlot> slot;
    return slot;
}

void stop_child_at_exit() {
    if (auto& slot = slot_at_exit())
        if (auto child = slot->close()) child->stop();
}

}  // namespace

DashboardPage::DashboardPage(QWebEngineProfile* profile, QUrl dashboard, QObject* parent)
    : QWebEnginePage(profile, parent), dashboard_(std::move(dashboard)) {}

bool DashboardPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) {
    // Typed: what the shell itself loads, the dashboard or a page of its own.
    if (type == NavigationTypeTyped || same_origin(url, dashboard_)) return true;
    // Only what the user clicked goes to the browser, and only web addresses.
    if (main_frame && type == NavigationTypeLinkClicked && web_address(url))
        QDesktopServices::openUrl(url);
    return false;
}

QWebEnginePage* DashboardPage::createWindow(WebWindowType) {
    // One at a time: a request that never navigates leaves its page behind only until the next.
    delete new_window_.data();
    new_window_ = new ExternalPage(profile(), this);
    return new_window_;
}

MainWindow::MainWindow(QWebEngineProfile* profile, const QUrl& dashboard, const QString& page) {
    setObjectName("main");
    setWindowTitle("norvik server");
    resize(window_width, window_height);
    setMinimumSize(min_width, min_height);
    view_ = new QWebEngineView(this);
    view_->setPage(new DashboardPage(profile, dashboard, view_));
    setCentralWidget(view_);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = geometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    if (page.isEmpty())
        view_->load(dashboard);
    else
        show_page(page);
}

void MainWindow::show_page(const QString& html) {
    view_->setHtml(html);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    Q_EMIT close_requested();
}

Shell::Shell() : prefs_(prefs_path(config_dir())), location_(ConfigLocation::from_environment()) {
    // A named profile keeps the dashboard's language and theme across starts. It makes its
    // folder at once, under the application's data location; for that moment the application
    // bears the name of the per-user folder, so that the folder is made inside it.
    const auto storage = location_.config_dir / "QtWebEngine" / "norvik-server";
    move_old_web_storage(location_.config_dir / "webview", storage);
    QString name = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(qt_text(app_identifier));
    profile_ = new QWebEngineProfile("norvik-server", this);
    QCoreApplication::setApplicationName(name);
    QString folder = QString::fromStdString(storage.native());
    profile_->setPersistentStoragePath(folder);
    profile_->setCachePath(folder + "/cache");
    connect(qApp, &QCoreApplication::aboutToQuit, this, &Shell::stop_child);
    slot_at_exit() = slot_;
    std::atexit(stop_child_at_exit);
}

Shell::~Shell() {
    {
        std::lock_guard lock(target_->mutex);
        target_->shell = nullptr;
    }
    stop_child();
    // Pages go before the profile they use, which is this object's child.
    delete window_.data();
    delete tray_;
    delete menu_;
}

void Shell::start() {
    prefs_.load();
    if (QSystemTrayIcon::isSystemTrayAvailable()) create_tray();
    catch_signals();
    {
        std::lock_guard lock(target_->mutex);
        target_->shell = this;
    }
    auto settings = SupervisorSettings::from_environment();
    // Joined at the end, once the closed slot has cut its wait short: a server it starts
    // meanwhile is stopped by the slot, so none outlives the shell.
    supervisor_ = std::thread([settings, slot = slot_, target = target_] {
        run_supervisor(settings, *slot, [target](const StartOutcome& outcome) -> Result<> {
            std::optional<QString> page;
            if (outcome.stopped) page = qt_text(server_stopped_page(*outcome.stopped));
            std::lock_guard lock(target->mutex);
            if (!target->shell) return norvik::server::fail("外壳已退出");
            bool posted = QMetaObject::invokeMethod(
                target->shell,
                [shell = static_cast<Shell*>(target->shell), page] {
                    if (page)
                        shell->show_server_stopped(*page);
                    else
                        shell->show_main_window();
                },
                Qt::QueuedConnection);
            if (!posted) return norvik::server::fail("事件循环不接受任务");
            return {};
        });
    });
}

void Shell::catch_signals() {
    // Installed after the web engine has started: it resets these signals to their defaults
    // when it starts.
    auto caught = SignalPipe::install({SIGTERM, SIGINT, SIGHUP});
    if (!caught) {
        report("无法接管终止信号: " + caught.error().message());
        return;
    }
    signals_ = std::move(*caught);
    signal_notifier_ = std::make_unique<QSocketNotifier>(signals_->fd(), QSocketNotifier::Read);
    connect(signal_notifier_.get(), &QSocketNotifier::activated, this, [this] {
        for (std::size_t n = signals_->take().size(); n > 0; --n)
            quit();
    });
}

void Shell::show_main_window() {
    if (quitting_) return;
    if (!window_) {
        DashboardAddress address = dashboard_address(location_);
        QUrl url(QString::fromStdString(address.url));
        if (!url.isValid()) qFatal("valid dashboard url");
        window_ = new MainWindow(profile_, url, stopped_page_.value_or(QString()));
        connect(window_, &MainWindow::close_requested, this, &Shell::close_requested);
    }
    window_->show();
    window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->raise();
    window_->activateWindow();
}

void Shell::show_server_stopped(const QString& page) {
    stopped_page_ = page;
    if (window_) window_->show_page(page);
    show_main_window();
}

void Shell::open_dashboard() {
    DashboardAddress address = dashboard_address(location_);
    if (instance_probe(address.addr).kind == ProbeOutcome::Kind::foreign) {
        report("端口上不是 norvik-server,拒绝打开面板");
        return;
    }
    show_main_window();
}

void Shell::close_requested() {
    // Hidden, the window needs the tray to come back: one that is there now, not only one that
    // was there at start.
    if (tray_ && QSystemTrayIcon::isSystemTrayAvailable() && prefs_.close_to_tray())
        window_->hide();
    else
        quit();
}

void Shell::quit() {
    if (quitting_) {
        stopper_.request_stop();
        return;
    }
    quitting_ = true;
    // Off the screen at once: the child may take its whole grace to stop.
    if (window_) window_->hide();
    if (tray_) tray_->hide();
    stopper_ = std::jthread([this](std::stop_token hurry) {
        if (auto child = slot_->close()) child->stop(default_stop_grace, hurry);
        if (supervisor_.joinable()) supervisor_.join();
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
}

void Shell::create_tray() {
    menu_ = new QMenu();
    auto add = [this](const char* id, std::string_view label) {
        QAction* action = menu_->addAction(qt_text(label));
        action->setObjectName(id);
        return action;
    };
    connect(add("show", "打开面板"), &QAction::triggered, this, &Shell::open_dashboard);
    connect(add("open-config", "打开配置文件"), &QAction::triggered, this, &Shell::open_config);
    menu_->addSeparator();
    close_to_tray_action_ = add("close-to-tray", "关闭窗口时最小化到托盘");
    close_to_tray_action_->setCheckable(true);
    close_to_tray_action_->setChecked(prefs_.close_to_tray());
    connect(close_to_tray_action_, &QAction::triggered, this, &Shell::flip_close_to_tray);
    menu_->addSeparator();
    connect(add("quit", "退出并关闭 norvik-server"), &QAction::triggered, this, &Shell::quit);

    tray_ = new QSystemTrayIcon(QIcon(":/icons/tray.png"), this);
    tray_->setObjectName("main");
    tray_->setToolTip("norvik server");
    tray_->setContextMenu(menu_);
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
                if (why == QSystemTrayIcon::Trigger) open_dashboard();
            });
    tray_->show();
}

void Shell::open_config() {
    auto path = ensure_server_config(location_);
    if (!path) {
        report(path.error().message());
        return;
    }
    // The desktop's own opener for the file's type, started without a shell and not waited for.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path->native()))))
        report("打开 " + display(*path) + " 失败: 没有能打开它的程序");
}

void Shell::flip_close_to_tray() {
    bool value = !prefs_.close_to_tray();
    if (auto written = prefs_.set_close_to_tray(value); !written) report(written.error().message());
    close_to_tray_action_->setChecked(value);
}

void Shell::stop_child() {
    // After quit() the stopper does all of it; otherwise the event loop ended some other way.
    if (stopper_.joinable()) {
        stopper_.join();
        return;
    }
    auto child = slot_->close();
    if (supervisor_.joinable()) supervisor_.join();
    if (child) child->stop();
}

}  // namespace norvik::app
