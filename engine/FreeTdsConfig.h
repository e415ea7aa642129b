#pragma once

#include <string>

namespace corvessa {

/// One server as a section of freetds.conf describes it. FreeTDS verifies a server's certificate only for a
/// connection made through such a section (Servername=) whose "ca file" is set; a DSN-less Server= connection never
/// reads one.
struct FreeTdsSection {
    std::string host;     ///< as ServerIP names it: FreeTDS checks this name against the certificate
    std::string port;     ///< empty for a named instance
    std::string instance; ///< empty unless the port is to be asked from the SQL Server Browser
    bool require = true;  ///< "encryption = require", else "request"
    std::string caFile;   ///< absolute path of the PEM file of trusted authorities
};

/// The name of a section that describes `section` in this process's own freetds.conf, adding it when it is new.
/// The file lies in a folder of its own (mode 0700, made on first use under $XDG_RUNTIME_DIR, else $TMPDIR, else
/// /tmp) and is removed when the process ends; FREETDSCONF names it from the first call on (or from
/// prepareFreeTdsConfig, which a program with threads calls at start). The file is replaced as a whole, so the driver
/// never reads half of it. Throws ConvertError for a value freetds.conf cannot carry (";", "#", line breaks, blanks at
/// either end or in a row, lines longer than the driver reads) and IoError when the folder or file cannot be written.
std::string freeTdsSection(const FreeTdsSection& section);

/// Makes this process's freetds.conf folder now and names the file in FREETDSCONF (the file itself is written with
/// the first section). A program with more than one thread calls it at start, before any other thread exists:
/// setenv is not safe against a getenv running on another thread, and the backup run's thread or Qt's own threads
/// may be reading the environment when the first section is asked for. Throws IoError when the folder cannot be
/// made.
void prepareFreeTdsConfig();

} // namespace corvessa
