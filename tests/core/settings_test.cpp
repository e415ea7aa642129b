/*
 * Tests ProfileFile and the BackupSettings load and save functions against the rules of the
 * Windows profile functions, on GBK files with CR LF or LF lines. Each SettingsFileTest gets its
 * own temporary directory. Tests write raw bytes, read or write keys through ProfileFile, and
 * compare the values returned, which are UTF-8, or the exact bytes left on disk. Besides parsing
 * and layout, they check that writes leave the file owner-only and refuse text that GBK or the
 * line format cannot hold. They also check that a refused or killed write leaves the old file
 * whole, and that an unchanged write leaves the file untouched.
 */
#include "core/BackupSettings.h"
#include "core/Errors.h"
#include "core/ProfileFile.h"
#include "tests/core/FileSizeLimit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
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
    // mkdtemp fills in the XXXXXX in place, so pattern becomes the name of the directory it
    // created; the test stops at once if no directory could be made.
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "settings-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        path = dir / SettingsFileName;
    }
    // Removes the directory and everything a test left in it, including a temporary file left by a
    // killed writer.
    void TearDown() override { fs::remove_all(dir); }

    // Binary mode keeps CR LF and GBK bytes exactly as given.
    void writeBytes(const std::string& bytes) const { std::ofstream(path, std::ios::binary) << bytes; }

    std::string readBytes() const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The names in the directory, used to show that no temporary file was left beside the settings
    // file.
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
    // Puts a CR before each LF and leaves every other byte as it is.
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

// The file mixes a key before any section, blanks around names and values, unmatched quotes, a
// comment, a bare key, a hex value, a GBK section name and key, and later sections. The cases show
// the lookup rules: section and key match regardless of ASCII case, the key before any section is
// not part of dbclient, outer blanks are trimmed, matched quotes are stripped, and GBK text comes
// back as UTF-8.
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
    // The same text is read once with CR LF and once with LF line ends, and both must give the
    // same answers.
    for (const bool windowsLineEnds : {true, false}) {
        SCOPED_TRACE(windowsLineEnds ? "CR LF" : "LF");
        writeBytes(windowsLineEnds ? crlf(text) : text);
        const ProfileFile file(path);
        for (const Case& c : cases)
            EXPECT_EQ(file.readString(c.section, c.key, "<default>"), c.expected) << c.section << "/" << c.key;

        // loadBackupSettings reads through the same rules, so deleterangeday "0x1F" becomes 31.
        const BackupSettings settings = loadBackupSettings(file);
        EXPECT_EQ(settings.dbmode, "2");
        EXPECT_EQ(settings.Password, " 密码 ");
        EXPECT_EQ(settings.dblist, "数据库,db2");
        EXPECT_EQ(settings.deleterangeday, 31);
    }
}

// Values are cut to 2047 bytes, one byte shorter if needed so a two-byte GBK character is not
// split. The 1100 copies of 数 take 2200 bytes: after a leading x, 1023 of them end exactly at byte
// 2047; without it, the 1024th would cross the limit, so 2046 bytes remain.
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
    // The quoted case stores 2049 bytes and still yields all 2047 bytes between the quotes.
    const Case cases[] = {
        {std::string(3000, 'a'), std::string(2047, 'a')},
        {std::string(2047, 'b'), std::string(2047, 'b')},
        {"\"" + std::string(2047, 'c') + "\"", std::string(2047, 'c')},
        {"x" + chinese, "x" + expectedChinese}, // exactly 2047 bytes
        {chinese, expectedChinese},             // byte 2047 would split a character: 2046 bytes
    };
    for (const Case& c : cases) {
        writeBytes("[s]\r\nk=" + c.stored + "\r\n");
        // A new ProfileFile for each case reads the file that was just written.
        const std::string value = ProfileFile(path).readString("s", "k");
        EXPECT_EQ(value.size(), c.expected.size()) << c.stored.size() << " bytes stored";
        EXPECT_TRUE(value == c.expected) << c.stored.size() << " bytes stored";
    }
}

