/*
 * Maps BackupSettings to and from the settings profile. Loading reads the file text once and takes
 * every key from that one copy with profileValue, so the fields agree with each other. Saving
 * writes through ProfileFile one key per call, in login, plan and last-run groups that callers
 * write separately.
 */
#include "core/BackupSettings.h"

#include "core/ProfileFile.h"

namespace corvessa {

BackupSettings loadBackupSettings(const ProfileFile& file) {
    // One read of the file, so all keys come from one state of it.
    const std::string content = file.readContent();
    // Cuts a value at maxBytes, ProfileValueLimit unless given; a key with no value reads as an
    // empty string.
    auto text = [&](const char* section, const char* key, std::size_t maxBytes = ProfileValueLimit) {
        return profileValue(content, section, key, maxBytes).value_or(std::string());
    };
    BackupSettings settings;
    settings.dbmode = text("dbclient", "dbmode");
    settings.ServerIP = text("dbclient", "ServerIP");
    settings.UserID = text("dbclient", "UserID");
    settings.Password = text("dbclient", "Password");
    settings.Encrypt = text("dbclient", "Encrypt");
    // An empty Encrypt, whether missing or written empty, becomes "require".
    if (settings.Encrypt.empty())
        settings.Encrypt = "require";
    settings.CAFile = text("dbclient", "CAFile");
    // The plan is read whole: a cut would silently drop the databases past it.
    settings.dblist = text("dbbackup", "dblist", std::string::npos);
    settings.dbtime = text("dbbackup", "dbtime");
    settings.dbdirectory = text("dbbackup", "dbdirectory");
    // The only numeric key; its text goes through parseProfileInteger with 0 as the second
    // argument.
    settings.deleterangeday = parseProfileInteger(text("dbbackup", "deleterangeday"), 0);
    settings.lastrun = text("dbbackup", "lastrun");
    return settings;
}

// A write that throws leaves the keys before it already written.
void saveLogin(ProfileFile& file, const BackupSettings& settings) {
    file.writeString("dbclient", "dbmode", settings.dbmode);
    file.writeString("dbclient", "ServerIP", settings.ServerIP);
    file.writeString("dbclient", "UserID", settings.UserID);
    file.writeString("dbclient", "Password", settings.Password);
    file.writeString("dbclient", "Encrypt", settings.Encrypt);
    file.writeString("dbclient", "CAFile", settings.CAFile);
}

void saveBackupPlan(ProfileFile& file, const BackupSettings& settings) {
    file.writeString("dbbackup", "dblist", settings.dblist);
    file.writeString("dbbackup", "dbtime", settings.dbtime);
    file.writeString("dbbackup", "dbdirectory", settings.dbdirectory);
    file.writeInteger("dbbackup", "deleterangeday", settings.deleterangeday);
}

void saveLastRun(ProfileFile& file, const BackupSettings& settings) {
    file.writeString("dbbackup", "lastrun", settings.lastrun);
}

} // namespace corvessa
