#include "core/BackupSettings.h"
#include "core/Errors.h"
#include "core/ProfileFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace corvessa {
namespace {

namespace fs = std::filesystem;

// GBK bytes of the Chinese texts the tests write by hand.
const std::string GbkDatabase = "\xCA\xFD\xBE\xDD\xBF\xE2";               // 数据库
const std::string GbkBackup = "\xB1\xB8\xB7\xDD";                         // 备份
const std::string GbkPassword = "\xC3\xDC\xC2\xEB";                       // 密码
const std::string GbkNotice = "\xCE\xC2\xDC\xB0\xCC\xE1\xCA\xBE\xA3\xBA"; // 温馨提示：
const std::string GbkHint = "\xCC\xE1\xCA\xBE";                           // 提示
const std::string GbkServer = "\xD0\xC2\xB7\xFE\xCE\xF1\xC6\xF7";         // 新服务器

/// A fresh directory per test, holding the settings file.
class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "settings-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        path = dir / SettingsFileName;
    }
    void TearDown() override { fs::remove_all(dir); }

    void writeBytes(const std::string& bytes) const { std::ofstream(path, std::ios::binary) << bytes; }

    std::string readBytes() const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::set<std::string> dirEntries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.insert(entry.path().filename().string());
        return names;
    }

    fs::path dir;
    fs::path path;
};

/// Turns the "\n" line ends of a test text into CR LF, as the program and Windows editors write them.
std::string crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

TEST_F(SettingsFileTest, HandEditedFileReadsAsTheProfileFunctionsWould) {
    const std::string text = "; written by hand\n"
                             "dbmode=7\n"
                             "[ DBClient ]\n"
                             "  DBMode = 2  \n"
                             "serverip=  srv\\inst  \n"
                             "UserID=\"sa'\n"
                             "Password = ' " +
                             GbkPassword +
                             " '\n"
                             ";Password=commented out\n"
                             "\n"
                             "[dbbackup]\n"
                             "dblist = " +
                             GbkDatabase +
                             ",db2\n"
                             "DBTime=\"23:05\"\n"
                             "dbdirectory=D:\\" +
                             GbkBackup +
                             "\\\n"
                             "deleterangeday = 0x1F\n"
                             "bare key line\n"
                             "[" +
                             GbkHint +
                             "]\n"
                             "title=" +
                             GbkNotice +
                             "\n"
                             "\x81\x41=upper\n" // 丄: its second byte is "A"
                             "[Other]\n"
                             "DBMODE=9\n";
    struct Case {
        const char* section;
        const char* key;
        std::string expected;
    };
    const Case cases[] = {
        {"dbclient", "dbmode", "2"},
        {"DBCLIENT", "ServerIP", "srv\\inst"},
        {"dbclient", "UserID", "\"sa'"}, // quotes that do not match stay
        {"dbclient", "Password", " 密码 "},
        {"dbbackup", "dblist", "数据库,db2"},
        {"dbbackup", "dbtime", "23:05"},
        {"dbbackup", "dbdirectory", "D:\\备份\\"},
        {"dbbackup", "deleterangeday", "0x1F"},
        {"dbbackup", "bare key line", ""},
        {"提示", "TITLE", "温馨提示："},
        {"提示", "乤", "<default>"}, // 乤 differs from 丄 only in the case of its second byte
        {"other", "dbmode", "9"},
        {"dbclient", "comment", "<default>"},
        {"nowhere", "dbmode", "<default>"},
    };
    for (const bool windowsLineEnds : {true, false}) {
        SCOPED_TRACE(windowsLineEnds ? "CR LF" : "LF");
        writeBytes(windowsLineEnds ? crlf(text) : text);
        const ProfileFile file(path);
        for (const Case& c : cases)
            EXPECT_EQ(file.readString(c.section, c.key, "<default>"), c.expected) << c.section << "/" << c.key;

        const BackupSettings settings = loadBackupSettings(file);
        EXPECT_EQ(settings.dbmode, "2");
        EXPECT_EQ(settings.Password, " 密码 ");
        EXPECT_EQ(settings.dblist, "数据库,db2");
        EXPECT_EQ(settings.deleterangeday, 31);
    }
}