// dblist is read whole even beyond three times ProfileValueLimit, while dbdirectory keeps the
// usual cut; gbkList is the file's spelling of dblist.
TEST_F(SettingsFileTest, PlanIsReadWholeHoweverLong) {
    // 200 databases with long names, well past the 2047 bytes the other keys are cut at.
    std::string dblist, gbkList;
    for (int i = 0; i < 200; ++i) {
        const std::string name = "database_with_a_rather_long_name_" + std::to_string(i);
        dblist += (i ? "," : "") + name + "销售";
        gbkList += (i ? "," : "") + name + "\xCF\xFA\xCA\xDB";
    }
    ASSERT_GT(gbkList.size(), 3 * ProfileValueLimit);
    // A 3000-byte directory is over the limit, so only its first ProfileValueLimit bytes come
    // back.
    const std::string longDirectory = "/backups/" + std::string(3000, 'd') + "/";
    writeBytes("[dbbackup]\r\ndblist=" + gbkList + "\r\ndbdirectory=" + longDirectory + "\r\n");
    const BackupSettings settings = loadBackupSettings(ProfileFile(path));
    EXPECT_TRUE(settings.dblist == dblist) << settings.dblist.size() << " of " << dblist.size() << " bytes";
    EXPECT_EQ(settings.dbdirectory, longDirectory.substr(0, ProfileValueLimit)) << "other keys keep the cut";

    // Saved again unchanged, it stays whole on disk too.
    ProfileFile file(path);
    // The save must write the full list back, so a second load still gets every name.
    saveBackupPlan(file, settings);
    EXPECT_TRUE(loadBackupSettings(file).dblist == dblist);
}

// Each case starts from its own bytes and checks every byte after one write. An existing key stays
// in place but is rewritten as name=value, keeping the file's spelling of the name. A new key goes
// after the section's last key line, before any blank or comment lines. A missing section is added
// at the end, and new lines end like the file's own lines.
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
        {"LF-only lines stay as they were", "[a]\nk=1\nx=2\n[b]\nk=3\n", "b", "K", "4", "[a]\nk=1\nx=2\n[b]\nk=4\n"},
        {"LF-only file, key appended", "[a]\nk=1\n\n[b]\nk=3\n", "A", "new", "n", "[a]\nk=1\nnew=n\n\n[b]\nk=3\n"},
        {"last line without a line end", "[a]\nk=1", "a", "j", "2", "[a]\nk=1\nj=2\n"},
        {"new section after a last line without a line end", "[a]\nk=1", "b", "j", "2", "[a]\nk=1\n[b]\nj=2\n"},
        {"first of two duplicate keys", "[a]\r\nk=1\r\nk=2\r\n", "a", "k", "3", "[a]\r\nk=3\r\nk=2\r\n"},
        {"new file", "", "dbclient", "dbmode", "1", "[dbclient]\r\ndbmode=1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file so the "new file" case starts with no file at all rather than an empty
        // one.
        fs::remove(path);
        if (!c.before.empty())
            writeBytes(c.before);
        ProfileFile(path).writeString(c.section, c.key, c.value);
        EXPECT_EQ(readBytes(), c.after);
    }
}

