#pragma once

#include <cstdint>
#include <string>

namespace corvessa {

class ProfileFile;

/// Name of the settings file, which lives beside the executable.
inline constexpr const char* SettingsFileName = "AutoOrmitane.dat";

/// The in-memory mirror of the settings file, one field per key (texts are UTF-8). It is the single source of the
/// scheduled run and the purge; the window overwrites fields before the matching file write succeeds, so it may
/// differ from the file until the next start.
struct BackupSettings {
    // section dbclient
    std::string dbmode;   ///< "1" integrated login, "2" SQL Server login
    std::string ServerIP; ///< server address as typed: "host", "host\instance" or "host,port"
    std::string UserID;
    std::string Password;
    // section dbbackup
    std::string dblist;              ///< database names joined by ","
    std::string dbtime;              ///< daily start time, "HH:mm" with the locale's time separator
    std::string dbdirectory;         ///< target directory of the backup files, ending in the path separator
    std::int32_t deleterangeday = 0; ///< retention in days; 0 or less means no purge
    std::string lastrun = {}; ///< the last scheduled minute handled, in UTC: "yyyy-mm-ddThh:mmZ"; empty when unknown
    // section dbclient, how the connection is protected (last, so that the fields above keep their places)
    /// "require" (the default, also when the key is missing or empty) or "request"; any other text is kept as it
    /// stands, so that the program can refuse it with a clear message instead of guessing
    std::string Encrypt = "require";
    std::string CAFile{}; ///< PEM file of the authorities trusted to sign the server's certificate; empty: not verified
};

/// Reads the eight keys, lastrun, Encrypt and CAFile, in file order; missing keys read as empty (and 0), Encrypt as
/// "require". `dblist` is read whole, however long; the other texts are cut at ProfileValueLimit bytes as the profile
/// functions cut them.
BackupSettings loadBackupSettings(const ProfileFile& file);

/// Writes the six login keys of section "dbclient", in the order dbmode, ServerIP, UserID, Password, Encrypt, CAFile.
/// A failing write stops there; the keys already written stay written.
void saveLogin(ProfileFile& file, const BackupSettings& settings);

/// Writes the four plan keys of section "dbbackup", in the order dblist, dbtime, dbdirectory, deleterangeday.
/// A failing write stops there; the keys already written stay written.
void saveBackupPlan(ProfileFile& file, const BackupSettings& settings);

/// Writes lastrun into section "dbbackup". It changes at most once a day and when a plan is saved, apart from the
/// other plan keys, so it has a write of its own.
void saveLastRun(ProfileFile& file, const BackupSettings& settings);

} // namespace corvessa
