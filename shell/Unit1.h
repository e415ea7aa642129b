#pragma once

#include "core/AppPaths.h"
#include "core/BackupLog.h"
#include "core/BackupSettings.h"
#include "core/DateTimeText.h"
#include "core/ProfileFile.h"
#include "engine/BackupRun.h"
#include "engine/ServerSession.h"
#include "shell/TrayKind.h"

#include <QSystemTrayIcon>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QAction;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTimeEdit;
class QToolButton;

namespace corvessa {

class Clock;
class ClickLabel;
class DirectoryOutline;
class DriveComboBox;
class LogView;
class MinuteTimer;
class TrayStatus;

/// The caption of the main window and the tip of the tray icon.
inline constexpr const char* MainWindowCaption = "MS SQL Server Corvessa";

/// The main window: the login, the backup plan and the backup log, and the tray icon with its menu. It owns the
/// server session, the minute timer and the settings for the whole run. Controls keep their designer names, as
/// member names and as object names; handlers are named after control and event.
class TForm1 final : public QWidget {
    Q_OBJECT
public:
    /// Builds the window and runs FormCreate. `files` names the settings file and the backup log (the program passes
    /// applicationFiles()); `clock` is the source of "now". An error escaping FormCreate is shown in the standard
    /// error box and skips the rest of it; the window exists all the same.
    TForm1(AppFiles files, const Clock& clock, QWidget* parent = nullptr);
    /// Runs FormDestroy.
    ~TForm1() override;

    // Header band
    QLabel* Label4;
    ClickLabel* Image1;
    QLabel* Label16;
    ClickLabel* Label17;
    QLabel* Label24;
    QLabel* Label18;
    QToolButton* MenuButton; ///< opens PopupMenu1 from the window; shown only where there is no notification area

    QTabWidget* PageControl1;
    QWidget* TabSheet1;
    QWidget* TabSheet2;

    // Login
    QGroupBox* GroupBox2;
    QLabel* Label5;
    QLineEdit* Edit2;
    QRadioButton* RadioButton1;
    QRadioButton* RadioButton2;
    QLabel* Label7;
    QLineEdit* Edit3;
    QLabel* Label8;
    QLineEdit* Edit4;
    QPushButton* Button2;
    QPushButton* Button3;
    QFrame* Panel1;
    QLabel* Label6;

    // Backup plan
    QGroupBox* GroupBox1;
    QLabel* Label2;
    QListWidget* ListBox1;
    QLabel* Label9;
    QLabel* Label11;
    QLabel* Label10;
    QListWidget* ListBox2;
    QLabel* Label3;
    DriveComboBox* DriveComboBox1;
    DirectoryOutline* DirectoryOutline1;
    QLabel* Label1;
    QLineEdit* Edit1;
    QLabel* Label12;
    QTimeEdit* PerDateTime;
    QLabel* Label13;
    QLineEdit* Edit5;
    QLabel* Label14;
    QPushButton* Button1;

    // Backup log
    QLabel* Label15;
    LogView* Memo1;
    QPushButton* Button4;

    MinuteTimer* Timer1;
    QMenu* PopupMenu1;
    QAction* N1;
    QAction* N2;
    QAction* N3;
    QAction* N4; ///< "立即备份&": backs up the plan now, above N3
    QSystemTrayIcon* TrayIcon = nullptr;
    /// How the desktop shows TrayIcon, decided when it is made.
    TrayKind trayKind = TrayKind::XEmbed;
    TrayStatus* TrayStatus1 = nullptr;

    /// The connection and the query on it, in one object: every statement of the window passes through it. The
    /// scheduled run opens a connection of its own.
    ServerSession ADOConnection1;

    BackupSettings& settings() { return settings_; }
    const LocaleFormats& formats() const { return formats_; }
    const BackupLog& log() const { return log_; }

    /// Whether the desktop has a notification area; where it has none, closing and minimising only minimise and
    /// the tray menu is reached from the window. Replaceable for tests.
    std::function<bool()> trayAvailable;

    // Handlers
    void FormCreate();
    void FormDestroy();
    void ConnectAtStartup();
    void FillCatalogue();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void ListBox1Click();
    void ListBox2Click();
    void RadioButton1Click();
    void RadioButton2Click();
    void DriveComboBox1Change();
    void DirectoryOutline1Change();
    void PageControl1Change();
    void Timer1Timer();
    void Image1Click();
    void Label17Click();
    void HandleTrayNotify(QSystemTrayIcon::ActivationReason reason);
    void N1Click();
    void N2Click();
    void N3Click();
    void N4Click();
    void ReadLogLines();
    void ClearLogFile();

    /// Shows the window in its normal state, raises and activates it: tray double click, N1, and a second start of
    /// the program, also while the window is hidden in the tray.
    void showMainWindow();
    /// Checks N2 when the program will start at this user's log-on.
    void updateAutostartCheck();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildHeaderBand();
    void buildLoginPage();
    void buildPlanGroup();
    void buildLogPage();
    void buildTrayMenu();
    void addTrayIcon();
    void updateMenuButton();
    void setButtonsConnected(bool connected);
    void moveSelectedItem(QListWidget* from, QListWidget* to);
    void restoreDirectoryControls();
    void showSavedLogin();
    void checkLastRunAtStart();
    void checkMissedRuns(const QDateTime& now, std::optional<QDate> handledDate);
    std::optional<QDate> handledNow(const QDateTime& now) const;
    bool minuteHandled(const QDateTime& now) const;
    void runPlan(BackupKind kind);
    void saveLastRun();
    void updateTrayStatus();
    void updateBackupNow();
    void openConnection();
    void HandleSystemCommand();
    bool Edit5KeyPress(const QKeyEvent& key) const;

    AppFiles files_;
    const Clock& clock_;
    BackupLog log_;
    LocaleFormats formats_;
    BackupSettings settings_;
    std::unique_ptr<ProfileFile> settingsFile_;
    BackupSchedule schedule_;
    bool running_ = false; ///< a backup run is going; another neither starts nor is checked for missed minutes
};

} // namespace corvessa