// Saves login and plan into a file that holds only a comment, then checks the exact bytes, with
// the UTF-8 values turned into GBK. It loads every field back, then saves changed login fields
// twice: the second save must give the same bytes and leave [dbbackup] untouched.
TEST_F(SettingsFileTest, SavedSettingsLoadBackAndASecondSaveRewritesTheSameLines) {
    BackupSettings settings;
    settings.dbmode = "2";
    settings.ServerIP = "srv\\SQL2008";
    settings.UserID = "sa";
    // A password holding "=", ";", a blank and quotes is written as it is and reads back the same,
    // since its quotes do not enclose the whole value.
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
    // Empty fields are written as "key=" lines, not removed.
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

// lastrun is written only by saveLastRun, after the keys saveBackupPlan writes, and a later save
// of the plan keeps its value. saveBackupPlan also writes dbdirectory and deleterangeday when they
// were never set.
TEST_F(SettingsFileTest, LastRunIsWrittenOnItsOwnAfterThePlanAndLoadsBack) {
    BackupSettings settings;
    settings.dblist = "sales";
    settings.dbtime = "01:45";
    ProfileFile file(path);
    saveBackupPlan(file, settings);
    settings.lastrun = "2026-12-20T01:45Z";
    saveLastRun(file, settings);
    EXPECT_EQ(readBytes(), "[dbbackup]\r\ndblist=sales\r\ndbtime=01:45\r\ndbdirectory=\r\ndeleterangeday=0\r\n"
                           "lastrun=2026-12-20T01:45Z\r\n");
    EXPECT_EQ(loadBackupSettings(file).lastrun, "2026-12-20T01:45Z");
    saveBackupPlan(file, settings); // saving the plan again leaves lastrun where it is
    EXPECT_EQ(loadBackupSettings(file).lastrun, "2026-12-20T01:45Z");
}

// Loading from a missing file gives empty strings and zero, except Encrypt, which defaults to
// "require"; nothing creates the file.
TEST_F(SettingsFileTest, NoFileReadsAsEmptySettings) {
    const BackupSettings settings = loadBackupSettings(ProfileFile(path));
    for (const std::string* field : {&settings.dbmode, &settings.ServerIP, &settings.UserID, &settings.Password,
                                     &settings.dblist, &settings.dbtime, &settings.dbdirectory, &settings.lastrun})
        EXPECT_EQ(*field, "");
    EXPECT_EQ(settings.deleterangeday, 0);
    EXPECT_EQ(settings.Encrypt, "require") << "encryption is required unless the file says otherwise";
    EXPECT_EQ(settings.CAFile, "");
    // readInteger returns the caller's default when the key is missing.
    EXPECT_EQ(ProfileFile(path).readInteger("dbbackup", "deleterangeday", 5), 5);
    EXPECT_FALSE(fs::exists(path));
}

// Each case holds text the file cannot store: a character GBK lacks, a line break that would start
// a new section, "=" in a key, a key with a character GBK lacks, or bytes that are not UTF-8. The
// write must throw ConvertError with the old bytes still in place and no temporary file left
// behind.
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

// An IoError message names the path and, when the path is not a regular file, adds the reason.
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

    // A parent directory that does not exist makes the write fail with the plain message.
    const fs::path inMissingDir = dir / "missing" / SettingsFileName;
    expectRefused(inMissingDir, "Unable to write to " + inMissingDir.string());

    // A directory at the settings path is refused for reading as well as for writing.
    fs::create_directory(path);
    expectRefused(path, expectedMessage + ": it is not a regular file");
    EXPECT_THROW(ProfileFile(path).readString("dbclient", "Password"), IoError);
    fs::remove(path);

    // A file size limit refuses the write part-way, as a full disk does, and applies to root too.
    const std::string before = "[dbclient]\r\nPassword=old\r\n";
    writeBytes(before);
    {
        // A 1024-byte limit, well under the 4000-byte password, so the write fails part-way while
        // the limit stands; afterwards the old bytes must be intact and no temporary file may
        // remain.
        const FileSizeLimit limit(1024);
        expectRefused(path, expectedMessage);
    }
    EXPECT_EQ(readBytes(), before);
    EXPECT_EQ(dirEntries(), std::set<std::string>{SettingsFileName});
}

// Runs the write as an unprivileged user, so permission bits apply. In the first case the file is
// read-only. In the second, the file belongs to that user and is writable but the directory is
// not, and the write must still fail, so writing the file in place alone is not enough for it.
TEST_F(SettingsFileTest, ReadOnlyFileOrDirectoryRefusesTheWriteForAnOrdinaryUser) {
    // The child takes this uid and gid, and the file is given the same owner before each case.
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
                    // The exit code tells the parent what happened: 0 for the expected IoError, 2
                    // for an IoError with another message, 1 for no error, and 3 if giving up root
                    // failed.
                    std::_Exit(error.what() == "Unable to write to " + path.string() ? 0 : 2);
                }
                std::_Exit(1);
            },
            ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(readBytes(), before);
        EXPECT_EQ(dirEntries(), std::set<std::string>{SettingsFileName});
    }
}

