/*
 * Builds and runs the main window of the backup program: a fixed-size form with a header band, a
 * login page, a backup plan group, a log page and a tray menu, each placed by absolute geometry.
 * FormCreate then loads the settings file, restores the controls, tests the saved login, fills the
 * database catalogue and purges old backups. A minute timer drives scheduled runs through a backup
 * thread, whose signals feed the tray status. Handlers that can raise are connected as queued
 * calls, so their errors reach the application's error box from the event loop. Closing or
 * minimizing only hides the window when a tray exists.
 */
#include "shell/Unit1.h"

#include "core/AppPaths.h"
#include "core/Clock.h"
#include "core/Errors.h"
#include "core/SplitText.h"
#include "engine/MinuteTimer.h"
#include "engine/MissedRuns.h"
#include "engine/RetentionPurge.h"
#include "engine/RunWorker.h"
#include "shell/Application.h"
#include "shell/Artwork.h"
#include "shell/Autostart.h"
#include "shell/ClickLabel.h"
#include "shell/DirectoryControls.h"
#include "shell/LogView.h"
#include "shell/Logo.h"
#include "shell/TrayKind.h"
#include "shell/TrayStatus.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSessionManager>
#include <QTabWidget>
#include <QTimeEdit>
#include <QToolButton>
#include <QUrl>

#include <chrono>
#include <set>
#include <string>

namespace corvessa {
namespace {

// Opened by both Image1Click and Label17Click.
const QUrl MakerSite(QStringLiteral("https://corvessa.example.org/"));

/// Creates a child control with its designer name and place.
template <class Control, class... Args>
Control* place(QWidget* parent, const char* name, int x, int y, int width, int height, Args&&... args) {
    auto* control = new Control(std::forward<Args>(args)..., parent);
    control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(x, y, width, height);
    return control;
}

// toStdString yields UTF-8, the encoding the settings strings are kept in here.
std::string utf8(const QString& text) {
    return text.toStdString();
}

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

void setColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

QFont fontOf(const QString& family, int pixelSize, bool bold) {
    QFont font(family);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

/// The retention days typed into the box, read as a whole decimal number.
std::int32_t retentionDays(const QString& text) {
    bool ok = false;
    // Any text that is not a base-10 integer raises ConvertError; the key filter lets Ctrl
    // shortcuts through, so a paste can still bring letters here.
    const int days = text.toInt(&ok, 10);
    if (!ok)
        throw ConvertError("'" + utf8(text) + "' is not a valid integer value");
    return days;
}

} // namespace

TForm1::TForm1(AppFiles files, const Clock& clock, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      trayAvailable([] { return QSystemTrayIcon::isSystemTrayAvailable(); }), files_(std::move(files)), clock_(clock),
      log_(files_.log), formats_(LocaleFormats::system()) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QString::fromLatin1(MainWindowCaption));
    QFont standard = font();
    standard.setPixelSize(12);
    setFont(standard);
    move(318, 189);
    setFixedSize(786, 636); // the window refuses every resize

    // The controls must all exist before the connects below, and PopupMenu1 before FormCreate,
    // whose addTrayIcon attaches it to the icon.
    buildHeaderBand();
    PageControl1 = place<QTabWidget>(this, "PageControl1", 8, 80, 769, 545);
    TabSheet1 = new QWidget;
    TabSheet1->setObjectName(QStringLiteral("TabSheet1"));
    TabSheet2 = new QWidget;
    TabSheet2->setObjectName(QStringLiteral("TabSheet2"));
    PageControl1->addTab(TabSheet1, QStringLiteral("数据库自动备份设置"));
    PageControl1->addTab(TabSheet2, QStringLiteral("自动备份日志"));
    buildLoginPage();
    buildPlanGroup();
    buildLogPage();
    buildTrayMenu();