TEST_F(SettingsFileTest, ReadIsCutAt2047BytesOnACharacterBoundary) {
    struct Case {
        std::string stored;
        std::string expected;
    };
    std::string chinese;
    for (int i = 0; i < 1100; ++i)
        chinese += GbkDatabase.substr(0, 2); // 数
    std::string expectedChinese;
    for (int i = 0; i < 1023; ++i)
        expectedChinese += "数";
    const Case cases[] = {
        {std::string(3000, 'a'), std::string(2047, 'a')},
        {std::string(2047, 'b'), std::string(2047, 'b')},
        {"\"" + std::string(2047, 'c') + "\"", std::string(2047, 'c')},
        {"x" + chinese, "x" + expectedChinese}, // exactly 2047 bytes
        {chinese, expectedChinese},             // byte 2047 would split a character: 2046 bytes
    };
    for (const Case& c : cases) {
        writeBytes("[s]\r\nk=" + c.stored + "\r\n");
        const std::string value = ProfileFile(path).readString("s", "k");
        EXPECT_EQ(value.size(), c.expected.size()) << c.stored.size() << " bytes stored";
        EXPECT_TRUE(value == c.expected) << c.stored.size() << " bytes stored";
    }
}

TEST_F(SettingsFileTest, WriteChangesOnlyItsKeyLine) {
    const std::string body = "; comment [dbclient]\r\n"
                             "[dbclient]\r\n"
                             "  ServerIP = old  \r\n"
                             "unknown=" +
                             GbkNotice +
                             "\r\n"
                             "\r\n"
                             "; about the plan\r\n"
                             "[dbbackup]\r\n"
                             "dblist=a\r\n";
    struct Case {
        const char* name;
        std::string before;
        const char* section;
        const char* key;
        const char* value;
        std::string after;
    };
    const Case cases[] = {
        {"replaced in place, spelling kept", body, "DBCLIENT", "serverip", "新服务器",
         "; comment [dbclient]\r\n[dbclient]\r\nServerIP=" + GbkServer + "\r\nunknown=" + GbkNotice +
             "\r\n\r\n; about the plan\r\n[dbbackup]\r\ndblist=a\r\n"},
        {"appended after the last key of its section", body, "dbclient", "UserID", "sa",
         "; comment [dbclient]\r\n[dbclient]\r\n  ServerIP = old  \r\nunknown=" + GbkNotice +
             "\r\nUserID=sa\r\n\r\n; about the plan\r\n[dbbackup]\r\ndblist=a\r\n"},
        {"missing section created at the end", body, "extra", "k", "v", body + "[extra]\r\nk=v\r\n"},
        {"LF-only lines stay as they were", "[a]\nk=1\nx=2\n[b]\nk=3\n", "b", "K", "4", "[a]\nk=1\nx=2\n[b]\nk=4\r\n"},
        {"LF-only file, key appended", "[a]\nk=1\n\n[b]\nk=3\n", "A", "new", "n", "[a]\nk=1\nnew=n\r\n\n[b]\nk=3\n"},
        {"last line without a line end", "[a]\nk=1", "a", "j", "2", "[a]\nk=1\r\nj=2\r\n"},
        {"new section after a last line without a line end", "[a]\nk=1", "b", "j", "2", "[a]\nk=1\r\n[b]\r\nj=2\r\n"},
        {"first of two duplicate keys", "[a]\r\nk=1\r\nk=2\r\n", "a", "k", "3", "[a]\r\nk=3\r\nk=2\r\n"},
        {"key in the second block of a section", "[a]\r\nx=1\r\n[b]\r\n[a]\r\nk=2\r\n", "a", "k", "3",
         "[a]\r\nx=1\r\n[b]\r\n[a]\r\nk=3\r\n"},
        {"new file", "", "dbclient", "dbmode", "1", "[dbclient]\r\ndbmode=1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path);
        if (!c.before.empty())
            writeBytes(c.before);
        ProfileFile(path).writeString(c.section, c.key, c.value);
        EXPECT_EQ(readBytes(), c.after);
    }
}

TEST_F(SettingsFileTest, SavedSettingsLoadBackAndASecondSaveRewritesTheSameLines) {
    BackupSettings settings;
    settings.dbmode = "2";
    settings.ServerIP = "srv\\SQL2008";
    settings.UserID = "sa";
    settings.Password = "p=w;d \"x\"";
    settings.Encrypt = "request";
    settings.CAFile = "/etc/ca 证书.pem";
    settings.dblist = "销售,hr";
    settings.dbtime = "03:30";
    settings.dbdirectory = "D:\\备份\\";
    settings.deleterangeday = 14;
    writeBytes("; keep me\r\n");
    ProfileFile file(path);
    saveLogin(file, settings);
    saveBackupPlan(file, settings);
    const std::string firstSave = "; keep me\r\n"
                                  "[dbclient]\r\ndbmode=2\r\nServerIP=srv\\SQL2008\r\nUserID=sa\r\n"
                                  "Password=p=w;d \"x\"\r\nEncrypt=request\r\nCAFile=/etc/ca \xD6\xA4\xCA\xE9.pem\r\n"
                                  "[dbbackup]\r\ndblist=\xCF\xFA\xCA\xDB,hr\r\ndbtime=03:30\r\n"
                                  "dbdirectory=D:\\" +
                                  GbkBackup + "\\\r\ndeleterangeday=14\r\n";
    EXPECT_EQ(readBytes(), firstSave);

    const BackupSettings loaded = loadBackupSettings(file);
    EXPECT_EQ(loaded.dbmode, settings.dbmode);
    EXPECT_EQ(loaded.ServerIP, settings.ServerIP);
    EXPECT_EQ(loaded.UserID, settings.UserID);
    EXPECT_EQ(loaded.Password, settings.Password);
    EXPECT_EQ(loaded.Encrypt, settings.Encrypt);
    EXPECT_EQ(loaded.CAFile, settings.CAFile);
    EXPECT_EQ(loaded.dblist, settings.dblist);
    EXPECT_EQ(loaded.dbtime, settings.dbtime);
    EXPECT_EQ(loaded.dbdirectory, settings.dbdirectory);
    EXPECT_EQ(loaded.deleterangeday, settings.deleterangeday);

    settings.dbmode = "1";
    settings.ServerIP = "other";
    settings.UserID = "";
    settings.Password = "";
    settings.Encrypt = "require";
    settings.CAFile = "";
    saveLogin(file, settings);
    saveLogin(file, settings);
    EXPECT_EQ(readBytes(), "; keep me\r\n"
                           "[dbclient]\r\ndbmode=1\r\nServerIP=other\r\nUserID=\r\nPassword=\r\n"
                           "Encrypt=require\r\nCAFile=\r\n" +
                               firstSave.substr(firstSave.find("[dbbackup]")));
}

TEST_F(SettingsFileTest, NoFileReadsAsEmptySettings) {
    const BackupSettings settings = loadBackupSettings(ProfileFile(path));
    for (const std::string* field : {&settings.dbmode, &settings.ServerIP, &settings.UserID, &settings.Password,
                                     &settings.dblist, &settings.dbtime, &settings.dbdirectory})
        EXPECT_EQ(*field, "");
    EXPECT_EQ(settings.deleterangeday, 0);
    EXPECT_EQ(settings.Encrypt, "require") << "encryption is required unless the file says otherwise";
    EXPECT_EQ(settings.CAFile, "");
    EXPECT_EQ(ProfileFile(path).readInteger("dbbackup", "deleterangeday", 5), 5);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(SettingsFileTest, TextThatCannotStandInTheFileIsRefusedAndNothingIsWritten) {
    const std::string before = "[dbclient]\r\nPassword=old\r\n";
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"dbclient", "Password", "ok\xF0\x9F\x98\x80"}, // an emoji: GBK has no such character
        {"dbclient", "Password", "a\r\n[dbbackup]"},    {"dbclient", "Pass=word", "x"},
        {"dbclient", "键\xF0\x9F\x98\x80", "x"},        {"dbclient", "Password", "\xFF"}, // not UTF-8
    };
    for (const Case& c : cases) {
        writeBytes(before);
        EXPECT_THROW(ProfileFile(path).writeString(c.section, c.key, c.value), ConvertError) << c.key << c.value;
        EXPECT_EQ(readBytes(), before);
        EXPECT_EQ(dirEntries(), std::set<std::string>{SettingsFileName});
    }
}

