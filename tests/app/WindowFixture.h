#pragma once

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QString>
#include <QTest>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/TForm1.h"
#include "support/TempFolder.h"

namespace corvalis::test {

// Display changes reach the window through its event queue, and a worker's
// changes come when the worker gets to them.
constexpr int waitMs = 5000;

inline std::string str(const QString& text) {
    return text.toStdString();
}

// The window as the program makes it, with its program file in a temporary
// folder so that its files go there and its settings file is
// <folder>/corvalis.ini, and the user's configuration (where the password
// key is made) in another. Controls are reached by their names only.
class WindowFixture : public ::testing::Test {
protected:
    void SetUp() override { qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.path())); }

    [[nodiscard]] std::string inFolder(const std::string& relative) const {
        return folder.path() + "/" + relative;
    }

    void open() {
        form = std::make_unique<TForm1>(folder.path() + "/corvalis", clock);
        form->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }

    template <typename W>
    W* control(const char* name) const {
        auto* widget = form->findChild<W*>(QString::fromLatin1(name));
        if (!widget) throw std::logic_error(std::string("the window has no control ") + name);
        return widget;
    }

    // The texts of every message box open on the window; each is closed.
    [[nodiscard]] std::vector<std::string> takeMessageBoxes() const {
        std::vector<std::string> texts;
        for (auto* box : form->findChildren<QMessageBox*>()) {
            texts.push_back(str(box->text()));
            delete box;
        }
        return texts;
    }

    static bool waitFor(const std::function<bool()>& condition, int timeoutMs = waitMs) {
        return QTest::qWaitFor(condition, timeoutMs);
    }

    // Runs script in the page the view shows and gives its result; a page
    // may take a while to answer on a busy machine.
    static QVariant runScript(QWebEngineView* view, const QString& script) {
        QVariant result;
        bool done = false;
        view->page()->runJavaScript(script, [&](const QVariant& value) {
            result = value;
            done = true;
        });
        if (!waitFor([&] { return done; }, 20000)) return QStringLiteral("no answer from the page");
        return result;
    }

    // Fixes the window's clock, before open(), at a moment the test moves on
    // through the reference given back. The moment is the fixture's, so that
    // the window, which goes after the test's own variables, never reads one
    // that is gone.
    std::int64_t& fixClock(std::int64_t at) {
        fixedNow = at;
        clock = [this] { return fixedNow; };
        return fixedNow;
    }

    TempFolder folder;
    TempFolder config;
    // The local wall clock the window gets; a test may fix it before open().
    LocalClock clock = localWallClockNow;
    std::int64_t fixedNow = 0;
    std::unique_ptr<TForm1> form;
};

}  // namespace corvalis::test