    Timer1 = new MinuteTimer(clock_, this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    BackupThread1 = new BackupThread(this);
    BackupThread1->setObjectName(QStringLiteral("BackupThread1"));

    // Handlers that can raise run as queued calls: their errors then reach the application's error box straight
    // from the event loop instead of unwinding through a signal emission.
    connect(Timer1, &MinuteTimer::tick, this, &TForm1::Timer1Timer, Qt::QueuedConnection);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click, Qt::QueuedConnection);
    connect(Button4, &QPushButton::clicked, this, &TForm1::Button4Click, Qt::QueuedConnection);
    connect(PageControl1, &QTabWidget::currentChanged, this, &TForm1::PageControl1Change, Qt::QueuedConnection);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(RadioButton1, &QRadioButton::clicked, this, &TForm1::RadioButton1Click);
    connect(RadioButton2, &QRadioButton::clicked, this, &TForm1::RadioButton2Click);
    connect(ListBox1, &QListWidget::itemClicked, this, &TForm1::ListBox1Click);
    connect(ListBox2, &QListWidget::itemClicked, this, &TForm1::ListBox2Click);
    connect(DriveComboBox1, &QComboBox::activated, this, &TForm1::DriveComboBox1Change);
    connect(DirectoryOutline1, &DirectoryOutline::directoryChanged, this, &TForm1::DirectoryOutline1Change);
    connect(Image1, &ClickLabel::clicked, this, &TForm1::Image1Click);
    connect(Label17, &ClickLabel::clicked, this, &TForm1::Label17Click);
    connect(N1, &QAction::triggered, this, &TForm1::N1Click);
    connect(N2, &QAction::triggered, this, &TForm1::N2Click);
    // Each time the menu opens, the autostart check and the backup-now entry are refreshed from
    // the current state.
    connect(PopupMenu1, &QMenu::aboutToShow, this, &TForm1::updateAutostartCheck);
    connect(PopupMenu1, &QMenu::aboutToShow, this, &TForm1::updateBackupNow);
    connect(N3, &QAction::triggered, this, &TForm1::N3Click);
    connect(N4, &QAction::triggered, this, &TForm1::N4Click, Qt::QueuedConnection);
    // MenuButton is the way to reach the menu when there is no tray; it pops the menu up just
    // below itself.
    connect(MenuButton, &QToolButton::clicked, this,
            [this] { PopupMenu1->popup(MenuButton->mapToGlobal(QPoint(0, MenuButton->height()))); });
    connect(BackupThread1, &BackupThread::databaseStarted, this, &TForm1::RunDatabaseStarted);
    connect(BackupThread1, &BackupThread::progress, this, &TForm1::RunProgress);
    connect(BackupThread1, &BackupThread::databaseDone, this, &TForm1::RunDatabaseDone);
    connect(BackupThread1, &BackupThread::finished, this, &TForm1::RunFinished);
    // The end of the desktop session ends a run as an exit does, without asking.
    connect(qGuiApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { stopRunForExit(); });
    connect(qGuiApp, &QCoreApplication::aboutToQuit, this, &TForm1::stopRunForExit);
    // Edit5's key presses are screened by eventFilter, which admits digits and editing keys only.
    Edit5->installEventFilter(this);