TEST_F(SettingsFileTest, RefusedWriteRaisesIoErrorAndLeavesTheOldFileWhole) {
    const std::string expectedMessage = "Unable to write to " + path.string();
    auto expectRefused = [&](const fs::path& target, const std::string& message) {
        try {
            ProfileFile(target).writeString("dbclient", "Password", std::string(4000, 'p'));
            ADD_FAILURE() << "the write went through";
        } catch (const IoError& error) {
            EXPECT_EQ(error.what(), message);
        }
    };

    const fs::path inMissingDir = dir / "missing" / SettingsFileName;
    expectRefused(inMissingDir, "Unable to write to " + inMissingDir.string());

    fs::create_directory(path);
    expectRefused(path, expectedMessage);
    EXPECT_THROW(ProfileFile(path).readString("dbclient", "Password"), IoError);
    fs::remove(path);

    // A file size limit refuses the write part-way, as a full disk does, and applies to root too.
    const std::string before = "[dbclient]\r\nPassword=old\r\n";
    writeBytes(before);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    expectRefused(path, expectedMessage);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(readBytes(), before);
    EXPECT_EQ(dirEntries(), std::set<std::string>{SettingsFileName});
}

TEST_F(SettingsFileTest, ReadOnlyFileOrDirectoryRefusesTheWriteForAnOrdinaryUser) {
    const uid_t nobody = 65534;
    const std::string before = "[dbclient]\r\nPassword=old\r\n";
    struct Case {
        const char* name;
        fs::perms dirMode;
        fs::perms fileMode;
    };
    const Case cases[] = {
        {"read-only file", fs::perms::all, fs::perms::owner_read},
        {"read-only directory", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
         fs::perms::owner_read | fs::perms::owner_write},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(before);
        ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
        fs::permissions(path, c.fileMode);
        fs::permissions(dir, c.dirMode);
        // The write runs in a child process that has given up root, which ignores permission bits.
        EXPECT_EXIT(
            {
                if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                    std::_Exit(3);
                try {
                    ProfileFile(path).writeString("dbclient", "Password", "new");
                } catch (const IoError& error) {
                    std::_Exit(error.what() == "Unable to write to " + path.string() ? 0 : 2);
                }
                std::_Exit(1);
            },
            ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(readBytes(), before);
        EXPECT_EQ(dirEntries(), std::set<std::string>{SettingsFileName});
    }
}

TEST_F(SettingsFileTest, NewFileIsPrivateAndAnExistingFileKeepsItsMode) {
    auto mode = [&] { return fs::status(path).permissions(); };
    ProfileFile file(path);
    file.writeString("dbclient", "Password", "secret");
    EXPECT_EQ(mode(), fs::perms::owner_read | fs::perms::owner_write);

    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    file.writeString("dbclient", "Password", "other");
    EXPECT_EQ(mode(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(SettingsFileTest, KilledWriterNeverLeavesATornFile) {
    // A few hundred lines around the key, so that each write takes a while.
    std::string head = "; settings\r\n[dbbackup]\r\n";
    std::string tail = "UserID=sa\r\n[other]\r\n";
    for (int i = 0; i < 400; ++i) {
        head += "key" + std::to_string(i) + "=" + GbkNotice + std::to_string(i) + "\r\n";
        tail += "more" + std::to_string(i) + "=" + std::string(40, 'x') + "\r\n";
    }
    head += "[dbclient]\r\n";
    auto state = [&](const std::string& gbkValue) { return head + "Password=" + gbkValue + "\r\n" + tail; };
    std::string longValue, longGbk;
    for (int i = 0; i < 1000; ++i) {
        longValue += "密";
        longGbk += GbkPassword.substr(0, 2);
    }
    const std::string shortState = state("s");
    const std::string longState = state(longGbk);
    writeBytes(shortState);

    std::mt19937 random(20240611);
    std::set<bool> seen;
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            try {
                ProfileFile file(path);
                for (long i = 1;; ++i) {
                    file.writeString("dbclient", "Password", i % 2 ? longValue : "s");
                    if (i == 1)
                        (void)!::write(ready[1], "r", 1);
                }
            } catch (...) {
                ::_exit(1);
            }
        }
        ::close(ready[1]);
        char byte;
        (void)!::read(ready[0], &byte, 1);
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";

        const std::string bytes = readBytes();
        ASSERT_TRUE(bytes == shortState || bytes == longState) << bytes.size() << " bytes";
        seen.insert(bytes == longState);
        EXPECT_EQ(loadBackupSettings(ProfileFile(path)).Password, bytes == longState ? longValue : "s");
        for (const std::string& name : dirEntries())
            EXPECT_TRUE(name == SettingsFileName || name == "." + std::string(SettingsFileName) + ".tmp") << name;
    }
    ProfileFile(path).writeString("dbclient", "Password", "s");
    EXPECT_EQ(readBytes(), shortState);
    EXPECT_EQ(dirEntries(), std::set<std::string>{SettingsFileName});
    RecordProperty("states seen", static_cast<int>(seen.size()));
}

TEST(ParseProfileInteger, ReadsAsTheProfileFunctionsDo) {
    struct Case {
        const char* text;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"0x1F", 31},
        {"0X1f", 31},
        {"$1F", 31},
        {"-$10", -16},
        {" -5", -5},
        {"+7", 7},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"0x7FFFFFFF", 2147483647},
        {"abc", 0},
        {"12abc", 0},
        {"2147483648", 0},
        {"-2147483649", 0},
        {"0xFFFFFFFF", 0},
        {"99999999999999999999", 0},
        {"0x", 0},
        {"0x1G", 0},
        {"$", 0},
        {"-", 0},
        {"", 0},
        {"5 ", 0},
        {"1 2", 0},
        {"--5", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseProfileInteger(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(parseProfileInteger("abc", 42), 42);
    EXPECT_EQ(parseProfileInteger("0x", -1), -1);
}

} // namespace
} // namespace corvessa
