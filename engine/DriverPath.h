#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvessa {

/// The file of the FreeTDS ODBC driver.
inline constexpr const char* DriverFileName = "libtdsodbc.so";

/// A driver entry registered with unixODBC (a section of odbcinst.ini).
struct RegisteredDriver {
    std::string name;    ///< the section name, e.g. "FreeTDS"
    std::string library; ///< its Driver value: a path, or a bare file name that unixODBC resolves itself
};

/// Where the driver is looked for.
struct DriverLookup {
    /// The ODBC driver folder of the machine's architecture, "/usr/lib/<multiarch>/odbc"; empty when the build
    /// knew no multiarch name.
    std::filesystem::path multiarchFolder;
    /// The drivers registered with unixODBC, in the order of its odbcinst.ini.
    std::function<std::vector<RegisteredDriver>()> registered;
};

/// The lookup of this machine: the multiarch folder known when the program was built, and the entries unixODBC
/// reads from its odbcinst.ini (the system's, or the one ODBCSYSINI / ODBCINSTINI name).
DriverLookup systemDriverLookup();

/// The drivers registered with unixODBC (SQLGetInstalledDrivers), each with its Driver value.
std::vector<RegisteredDriver> registeredDrivers();

/// The DRIVER value of the connection string, so that no driver path is assumed for one architecture:
///  1. the driver file in the multiarch folder, when it is there (what the tdsodbc package installs);
///  2. else a registered driver: the entry named "FreeTDS", or any entry whose library is libtdsodbc.so. An
///     absolute library path is used when the file exists; a bare file name when it lies in the multiarch folder,
///     and otherwise the entry's name in braces, so that unixODBC loads it as it loads it for every program.
/// Throws DataError (state IM002) naming the places looked at and the package to install when none is found.
std::string findDriver(const DriverLookup& lookup = systemDriverLookup());

} // namespace corvessa