    // Timer1's tick is queued, so Timer1Timer cannot run until the constructor has finished and
    // control is back in the event loop.
    Timer1->start();
    // The constructor is not reached through an event handler, so FormCreate's errors are caught
    // here and shown; the window is still built, and an invalid start time raised at the end of
    // FormCreate lands here.
    try {
        FormCreate();
    } catch (const std::exception& error) {
        showErrorBox(error);
    }
    // Runs after FormCreate so the tooltip reflects the loaded plan.
    updateTrayStatus();
}

TForm1::~TForm1() {
    FormDestroy();
}

// --- building the window ---

void TForm1::buildHeaderBand() {
    // Created first so that the later header labels stack above this white band.
    Label4 = place<QLabel>(this, "Label4", 0, 0, 786, 73);
    Label4->setAutoFillBackground(true);
    QPalette white = Label4->palette();
    white.setColor(QPalette::Window, Qt::white);
    Label4->setPalette(white);

    Image1 = place<ClickLabel>(this, "Image1", 8, 4, 153, 65);
    Image1->setPixmap(QPixmap::fromImage(makerLogo()));
    Image1->setCursor(Qt::PointingHandCursor);

    Label16 = place<QLabel>(this, "Label16", 178, 6, 420, 26, QStringLiteral("MS SQL Server Corvessa V1.1"));
    Label16->setFont(fontOf(font().family(), 19, true));
    setColour(Label16, Qt::blue);

    Label17 = place<ClickLabel>(this, "Label17", 178, 34, 420, 17,
                                QStringLiteral("https://corvessa.example.org/  数据安全，定时守护"));
    Label17->setFont(fontOf(QStringLiteral("Verdana"), 12, true));
    Label17->setCursor(Qt::PointingHandCursor);
    setColour(Label17, QColor(0x16, 0x47, 0x94));

    Label24 = place<QLabel>(this, "Label24", 178, 53, 420, 17,
                            QStringLiteral("提醒：备份文件由数据库服务器写入，请定期检查备份目录的可用空间"));
    setColour(Label24, Qt::red);

    Label18 = place<QLabel>(this, "Label18", 560, 8, 216, 20, QStringLiteral("技术支持热线：010-5555-0199"));
    Label18->setFont(fontOf(QStringLiteral("Arial"), 13, true));
    Label18->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setColour(Label18, Qt::red);

    MenuButton = place<QToolButton>(this, "MenuButton", 700, 42, 76, 24);
    MenuButton->setText(QStringLiteral("菜单"));
    MenuButton->setIcon(menuPicture(MenuPicture::ShowWindow));
    MenuButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Stays hidden unless updateMenuButton finds no tray.
    MenuButton->hide();
}

void TForm1::buildLoginPage() {
    GroupBox2 = place<QGroupBox>(TabSheet1, "GroupBox2", 8, 8, 290, 495, QStringLiteral("数据库登录方式设置"));
    Label5 = place<QLabel>(GroupBox2, "Label5", 14, 30, 80, 20, QStringLiteral("服务器地址："));
    Edit2 = place<QLineEdit>(GroupBox2, "Edit2", 94, 28, 180, 22, QStringLiteral("localhost"));
    RadioButton1 =
        place<QRadioButton>(GroupBox2, "RadioButton1", 94, 60, 180, 20, QStringLiteral("使用 Windows NT验证"));
    // The tags equal the dbmode values "1" and "2" that Button2Click writes for these two choices.
    RadioButton1->setProperty("tag", 1);
    RadioButton1->setChecked(true);
    RadioButton2 =
        place<QRadioButton>(GroupBox2, "RadioButton2", 94, 84, 180, 20, QStringLiteral("使用SQL Server 验证"));
    RadioButton2->setProperty("tag", 2);
    Label7 = place<QLabel>(GroupBox2, "Label7", 14, 118, 80, 20, QStringLiteral("登录名称："));
    Edit3 = place<QLineEdit>(GroupBox2, "Edit3", 94, 116, 180, 22, QStringLiteral("SA"));
    // The login name and password start disabled because integrated login is checked by default.
    Edit3->setEnabled(false);
    Label8 = place<QLabel>(GroupBox2, "Label8", 14, 150, 80, 20, QStringLiteral("登录密码："));
    Edit4 = place<QLineEdit>(GroupBox2, "Edit4", 94, 148, 180, 22);
    Edit4->setEchoMode(QLineEdit::Password);
    Edit4->setStyleSheet(QStringLiteral("lineedit-password-character: 42")); // "*"
    Edit4->setEnabled(false);
    Button2 = place<QPushButton>(GroupBox2, "Button2", 94, 186, 80, 28, QStringLiteral("保 存"));
    Button3 = place<QPushButton>(GroupBox2, "Button3", 188, 186, 86, 28, QStringLiteral("断开连接"));

    Panel1 = place<QFrame>(GroupBox2, "Panel1", 12, 232, 266, 250);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Label6 =
        place<QLabel>(Panel1, "Label6", 8, 8, 250, 234,
                      QStringLiteral("温馨提示：\n"
                                     "请先设置登录数据库服务器的方式，然后选择要备份的所有数据库，并指定数据库备份"
                                     "文件存储的目录，指定每日开始备份时间，然后点击 \"保存备份设置\" 按钮即可。 \n"
                                     "建议不要在数据库使用的高峰期进行备份操作，减少备份失败的机率。"));
    Label6->setWordWrap(true);
    Label6->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void TForm1::buildPlanGroup() {
    GroupBox1 = place<QGroupBox>(TabSheet1, "GroupBox1", 306, 8, 447, 495, QStringLiteral("数据库定时备份设置"));
    Label2 = place<QLabel>(GroupBox1, "Label2", 14, 24, 200, 18, QStringLiteral("请选择要备份的数据库："));
    ListBox1 = place<QListWidget>(GroupBox1, "ListBox1", 14, 44, 161, 145);
    Label9 = place<QLabel>(GroupBox1, "Label9", 196, 92, 30, 18, QStringLiteral("=>"));
    Label11 = place<QLabel>(GroupBox1, "Label11", 196, 122, 30, 18, QStringLiteral("<="));
    Label10 = place<QLabel>(GroupBox1, "Label10", 246, 24, 200, 18, QStringLiteral("系统自动备份的数据库列表："));
    ListBox2 = place<QListWidget>(GroupBox1, "ListBox2", 246, 44, 161, 145);

    Label3 = place<QLabel>(GroupBox1, "Label3", 14, 196, 200, 18, QStringLiteral("选择数据库备份的目录："));
    DriveComboBox1 = place<DriveComboBox>(GroupBox1, "DriveComboBox1", 14, 214, 361, 24);
    DirectoryOutline1 = place<DirectoryOutline>(GroupBox1, "DirectoryOutline1", 14, 242, 361, 121);
    // The combo box and the outline share one volume list, so their drives match.
    const QStringList volumes = mountedVolumeRoots();
    DriveComboBox1->setVolumes(volumes);
    DirectoryOutline1->setVolumes(volumes);
    // If the current directory cannot be shown, the outline falls back to the root "/".
    try {
        DirectoryOutline1->setDirectory(QDir::currentPath());
    } catch (const IoError&) {
        DirectoryOutline1->setDirectory(QStringLiteral("/"));
    }
    DriveComboBox1->setDrive(DirectoryOutline1->drive());

    Label1 = place<QLabel>(GroupBox1, "Label1", 14, 374, 110, 18, QStringLiteral("数据库备份到目录："));
    Edit1 = place<QLineEdit>(GroupBox1, "Edit1", 124, 372, 251, 22);
    // Edit1 is read-only; DirectoryOutline1Change and restoreDirectoryControls are what fill it.
    Edit1->setReadOnly(true);
    Label12 = place<QLabel>(GroupBox1, "Label12", 14, 404, 110, 18, QStringLiteral("定时备份开始时间："));
    PerDateTime = place<QTimeEdit>(GroupBox1, "PerDateTime", 124, 402, 80, 22);
    PerDateTime->setDisplayFormat(QStringLiteral("HH:mm"));
    PerDateTime->setTime(QTime(1, 45));
    Label13 = place<QLabel>(GroupBox1, "Label13", 14, 434, 52, 18, QStringLiteral("自动删除"));
    Edit5 = place<QLineEdit>(GroupBox1, "Edit5", 66, 432, 33, 22, QStringLiteral("7"));
    Label14 = place<QLabel>(GroupBox1, "Label14", 104, 434, 100, 18, QStringLiteral("天前的备份文件"));
    Button1 = place<QPushButton>(GroupBox1, "Button1", 250, 428, 125, 30, QStringLiteral("保存备份设置  "));
}

void TForm1::buildLogPage() {
    Label15 =
        place<QLabel>(TabSheet2, "Label15", 8, 10, 500, 18, QStringLiteral("以下是系统每次自动备份数据库的日志记录："));
    Button4 = place<QPushButton>(TabSheet2, "Button4", 643, 4, 110, 26, QStringLiteral("清除所有日志  "));
    // Memo1 shows the log file at log_'s path and rereads it on reload.
    Memo1 = place<LogView>(TabSheet2, "Memo1", 8, 34, 745, 473, log_.path());
}

void TForm1::buildTrayMenu() {
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    // A single "&" would be taken as the mark of a mnemonic and not shown; "&&" shows the captions' final "&".
    N1 = PopupMenu1->addAction(menuPicture(MenuPicture::ShowWindow), QStringLiteral("数据库自动备份管理&&"));
    N2 = PopupMenu1->addAction(menuPicture(MenuPicture::Autostart), QStringLiteral("注册为开机启动&&"));
    N4 = PopupMenu1->addAction(menuPicture(MenuPicture::BackupNow), QStringLiteral("立即备份&&"));
    N3 = PopupMenu1->addAction(menuPicture(MenuPicture::Exit), QStringLiteral("系统退出&&"));
    N1->setObjectName(QStringLiteral("N1"));
    N2->setObjectName(QStringLiteral("N2"));
    N3->setObjectName(QStringLiteral("N3"));
    N4->setObjectName(QStringLiteral("N4"));
    // Stays disabled until updateBackupNow enables it when the menu opens.
    N4->setEnabled(false);
    // Its checked state is set from the autostart places by updateAutostartCheck, not kept by the
    // menu.
    N2->setCheckable(true);
}

// --- start and end ---

void TForm1::FormCreate() {
    // addTrayIcon also creates TrayStatus1, which updateTrayStatus needs after FormCreate.
    addTrayIcon();
    // The plan can be saved only while connected, so it starts disabled until a connection
    // succeeds.
    setButtonsConnected(false);

    // The settings file must exist before loading and before any later save through it.
    settingsFile_ = std::make_unique<ProfileFile>(files_.settings);
    settings_ = loadBackupSettings(*settingsFile_);
    showSavedLogin();
    checkLastRunAtStart();

    Edit5->setText(QString::number(settings_.deleterangeday));
    restoreDirectoryControls();
    // A start time that names no minute is reported once the rest of the start (connection test, purge) is done,
    // so that it costs the operator nothing but the scheduled run.
    bool startTimeInvalid = false;
    if (!settings_.dbtime.empty()) {
        const std::optional<QTime> start = parseStartTime(formats_, settings_.dbtime);
        if (start) {
            PerDateTime->setTime(*start);
        } else {
            startTimeInvalid = true;
            // The invalid time is logged at once, but the error is raised only at the end of
            // FormCreate.
            log_.AppendLogLine(LogLine::startTimeInvalid(dateTimeText(formats_, clock_.now()), settings_.dbtime));
        }
    }

    // ListBox2 is filled before ConnectAtStartup because FillCatalogue leaves out names already
    // chosen here; the names come from the comma-separated dblist.
    ListBox2->clear();
    for (const std::string& name : SplitText(settings_.dblist, ","))
        ListBox2->addItem(qtext(name));

    // Encrypt and CAFile are set in the file alone: a value the program cannot use is said at once, and no
    // connection is made until it is mended.
    try {
        encryptionSettings(settings_.Encrypt, settings_.CAFile);
    } catch (const ConvertError& e) {
        // A bad encryption setting is shown in a message box, and the start goes on.
        ShowMessage(qtext(e.what()));
    }

    // Only a saved login with a server address is tried at start.
    if (!settings_.dbmode.empty() && !settings_.ServerIP.empty())
        ConnectAtStartup();

    // Old backups are purged at start; the processEvents callback keeps the window responsive
    // while files are examined, and the cutoff is derived from now and the retention days.
    if (purgeWanted(settings_.deleterangeday, settings_.dbdirectory)) {
        const FileSystemStamps stamps;
        const PurgeContext context{formats_,
                                   log_,
                                   clock_,
                                   stamps,
                                   SplitText(settings_.dblist, ","),
                                   [] { QCoreApplication::processEvents(); }};
        PurgeOldBackups(settings_.dbdirectory, purgeCutoffText(formats_, clock_.now(), settings_.deleterangeday),
                        context);
    }
    // Raised last, after the purge and connection test, and caught by the constructor, which shows
    // it in the error box.
    if (startTimeInvalid)
        throw ConvertError("定时备份开始时间（" + settings_.dbtime +
                           "）无效，不会自动备份。请重新选择开始时间并保存备份设置。");
}

// Stops any run, closes the connection and query, releases the settings file, asks the loop to end
// and hides the icon; any error is swallowed.
void TForm1::FormDestroy() {
    try {
        stopRunForExit();
        ADOConnection1.close();
        ADOConnection1.closeQuery();
        settingsFile_.reset();
        terminateApplication();
        if (TrayIcon)
            TrayIcon->hide();
    } catch (...) {
        // nothing is reported while the program ends
    }
}

// dbmode "1" restores integrated login; every other value, such as "2", restores the SQL Server
// login and enables its two boxes.
void TForm1::showSavedLogin() {
    if (settings_.dbmode.empty())
        return; // no login saved yet: the design values stay
    Edit2->setText(qtext(settings_.ServerIP));
    Edit3->setText(qtext(settings_.UserID));
    Edit4->setText(qtext(settings_.Password));
    const bool sqlServerLogin = settings_.dbmode != "1";
    (sqlServerLogin ? RadioButton2 : RadioButton1)->setChecked(true);
    Edit3->setEnabled(sqlServerLogin);
    Edit4->setEnabled(sqlServerLogin);
}

void TForm1::restoreDirectoryControls() {
    // With no saved directory, Edit1 simply takes the outline's current directory.
    if (settings_.dbdirectory.empty()) {
        DirectoryOutline1Change();
        return;
    }
    const QString directory = qtext(settings_.dbdirectory);
    Edit1->setText(directory);
    DirectoryOutline1->setDirectory(directory);

    // Expand the path from the volume root down and select its last folder.
    const QString root = DirectoryOutline1->drive();
    // chopped(1) removes the final character, the trailing separator: with root "/",
    // "/srv/backup/" becomes "/srv/backup", then "srv/backup", expanded as "srv" and then
    // "backup".
    const QString path = directory.chopped(1);
    DriveComboBox1->setDrive(root);
    QTreeWidgetItem* node = DirectoryOutline1->rootNode();
    node->setExpanded(true);
    const QString below = path.startsWith(root) ? path.mid(root.size()) : QString();
    for (const std::string& piece : SplitText(utf8(below), "/")) {
        node = DirectoryOutline1->childNamed(node, qtext(piece));
        // A folder that is no longer there stops the expansion, leaving the current item
        // unchanged.
        if (!node)
            return;
        node->setExpanded(true);
    }
    DirectoryOutline1->setCurrentItem(node);
}

// --- login and catalogue ---

void TForm1::setButtonsConnected(bool connected) {
    // Button2 (save login) works only while disconnected; Button3 (disconnect) and Button1 (save
    // plan) only while connected.
    Button2->setEnabled(!connected);
    Button3->setEnabled(connected);
    Button1->setEnabled(connected);
}

// Lists the catalogue's database names, minus those already in ListBox2, found by a set lookup,
// and selects the first remaining row.
void TForm1::FillCatalogue() {
    const BusyCursor busy;
    ADOConnection1.closeQuery();
    ADOConnection1.setSql(CatalogueQuery);
    ADOConnection1.openQuery();
    ListBox1->clear();
    std::set<QString> chosen;
    for (int i = 0; i < ListBox2->count(); ++i)
        chosen.insert(ListBox2->item(i)->text());
    for (; !ADOConnection1.eof(); ADOConnection1.next()) {
        const QString name = qtext(ADOConnection1.fieldByName("name"));
        if (!chosen.contains(name))
            ListBox1->addItem(name);
    }
    if (ListBox1->count() > 0)
        ListBox1->setCurrentRow(0);
    ADOConnection1.closeQuery();
}

void TForm1::openConnection() {
    const BusyCursor busy;
    // The encryption settings are applied before each open, so a changed Encrypt or CAFile takes
    // effect on the next connect.
    ADOConnection1.setEncryption(settings_.Encrypt, settings_.CAFile);
    ADOConnection1.open();
}

void TForm1::ConnectAtStartup() {
    // A test connection made at start: on success the buttons switch to connected and the
    // catalogue is filled; any failure is silent, leaving the form disconnected.
    const LoginKind kind = settings_.dbmode == "1" ? LoginKind::Integrated : LoginKind::SqlServer;
    ADOConnection1.setConnectionString(
        BuildConnectionString(kind, settings_.ServerIP, settings_.UserID, settings_.Password));
    try {
        openConnection();
        setButtonsConnected(true);
        ADOConnection1.close();
        FillCatalogue();
    } catch (...) {
        ADOConnection1.close();
        setButtonsConnected(false);
    }
}

void TForm1::Button2Click() {
    if (Edit2->text().isEmpty()) {
        ShowMessage(QStringLiteral("连接数据库失败，请填写服务器地址"));
        return;
    }
    // The typed login is copied into settings_ before the attempt, but written to the file by
    // saveLogin only after the connection succeeds.
    settings_.ServerIP = utf8(Edit2->text());
    settings_.UserID = utf8(Edit3->text());
    settings_.Password = utf8(Edit4->text());
    ADOConnection1.close();
    const LoginKind kind = RadioButton1->isChecked() ? LoginKind::Integrated : LoginKind::SqlServer;
    settings_.dbmode = kind == LoginKind::Integrated ? "1" : "2";
    ADOConnection1.setConnectionString(
        BuildConnectionString(kind, settings_.ServerIP, settings_.UserID, settings_.Password));
    try {
        openConnection();
        setButtonsConnected(true);
        ADOConnection1.close();
        ShowMessage(QStringLiteral("系统提醒您：\n\nSQL Server 数据库连接成功"));
        saveLogin(*settingsFile_, settings_);
        FillCatalogue();
        DirectoryOutline1Change();
    } catch (...) {
        // what the operator can act on: a setting that cannot be used, or the server's encryption
        const std::string& reason = ADOConnection1.openFailure();
        // The failure reason from the connection, when it has one, follows the general message
        // after a blank line.
        ShowMessage(QStringLiteral("SQL Server 数据库连接失败，请检查您的验证方式是否允许连接。") +
                    (reason.empty() ? QString() : QStringLiteral("\n\n") + qtext(reason)));
        ADOConnection1.close();
        setButtonsConnected(false);
    }
}

// Errors while closing are ignored; ListBox1 and Edit1 are cleared, while ListBox2 keeps the
// chosen databases.
void TForm1::Button3Click() {
    try {
        ADOConnection1.close();
        ADOConnection1.closeQuery();
    } catch (...) {
        // disconnecting never complains
    }
    setButtonsConnected(false);
    Edit1->clear();
    ListBox1->clear();
}

void TForm1::RadioButton1Click() {
    Edit3->setEnabled(false);
    Edit4->setEnabled(false);
}

void TForm1::RadioButton2Click() {
    Edit3->setEnabled(true);
    Edit4->setEnabled(true);
}

// --- backup plan ---

void TForm1::moveSelectedItem(QListWidget* from, QListWidget* to) {
    QListWidgetItem* item = from->currentItem();
    // Moves only an item that is both current and selected, so a click that left no selection does
    // nothing.
    if (!item || !item->isSelected())
        return;
    to->addItem(item->text());
    delete from->takeItem(from->row(item));
    // Clearing the selection and the current item leaves no neighbouring row highlighted after the
    // removal.
    from->clearSelection();
    from->setCurrentItem(nullptr);
}

void TForm1::ListBox1Click() {
    moveSelectedItem(ListBox1, ListBox2);
}

void TForm1::ListBox2Click() {
    moveSelectedItem(ListBox2, ListBox1);
}

void TForm1::DriveComboBox1Change() {
    try {
        DirectoryOutline1->setDrive(DriveComboBox1->drive());
        DirectoryOutline1->rootNode()->setExpanded(true);
    } catch (...) {
        // A drive that cannot be opened puts the combo box back on the outline's drive.
        DriveComboBox1->setDrive(DirectoryOutline1->drive());
        ShowMessage(QStringLiteral("温馨提示：\n此盘符不能正常打开，请选择其它磁盘盘符"));
    }
}

void TForm1::DirectoryOutline1Change() {
    Edit1->setText(withSeparator(DirectoryOutline1->directory()));
}

bool TForm1::Edit5KeyPress(const QKeyEvent& key) const {
    // Returning true admits the key; Ctrl and Meta combinations pass, so pasted text is not
    // screened here.
    if (key.modifiers() & (Qt::ControlModifier | Qt::MetaModifier))
        return true; // shortcuts: copy, paste, select all, undo
    switch (key.key()) {
    case Qt::Key_Backspace:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Delete:
        return true;
    default:
        break;
    }
    // For example "5" is admitted, while "a" and the fullwidth digit "５" are refused.
    const QString typed = key.text();
    if (typed.isEmpty())
        return true; // moves the cursor, types nothing
    // Only the ASCII digits: QChar::isDigit would also let fullwidth and other digits in.
    return typed.size() == 1 && typed[0] >= u'0' && typed[0] <= u'9';
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Edit5 && event->type() == QEvent::KeyPress)
        return !Edit5KeyPress(*static_cast<QKeyEvent*>(event));
    return QWidget::eventFilter(watched, event);
}

void TForm1::Button1Click() {
    // The button stays disabled while the plan is checked and saved; refuse re-enables it after
    // each message.
    Button1->setEnabled(false);
    const auto refuse = [this](const QString& message) {
        ShowMessage(message);
        Button1->setEnabled(true);
    };
    if (ListBox2->count() == 0)
        return refuse(QStringLiteral("请选择要备份的数据库"));
    if (Edit1->text().isEmpty())
        return refuse(QStringLiteral("请选择数据库备份到哪个目录下"));
    const QString days = Edit5->text();
    // The days must be non-empty, not "0" and at most three characters: "365" passes and "1000" is
    // refused.
    if (days.isEmpty() || days == QLatin1String("0")) {
        Edit5->setFocus();
        return refuse(QStringLiteral("请输入自动保留几天的备份文件，目的防止数据库长时间备份后，导致磁盘不够空间。"));
    }
    if (days.size() > 3) {
        Edit5->setFocus();
        return refuse(QStringLiteral("自动保留几天的备份文件天数不能超过3位数"));
    }

    QStringList names;
    for (int i = 0; i < ListBox2->count(); ++i)
        names.append(ListBox2->item(i)->text());
    settings_.dblist = utf8(names.join(u','));
    // The start time is stored as text in the locale's format, which parseStartTime reads back at
    // start.
    settings_.dbtime = startTimeText(formats_, PerDateTime->time());
    settings_.dbdirectory = utf8(Edit1->text());
    settings_.deleterangeday = retentionDays(days);
    saveBackupPlan(*settingsFile_, settings_);
    // Minutes before the plan was saved were not planned by it.
    settings_.lastrun = lastRunText(clock_.now());
    corvessa::saveLastRun(*settingsFile_, settings_);
    updateTrayStatus();
    ShowMessage(QStringLiteral("Havensole提醒您：\n\n数据库定时自动备份设置成功。"));
    Button1->setEnabled(true);
}

void TForm1::Timer1Timer() {
    // No scheduled check happens during a run.
    if (BackupThread1->running())
        return; // the minutes that pass during a run are looked at when it ends
    const QDateTime now = clock_.now();
    // A minute is due only if the schedule matches now and it was not handled before, so one
    // minute cannot start two runs.
    const bool due = schedule_.due(settings_, formats_, now) && !minuteHandled(now);
    // Today's date is passed only when a run is due now.
    checkMissedRuns(now, due ? std::optional<QDate>(now.date()) : std::nullopt);
    // Otherwise the tooltip is refreshed so the next-run minute rolls over once the scheduled one
    // has passed.
    if (due)
        runPlan(BackupKind::Scheduled);
    else
        updateTrayStatus();
}

// --- backup log ---

void TForm1::PageControl1Change() {
    // Switching tabs rereads the log file so the log page shows lines written since it was last
    // shown.
    ReadLogLines();
}

void TForm1::ReadLogLines() {
    Memo1->reload();
}

void TForm1::Button4Click() {
    ClearLogFile();
}

void TForm1::ClearLogFile() {
    // The file is cleared before the view rereads it, so the view then shows it empty.
    log_.clear();
    Memo1->reload();
}

// --- the maker's site ---

void TForm1::Image1Click() {
    QDesktopServices::openUrl(MakerSite);
}

void TForm1::Label17Click() {
    QDesktopServices::openUrl(MakerSite);
}

// --- tray icon and hiding ---

void TForm1::addTrayIcon() {
    TrayIcon = new QSystemTrayIcon(applicationIcon(), this);
    // The kind is read right after the icon is made, since Qt keeps the answer it finds then.
    trayKind = currentTrayKind();
    TrayIcon->setObjectName(QStringLiteral("TrayIcon"));
    TrayIcon->setToolTip(QString::fromLatin1(MainWindowCaption));
    attachTrayMenu(*TrayIcon, *PopupMenu1, trayKind);
    // TrayStatus1 shares the caption so its tooltip lines follow it.
    TrayStatus1 = new TrayStatus(*TrayIcon, QString::fromLatin1(MainWindowCaption), this);
    connect(TrayIcon, &QSystemTrayIcon::activated, this, &TForm1::HandleTrayNotify);
    TrayIcon->show();
    updateMenuButton();
}

void TForm1::updateMenuButton() {
    // The in-window menu button appears exactly when no tray can show the menu.
    MenuButton->setVisible(!trayAvailable());
}

void TForm1::HandleTrayNotify(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
    case QSystemTrayIcon::Trigger:
        // A host reports a click on an item as one activation. On an XEmbed icon a single click, also the first half
        // of a double click, does nothing.
        if (trayKind == TrayKind::StatusNotifierItem)
            showMainWindow();
        break;
    case QSystemTrayIcon::DoubleClick:
        showMainWindow();
        break;
    default:
        break; // the menu is the icon's own: Qt or the host opens it
    }
}