// Every write, even one that leaves the value unchanged, sets the file to owner read and write,
// but a mode that is already narrower, such as owner read only, is kept.
TEST_F(SettingsFileTest, EveryWriteLeavesTheFileOwnerOnly) {
    auto mode = [&] { return fs::status(path).permissions(); };
    const fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
    // A write to a missing file creates it owner-only.
    ProfileFile file(path);
    file.writeString("dbclient", "Password", "secret");
    EXPECT_EQ(mode(), ownerOnly) << "a new file";

    struct Case {
        const char* name;
        fs::perms before;
        const char* value;
        fs::perms after;
    };
    const Case cases[] = {
        {"0644 by hand, changed write", fs::perms(0644), "other", ownerOnly},
        {"0644 by hand, unchanged write", fs::perms(0644), "other", ownerOnly},
        {"0777, unchanged write", fs::perms::all, "other", ownerOnly},
        {"0640, changed write", fs::perms(0640), "third", ownerOnly},
        {"0400, unchanged write: narrowed, never widened", fs::perms::owner_read, "third", fs::perms::owner_read},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::permissions(path, c.before);
        file.writeString("dbclient", "Password", c.value);
        EXPECT_EQ(mode(), c.after);
    }
}

// A child process writes a long and a short password in turn, without end, and the parent kills it
// at a random moment. The file must then hold exactly one of the two whole states, and only the
// settings file or its dot-prefixed ".tmp" name may be present.
TEST_F(SettingsFileTest, KilledWriterNeverLeavesATornFile) {
    // A few hundred lines around the key, so that each write takes a while.
    std::string head = "; settings\r\n[dbbackup]\r\n";
    std::string tail = "UserID=sa\r\n[other]\r\n";
    for (int i = 0; i < 400; ++i) {
        head += "key" + std::to_string(i) + "=" + GbkNotice + std::to_string(i) + "\r\n";
        tail += "more" + std::to_string(i) + "=" + std::string(40, 'x') + "\r\n";
    }
    head += "[dbclient]\r\n";
    // The whole file as it stands with the given GBK password bytes between the 400-line head and
    // the tail.
    auto state = [&](const std::string& gbkValue) { return head + "Password=" + gbkValue + "\r\n" + tail; };
    // 1000 copies of 密 make a 2000-byte GBK value, under the 2047-byte cut, so the value reads
    // back whole.
    std::string longValue, longGbk;
    for (int i = 0; i < 1000; ++i) {
        longValue += "密";
        longGbk += GbkPassword.substr(0, 2);
    }
    const std::string shortState = state("s");
    const std::string longState = state(longGbk);
    writeBytes(shortState);

    // A fixed seed gives the same kill delays on every run.
    std::mt19937 random(20240611);
    std::set<bool> seen;
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child signals only after its first write is done, so each kill falls after at least
        // one complete write.
        if (child == 0) {
            ::close(ready[0]);
            try {
                ProfileFile file(path);
                // Odd i writes the long value and even i the short one, so each write changes the
                // file.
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
        // Waits up to 30 ms so the kills land at different points of a write.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child loops forever, so any exit other than by the signal means a write threw.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";

        const std::string bytes = readBytes();
        ASSERT_TRUE(bytes == shortState || bytes == longState) << bytes.size() << " bytes";
        // Records which state was found; the number of distinct states is reported as a test
        // property.
        seen.insert(bytes == longState);
        // The password read back must match whichever state the file holds, as UTF-8.
        EXPECT_EQ(loadBackupSettings(ProfileFile(path)).Password, bytes == longState ? longValue : "s");
        // A killed writer may leave the temporary file behind; nothing else may appear.
        for (const std::string& name : dirEntries())
            EXPECT_TRUE(name == SettingsFileName || name == "." + std::string(SettingsFileName) + ".tmp") << name;
    }
    // The next write that changes the file clears a temporary name a killed writer left behind. (A write of the
    // value the file already holds writes nothing, so it must be a third value.)
    ProfileFile(path).writeString("dbclient", "Password", "t");
    EXPECT_EQ(readBytes(), state("t"));
    EXPECT_EQ(dirEntries(), std::set<std::string>{SettingsFileName});
    RecordProperty("states seen", static_cast<int>(seen.size()));
}

// --- the rules of the Windows profile functions, each with the file's bytes and the answers they give ---

/// One read: the file's bytes, the key looked up, and the value the profile functions return for it
/// ("<default>" when they return the default).
struct ReadCase {
    const char* name;
    std::string bytes;
    const char* section;
    const char* key;
    std::string expected;
};

/// One write: the file's bytes before, the key and value written, the bytes after.
struct WriteCase {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
};

// Runs tables of cases against the shared path: expectReads writes each case's bytes and compares
// the value read, with "<default>" as the default; expectWrites compares the bytes left after one
// write.
class ProfileRuleTest : public SettingsFileTest {
protected:
    void expectReads(const std::vector<ReadCase>& cases) {
        for (const ReadCase& c : cases) {
            SCOPED_TRACE(c.name);
            writeBytes(c.bytes);
            EXPECT_EQ(ProfileFile(path).readString(c.section, c.key, "<default>"), c.expected);
        }
    }
    void expectWrites(const std::vector<WriteCase>& cases) {
        for (const WriteCase& c : cases) {
            SCOPED_TRACE(c.name);
            writeBytes(c.before);
            ProfileFile(path).writeString(c.section, c.key, c.value);
            EXPECT_EQ(readBytes(), c.after);
        }
    }
};

// Integers allow only spaces before an optional sign, then decimal digits or hex after 0x or $.
// Hex wraps to 32 bits, so 0x80000000 is -2147483648 and 0xFFFFFFFF is -1; leading zeros are free,
// but a 33rd bit is refused, as is decimal outside the 32-bit range. A value that does not parse
// gives readInteger's default (77) and loadBackupSettings's 0.
TEST_F(ProfileRuleTest, IntegersTakeSpacesASignAndDecimalOrHexWrappingTo32Bits) {
    struct Case {
        std::string stored; // as it stands after "deleterangeday=" in the file
        std::optional<std::int32_t> expected;
    };
    const Case cases[] = {
        {"31", 31},
        {"0x1F", 31},
        {"$1f", 31},
        {"-$10", -16},
        {"-0x10", -16},
        {"\" +7\"", 7}, // spaces before the sign, inside quotes
        {"\"  -0X1f\"", -31},
        {"0x7FFFFFFF", 2147483647},
        {"0x80000000", -2147483647 - 1},
        {"0xFFFFFFFF", -1},
        {"$FFFFFFFF", -1},
        {"-0x80000000", -2147483647 - 1},
        {"0x00000000FFFFFFFF", -1}, // leading zeros add no bits
        {"0x100000000", std::nullopt},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"-2147483648", -2147483647 - 1},
        {"-2147483649", std::nullopt},
        {"\"\t5\"", std::nullopt}, // a tab is no space here
        {"\"5 \"", std::nullopt},  // a trailing blank inside quotes
        {"--5", std::nullopt},
        {"+-5", std::nullopt},
        {"- 5", std::nullopt},
        {"0x", std::nullopt},
        {"$", std::nullopt},
        {"0x-5", std::nullopt},
        {"$0x5", std::nullopt},
        {"\xA3\xB1\xA3\xB2", std::nullopt}, // fullwidth digits １２
        {"12abc", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // Each stored form goes into the file raw after the key, quotes included.
        writeBytes("[dbbackup]\r\ndeleterangeday=" + c.stored + "\r\n");
        const ProfileFile file(path);
        // value_or turns a refusal into the default each reader uses.
        EXPECT_EQ(file.readInteger("dbbackup", "deleterangeday", 77), c.expected.value_or(77));
        EXPECT_EQ(loadBackupSettings(file).deleterangeday, c.expected.value_or(0));
    }
}

// Ctrl-Z counts as a blank along with space, tab, VT and FF: it is trimmed around names, section
// names and values and before a quote, but kept inside a value. The ideographic space and 0xA0 are
// not blanks; a lone 0xA0 comes back as U+FFFD.
TEST_F(ProfileRuleTest, BlanksAroundNamesAndValuesIncludeCtrlZ) {
    expectReads({
        {"Ctrl-Z after the value", "[s]\r\nk=v\x1A\r\n", "s", "k", "v"},
        {"Ctrl-Z at the end of the file", "[s]\r\nk=v\x1A", "s", "k", "v"},
        {"Ctrl-Z around the name", "[s]\r\n\x1Ak\x1A=v\r\n", "s", "k", "v"},
        {"Ctrl-Z around the section name", "[\x1As\x1A]\x1A\r\nk=v\r\n", "s", "k", "v"},
        {"Ctrl-Z before a quoted value", "[s]\r\nk=\x1A\"v \"\x1A\r\n", "s", "k", "v "},
        {"TAB, VT and FF", "[s]\r\n\t\v\fk\t=\f v\v\t\r\n", "s", "k", "v"},
        {"Ctrl-Z inside the value stays", "[s]\r\nk=a\x1A-\r\n", "s", "k", "a\x1A-"},
        {"ideographic space is no blank", "[s]\r\nk=\xA1\xA1v\xA1\xA1\r\n", "s", "k", "\u3000v\u3000"},
        {"0xA0 is no blank", "[s]\r\nk=v\xA0\r\n", "s", "k", "v\uFFFD"},
    });
    // A Ctrl-Z on a line of its own is a blank line, not a key: a new key goes before it.
    expectWrites({{"Ctrl-Z line at the end", "[s]\r\nk=v\r\n\x1A", "s", "j", "1", "[s]\r\nk=v\r\nj=1\r\n\x1A"}});
}

// When a section name appears more than once, ignoring case, reads see only the first copy, and a
// write adds or changes keys there, even when a later copy already holds the key.
TEST_F(ProfileRuleTest, OnlyTheFirstCopyOfASectionCounts) {
    const std::string twice = "[a]\r\nx=1\r\n[b]\r\ny=2\r\n[A]\r\nx=9\r\nz=3\r\n[a]\r\nw=4\r\n";
    expectReads({
        {"key of the first copy", twice, "a", "x", "1"},
        {"key only in the second copy", twice, "a", "z", "<default>"},
        {"key only in the third copy", twice, "A", "w", "<default>"},
        {"section between the copies", twice, "b", "y", "2"},
        {"first copy empty", "[a]\r\n[a]\r\nx=1\r\n", "a", "x", "<default>"},
    });
    expectWrites({
        {"key of a later copy goes into the first", twice, "a", "z", "5",
         "[a]\r\nx=1\r\nz=5\r\n[b]\r\ny=2\r\n[A]\r\nx=9\r\nz=3\r\n[a]\r\nw=4\r\n"},
        {"key of both copies changes in the first", twice, "A", "x", "6",
         "[a]\r\nx=6\r\n[b]\r\ny=2\r\n[A]\r\nx=9\r\nz=3\r\n[a]\r\nw=4\r\n"},
        {"empty first copy", "[a]\r\n[a]\r\nx=1\r\n", "a", "x", "2", "[a]\r\nx=2\r\n[a]\r\nx=1\r\n"},
    });
}

// A line that starts with "[" but has no "]" ends no section and defines no key, so the lines
// after it stay in the section before. "[c]]" names the section "c]", and a "]" that is the second
// byte of a two-byte GBK character does not close the name.
TEST_F(ProfileRuleTest, BracketWithoutCloseIsNeitherSectionNorKey) {
    const std::string open = "[a]\r\nx=1\r\n[b\r\ny=2\r\n[c]]\r\nz=3\r\n";
    expectReads({
        {"lines under it stay in the section before", open, "a", "y", "2"},
        {"no section of its name", open, "b", "y", "<default>"},
        {"not a key of the section before", open, "a", "[b", "<default>"},
        {"a second \"]\" ends the name", open, "c]", "z", "3"},
        {"\"]\" as the second byte of a character is no close", "[s]\r\n[\x81]\r\nk=1\r\n", "s", "k", "1"},
        {"\"=\" in it makes no key", "[a]\r\n[b=1\r\n", "a", "[b", "<default>"},
    });
    expectWrites({{"new key after the lines under it", open, "a", "w", "4",
                   "[a]\r\nx=1\r\n[b\r\ny=2\r\nw=4\r\n[c]]\r\nz=3\r\n"}});
}

// A NUL byte ends the name or value it stands in, and blanks and quotes before it are handled as
// they would be at a line end; a line that starts with NUL is a key with an empty name, not a
// section header.
TEST_F(ProfileRuleTest, NulEndsTheNameOrValueItStandsIn) {
    using namespace std::string_literals;
    expectReads({
        {"in a value", "[s]\r\nk=a\0b\r\n"s, "s", "k", "a"},
        {"in a name", "[s]\r\nn\0x=1\r\n"s, "s", "n", "1"},
        {"the whole name is not found", "[s]\r\nn\0x=1\r\n"s, "s", "nx", "<default>"},
        {"blanks before it", "[s]\r\nk = a \0 b\r\n"s, "s", "k", "a"},
        {"quotes before it", "[s]\r\nk=\"a\"\0b\"\r\n"s, "s", "k", "a"},
        {"at the start of a value", "[s]\r\nk=\0b\r\n"s, "s", "k", ""},
        {"in a section name", "[s\0t]\r\nk=1\r\n"s, "s", "k", "1"},
        {"a NUL line is a key of no name", "[s]\r\n\0[t]\r\nk=1\r\n"s, "s", "k", "1"},
    });
    // A write whose value matches what is read keeps the line's bytes, NUL included; a changed
    // value rewrites the whole line.
    expectWrites({
        {"a changed value replaces the line", "[s]\r\nn\0x=1\r\n"s, "s", "n", "2", "[s]\r\nn=2\r\n"},
        {"the value it reads is unchanged", "[s]\r\nk=a\0b\r\n"s, "s", "k", "a", "[s]\r\nk=a\0b\r\n"s},
    });
}

// A write that stores the value already read changes nothing. New lines end like the file's first
// line break, or CR LF when the file has none, and a changed line keeps its own break or its lack
// of one.
TEST_F(ProfileRuleTest, AWriteChangesOneLineAndAddsLinesLikeTheFilesOwn) {
    expectWrites({
        {"same value", "[s]\r\nk=v\r\n", "s", "k", "v", "[s]\r\nk=v\r\n"},
        {"same value, other spelling and blanks", "[S]\n  K = \"v\"  \nj=1", "s", "k", "v", "[S]\n  K = \"v\"  \nj=1"},
        {"same empty value of a bare key", "[s]\nk\n", "s", "k", "", "[s]\nk\n"},
        {"LF: changed value keeps the line's LF", "[s]\nk=1\nj=2\n", "s", "k", "3", "[s]\nk=3\nj=2\n"},
        {"LF: new key", "[s]\nk=1\n\n[t]\n", "s", "j", "2", "[s]\nk=1\nj=2\n\n[t]\n"},
        {"LF: new section", "[s]\nk=1\n", "t", "j", "2", "[s]\nk=1\n[t]\nj=2\n"},
        {"LF: new key after a last line without a break", "[s]\nk=1", "s", "j", "2", "[s]\nk=1\nj=2\n"},
        {"LF: changed last line without a break", "[s]\nk=1", "s", "k", "2", "[s]\nk=2"},
        {"lone CR", "[s]\rk=1\r", "s", "j", "2", "[s]\rk=1\rj=2\r"},
        {"mixed: each replaced line keeps its own break", "[s]\nk=1\r\nj=2\n", "s", "k", "3", "[s]\nk=3\r\nj=2\n"},
        {"mixed: new lines end like the first line", "[s]\nk=1\r\n", "s", "j", "2", "[s]\nk=1\r\nj=2\n"},
        {"no line break anywhere: CR LF", "; note", "s", "k", "1", "; note\r\n[s]\r\nk=1\r\n"},
    });
}

// Unchanged writes must not replace the file: the inode and the modification and change times stay
// the same. The modification time is first set to a fixed past time so a rewrite would show. After
// that, a real save into an LF-only file must add no CR.
TEST_F(SettingsFileTest, UnchangedWriteLeavesBytesAndTimeChangedWriteInAnLfFileOnlyLf) {
    const std::string lfFile = "; by hand\n[dbclient]\ndbmode=2\nServerIP = srv \n\n[dbbackup]\ndblist=a,b\n";
    writeBytes(lfFile);
    ::chmod(path.c_str(), 0600);
    // The first entry is the access time and the second the modification time.
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    ProfileFile file(path);
    BackupSettings settings = loadBackupSettings(file);
    file.writeString("dbclient", "dbmode", "2");
    file.writeString("dbclient", "serverip", "srv");
    // The quoted "a,b" reads back as a,b, which is the value already stored.
    file.writeString("dbbackup", "DBLIST", "\"a,b\"");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(readBytes(), lfFile);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // The change time moves on any write or metadata change, including a chmod, so equal change
    // times show the writes touched nothing.
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);

    settings.dblist = "a,b,c";
    settings.deleterangeday = 7;
    saveLogin(file, settings);
    saveBackupPlan(file, settings);
    const std::string changed = readBytes();
    EXPECT_EQ(changed.find('\r'), std::string::npos) << changed;
    EXPECT_EQ(changed,
              "; by hand\n[dbclient]\ndbmode=2\nServerIP = srv \nUserID=\nPassword=\nEncrypt=require\nCAFile=\n\n"
              "[dbbackup]\ndblist=a,b,c\ndbtime=\ndbdirectory=\ndeleterangeday=7\n");
}

