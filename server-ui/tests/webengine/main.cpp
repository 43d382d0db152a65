// norvik-webengine-driver: one window with a Qt WebEngine view, the engine that the desktop shell
// shows the dashboard in, driven by one JSON command per line on standard input:
//
//   {"id":1,"op":"load","url":"http://127.0.0.1:9009/"}   load and wait for the load to end
//   {"id":2,"op":"eval","js":"document.title"}            run a script, answer its value
//   {"id":3,"op":"shot","path":"/tmp/a.png"}              save what the window shows as PNG
//   {"id":4,"op":"show"} / {"op":"hide"}                  show or hide the window
//   {"id":5,"op":"resize","width":1280,"height":900}
//   {"id":6,"op":"quit"}
//
// Each command is answered by one line {"id":N,"ok":true,"value":...} or {"id":N,"ok":false,
// "error":"..."}; the page's console messages come as {"event":"console",...} lines between
// them. The end of standard input quits. The profile is off the record, so every run starts
// with empty web storage.
#include <unistd.h>

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QPixmap>
#include <QPointer>
#include <QSocketNotifier>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "scene_graph.hpp"

namespace {

void emit_line(const QJsonObject& object) {
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void answer(const QJsonValue& id, const QJsonValue& value) {
    emit_line({{"id", id}, {"ok", true}, {"value", value}});
}

void refuse(const QJsonValue& id, const QString& error) {
    emit_line({{"id", id}, {"ok", false}, {"error", error}});
}

class Page : public QWebEnginePage {
  public:
    using QWebEnginePage::QWebEnginePage;

  protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                  int line, const QString& source) override {
        static const char* const names[] = {"info", "warning", "error"};
        emit_line({{"event", "console"},
                   {"level", names[level]},
                   {"message", message},
                   {"source", source},
                   {"line", line}});
    }
};

class Driver {
  public:
    Driver() : profile_(new QWebEngineProfile(qApp)), view_(new QWebEngineView) {
        view_->setPage(new Page(profile_, view_));
        view_->setWindowTitle("norvik webengine driver");
        view_->resize(1280, 900);
        view_->show();
    }
    ~Driver() {
        // The page goes before the profile it uses.
        delete view_.data();
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    void run(const QJsonObject& command) {
        const QJsonValue id = command.value("id");
        const QString op = command.value("op").toString();
        if (op == "load") {
            // One answer per load: a later load or a failed one must not answer twice.
            auto* connection = new QMetaObject::Connection;
            *connection =
                QObject::connect(view_, &QWebEngineView::loadFinished, [id, connection](bool ok) {
                    QObject::disconnect(*connection);
                    delete connection;
                    if (ok)
                        answer(id, true);
                    else
                        refuse(id, "the page did not load");
                });
            view_->load(QUrl(command.value("url").toString()));
        } else if (op == "eval") {
            view_->page()->runJavaScript(command.value("js").toString(), [id](const QVariant& v) {
                answer(id, QJsonValue::fromVariant(v));
            });
        } else if (op == "shot") {
            const QString path = command.value("path").toString();
            if (view_->grab().save(path, "PNG"))
                answer(id, path);
            else
                refuse(id, "cannot save " + path);
        } else if (op == "show" || op == "hide") {
            view_->setVisible(op == "show");
            answer(id, view_->isVisible());
        } else if (op == "resize") {
            view_->resize(command.value("width").toInt(), command.value("height").toInt());
            answer(id, true);
        } else if (op == "quit") {
            answer(id, true);
            QCoreApplication::quit();
        } else {
            refuse(id, "unknown op " + op);
        }
    }

  private:
    QWebEngineProfile* profile_;
    QPointer<QWebEngineView> view_;
};

}  // namespace

int main(int argc, char** argv) {
    // Chromium refuses to run as root with its sandbox on (CI runs the tests as root).
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    QApplication app(argc, argv);
    norvik::app::choose_scene_graph();
    QApplication::setApplicationName("norvik-webengine-driver");
    Driver driver;

    // Standard input is read on the main thread as it becomes readable; commands run in order.
    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[65536];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.empty()) continue;
            QJsonParseError error{};
            const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
            if (error.error != QJsonParseError::NoError || !document.isObject())
                refuse(QJsonValue::Null, "not a JSON object: " + error.errorString());
            else
                driver.run(document.object());
        }
    });
    return QApplication::exec();
}