void TForm1::showMainWindow() {
    // showNormal restores both a hidden and a minimized window; the menu button is rechecked first
    // in case the tray came or went.
    updateMenuButton();
    showNormal();
    raise();
    activateWindow();
}

void TForm1::closeEvent(QCloseEvent* event) {
    // FormClose: the window is never closed; without a notification area it could not be reached again once hidden.
    event->ignore();
    if (trayAvailable())
        hide();
    else
        showMinimized();
}

void TForm1::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Minimizing with a tray present hides the window through the queued HandleSystemCommand.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && isVisible() && trayAvailable())
        // Queued: showMinimized() makes the window visible again right after this event.
        QMetaObject::invokeMethod(this, &TForm1::HandleSystemCommand, Qt::QueuedConnection);
    else if (event->type() == QEvent::LocaleChange)
        formats_ = LocaleFormats::system();
}

void TForm1::HandleSystemCommand() {
    if (!isMinimized() || !trayAvailable())
        return; // shown again meanwhile
    hide();
    // Records whether the window is still visible after hiding.
    ShowMainWindow = isVisible();
}

void TForm1::N1Click() {
    showMainWindow();
}

void TForm1::updateAutostartCheck() {
    try {
        N2->setChecked(autostartEnabled(AutostartPlaces::ofThisUser(), executablePath()));
    } catch (const std::exception&) {
        // If the autostart state cannot be read, the entry shows as unchecked.
        N2->setChecked(false);
    }
}