// Mixes the rules: a Ctrl-Z after a value, a NUL ending a value, an unclosed bracket, second
// copies of [DBCLIENT] and [dbbackup], and 0xFFFFFFFF, which reads as -1. Password and dbtime
// exist only in the later copies, so they read as empty.
TEST_F(SettingsFileTest, FileMixingTheRulesReadsAndWritesAsTheProfileFunctions) {
    using namespace std::string_literals;
    const std::string bytes = "; copied from a Windows machine, edited on Linux\n"
                              "[dbclient]\n"
                              "dbmode=2\x1A\n"
                              "ServerIP=srv\0ignored\n"
                              "[dbbackup\n" // no "]": still dbclient
                              "UserID = sa\n"
                              "[dbbackup]\n"
                              "dblist=a,b\n"
                              "deleterangeday=0xFFFFFFFF\n"
                              "[DBCLIENT]\n" // a second copy: ignored
                              "Password=second\n"
                              "[dbbackup]\n"
                              "dbtime=01:45\n"
                              "\x1A"s;
    writeBytes(bytes);
    const BackupSettings settings = loadBackupSettings(ProfileFile(path));
    EXPECT_EQ(settings.dbmode, "2");
    EXPECT_EQ(settings.ServerIP, "srv");
    EXPECT_EQ(settings.UserID, "sa");
    EXPECT_EQ(settings.Password, "");
    EXPECT_EQ(settings.dblist, "a,b");
    EXPECT_EQ(settings.dbtime, "");
    EXPECT_EQ(settings.deleterangeday, -1);

    // Saving what was read changes only the keys that read differently, in the first copies, with LF.
    BackupSettings saved = settings;
    saved.Password = "p";
    saved.dbtime = "02:00";
    saved.deleterangeday = 3;
    ProfileFile file(path);
    saveLogin(file, saved);
    saveBackupPlan(file, saved);
    // Changed keys are rewritten in the first copies, and new keys are appended after the last key
    // line of those copies, with LF; keys that read the same keep their odd bytes.
    EXPECT_EQ(readBytes(), "; copied from a Windows machine, edited on Linux\n"
                           "[dbclient]\n"
                           "dbmode=2\x1A\n"
                           "ServerIP=srv\0ignored\n"
                           "[dbbackup\n"
                           "UserID = sa\n"
                           "Password=p\n"
                           "Encrypt=require\n"
                           "CAFile=\n"
                           "[dbbackup]\n"
                           "dblist=a,b\n"
                           "deleterangeday=3\n"
                           "dbtime=02:00\n"
                           "dbdirectory=\n"
                           "[DBCLIENT]\n"
                           "Password=second\n"
                           "[dbbackup]\n"
                           "dbtime=01:45\n"
                           "\x1A"s);
}

// parseProfileInteger applies the same rules to a bare string and returns its second argument, 0
// when it is left out, for any text that does not parse.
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
        {"0xFFFFFFFF", -1},
        {"99999999999999999999", 0},
        {"0x", 0},
        {"\t5", 0},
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
    EXPECT_EQ(parseProfileInteger("0x100000000", 42), 42);
    EXPECT_EQ(parseProfileInteger("0x", -1), -1);
}

} // namespace
} // namespace corvessa
