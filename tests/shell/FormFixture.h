#pragma once

#include "core/BackupSettings.h"
#include "core/Clock.h"
#include "core/ProfileFile.h"
#include "shell/Unit1.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvessa::test {

/// One message box as the operator saw it.
struct Box {
    QString text;
    QString caption;
    bool error = false; ///< shown with the error icon (the standard error box)
};

/// While it lives, dismisses every message box that becomes the active modal widget, recording what it showed.
/// It polls from the nested loop the box runs, so a handler that shows a box returns without help.
class BoxCatcher {
public:
    BoxCatcher() {
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start(5);
    }
    const std::vector<Box>& boxes() const { return boxes_; }
    std::vector<QString> texts() const {
        std::vector<QString> result;
        for (const Box& box : boxes_)
            result.push_back(box.text);
        return result;
    }
    void clear() { boxes_.clear(); }
    /// Runs while the next boxes are up, before they are dismissed.
    std::function<void()> whileShown;

private:
    void poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        boxes_.push_back({box->text(), box->windowTitle(), box->icon() == QMessageBox::Critical});
        if (whileShown)
            whileShown();
        box->button(QMessageBox::Ok)->click();
    }
    QTimer timer_;
    std::vector<Box> boxes_;
};

/// A main window over its own directory (settings file and log), with a fixed clock, started in that directory.
class FormTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        QDir::setCurrent(dir.path());
    }
    void TearDown() override {
        form.reset();
        QDir::setCurrent(QDir::rootPath());
    }

    std::filesystem::path directory() const { return dir.path().toStdString(); }
    ProfileFile settingsFile() const { return ProfileFile(directory() / SettingsFileName); }
    void writeSetting(const char* section, const char* key, const std::string& value) {
        settingsFile().writeString(section, key, value);
    }
    std::string storedSetting(const char* section, const char* key) const {
        return settingsFile().readString(section, key, "<missing>");
    }

    /// Creates the window, as the program does at start, ending the one before; with `other` as its clock instead of
    /// the fixed one.
    TForm1& open(const Clock* other = nullptr) {
        form.reset();
        form = std::make_unique<TForm1>(filesIn(directory()), other ? *other : clock);
        return *form;
    }

    static std::vector<QString> items(const QListWidget* list) {
        std::vector<QString> result;
        for (int i = 0; i < list->count(); ++i)
            result.push_back(list->item(i)->text());
        return result;
    }

    QTemporaryDir dir;
    FixedClock clock{QDateTime(QDate(2024, 1, 5), QTime(10, 30))};
    BoxCatcher catcher;
    std::unique_ptr<TForm1> form;
};

/// The buttons' state: Button2 (save login), Button3 (disconnect), Button1 (save backup plan).
struct ButtonStates {
    bool button2, button3, button1;
    bool operator==(const ButtonStates&) const = default;
};
inline ButtonStates buttonStates(const TForm1& form) {
    return {form.Button2->isEnabled(), form.Button3->isEnabled(), form.Button1->isEnabled()};
}
inline constexpr ButtonStates Disconnected{true, false, false};
inline constexpr ButtonStates Connected{false, true, true};

inline void PrintTo(const ButtonStates& s, std::ostream* os) {
    *os << "{Button2 " << s.button2 << ", Button3 " << s.button3 << ", Button1 " << s.button1 << "}";
}

} // namespace corvessa::test

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE
