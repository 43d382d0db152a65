#include "shell.hpp"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QIcon>
#include <QMenu>
#include <QScreen>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <thread>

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

// A page that only hands its first navigation to the system browser, then goes away: what a
// dashboard link with a new-window target gets.
class ExternalPage : public QWebEnginePage {
  public:
    explicit ExternalPage(QObject* parent) : QWebEnginePage(parent) {}

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        if (url.scheme() == "http" || url.scheme() == "https") QDesktopServices::openUrl(url);
        deleteLater();
        return false;
    }
};

}  // namespace

DashboardPage::DashboardPage(QWebEngineProfile* profile, QUrl dashboard, QObject* parent)
    : QWebEnginePage(profile, parent), dashboard_(std::move(dashboard)) {}

bool DashboardPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) {
    if (same_origin(url, dashboard_)) return true;
    // Only what the user clicked goes to the browser, and only web addresses.
    if (main_frame && type == NavigationTypeLinkClicked &&
        (url.scheme() == "http" || url.scheme() == "https"))
        QDesktopServices::openUrl(url);
    return false;
}

QWebEnginePage* DashboardPage::createWindow(WebWindowType) {
    return new ExternalPage(this);
}

MainWindow::MainWindow(QWebEngineProfile* profile, const QUrl& dashboard,
                       std::function<bool()> hide_on_close)
    : hide_on_close_(std::move(hide_on_close)) {
    setObjectName("main");
    setWindowTitle("norvik server");
    resize(window_width, window_height);
    setMinimumSize(min_width, min_height);
    auto* view = new QWebEngineView(this);
    view->setPage(new DashboardPage(profile, dashboard, view));
    setCentralWidget(view);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = geometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    view->load(dashboard);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (hide_on_close_()) {
        event->ignore();
        hide();
        return;
    }
    event->accept();
    QCoreApplication::exit(0);
}

Shell::Shell() : prefs_(prefs_path(config_dir())), location_(ConfigLocation::from_environment()) {
    // A named, persistent profile in the shell's own folder keeps the dashboard's language and
    // theme across starts.
    profile_ = new QWebEngineProfile("norvik-server", this);
    QString folder = QString::fromStdString((location_.config_dir / "webview").native());
    profile_->setPersistentStoragePath(folder);
    profile_->setCachePath(folder + "/cache");
    connect(qApp, &QCoreApplication::aboutToQuit, this, &Shell::stop_child);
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
    {
        std::lock_guard lock(target_->mutex);
        target_->shell = this;
    }
    auto settings = SupervisorSettings::from_environment();
    // Joined at the end, once the closed slot has cut its wait short: a server it starts
    // meanwhile is stopped by the slot, so none outlives the shell.
    supervisor_ = std::thread([settings, slot = slot_, target = target_] {
        run_supervisor(settings, *slot, [target]() -> Result<> {
            std::lock_guard lock(target->mutex);
            if (!target->shell) return norvik::server::fail("外壳已退出");
            bool posted = QMetaObject::invokeMethod(
                target->shell,
                [shell = static_cast<Shell*>(target->shell)] { shell->show_main_window(); },
                Qt::QueuedConnection);
            if (!posted) return norvik::server::fail("事件循环不接受任务");
            return {};
        });
    });
}

void Shell::show_main_window() {
    if (!window_) {
        DashboardAddress address = dashboard_address(location_);
        QUrl url(QString::fromStdString(address.url));
        if (!url.isValid()) qFatal("valid dashboard url");
        window_ = new MainWindow(profile_, url,
                                 [this] { return tray_ != nullptr && prefs_.close_to_tray(); });
    }
    window_->show();
    window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->raise();
    window_->activateWindow();
}

void Shell::open_dashboard() {
    DashboardAddress address = dashboard_address(location_);
    if (instance_probe(address.addr).kind == ProbeOutcome::Kind::foreign) {
        report("端口上不是 norvik-server,拒绝打开面板");
        return;
    }
    show_main_window();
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
    connect(add("quit", "退出并关闭 norvik-server"), &QAction::triggered, this,
            [] { QCoreApplication::exit(0); });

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
    auto child = slot_->close();
    if (supervisor_.joinable()) supervisor_.join();
    if (child) child->stop();
}

}  // namespace norvik::app
