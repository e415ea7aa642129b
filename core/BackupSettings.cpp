#include "core/BackupSettings.h"

#include "core/ProfileFile.h"

namespace corvessa {

BackupSettings loadBackupSettings(const ProfileFile& file) {
    // One read of the file, so the eight keys come from one state of it.
    const std::string content = file.readContent();
    auto text = [&](const char* section, const char* key) {
        return profileValue(content, section, key).value_or(std::string());
    };
    BackupSettings settings;
    settings.dbmode = text("dbclient", "dbmode");
    settings.ServerIP = text("dbclient", "ServerIP");
    settings.UserID = text("dbclient", "UserID");
    settings.Password = text("dbclient", "Password");
    settings.Encrypt = text("dbclient", "Encrypt");
    if (settings.Encrypt.empty())
        settings.Encrypt = "require";
    settings.CAFile = text("dbclient", "CAFile");
    settings.dblist = text("dbbackup", "dblist");
    settings.dbtime = text("dbbackup", "dbtime");
    settings.dbdirectory = text("dbbackup", "dbdirectory");
    settings.deleterangeday = parseProfileInteger(text("dbbackup", "deleterangeday"), 0);
    return settings;
}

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

} // namespace corvessa