void TForm1::N2Click() {
    // A checkable action has already toggled when triggered fires, so isChecked is the state asked
    // for.
    const bool wanted = N2->isChecked();
    try {
        const AutostartPlaces places = AutostartPlaces::ofThisUser();
        if (wanted)
            enableAutostart(places, executablePath());
        else
            disableAutostart(places, executablePath());
        // The check is reread from the autostart places after success or failure, so it shows what
        // is really in effect.
        updateAutostartCheck();
        ShowMessage(wanted ? QStringLiteral("温馨提示：\n\n软件已成功注册为开机自动启动")
                           : QStringLiteral("温馨提示：\n\n已取消开机自动启动"));
    } catch (const std::exception& error) {
        updateAutostartCheck();
        ShowMessage(QStringLiteral("开机自动启动设置失败：\n") + QString::fromUtf8(error.what()));
    }
}

void TForm1::N3Click() {
    if (BackupThread1->running()) {
        if (!AskQuestion(QStringLiteral("正在备份，退出将中止本次备份。确定退出吗？")))
            return;
        // The running statement is cancelled now, so the server abandons the backup at once; the run's thread is
        // joined, its last lines written, when the window is destroyed.
        exiting_ = true;
        // exiting_ is set before the stop so the run's end is handled as part of the exit.
        BackupThread1->stop(StoppedAtExit);
    }
    // Only asks the loop to end; the window is destroyed afterwards, and FormDestroy then joins
    // the stopped run.
    terminateApplication();
    TrayIcon->hide();
}

} // namespace corvessa
