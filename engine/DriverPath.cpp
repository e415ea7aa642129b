/*
 * Works out the DRIVER value for the FreeTDS ODBC driver on this machine. findDriver tries the
 * driver file in the multiarch folder first, then the entries unixODBC lists (registeredDrivers,
 * each with its Driver value from odbcinst.ini), turning the first fitting entry into a value
 * through driverOf, and throws when nothing fits. systemDriverLookup fills the lookup from the
 * build's multiarch name and the live unixODBC list; a caller may pass its own folder and entries
 * instead.
 */
#include "engine/DriverPath.h"

#include "core/Errors.h"

#include <odbcinst.h>

#include <sys/stat.h>

namespace corvessa {
namespace {

bool isFile(const std::filesystem::path& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts; a directory, a dangling
    // link or a missing path does not.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

/// A value that can stand unbraced after DRIVER= without ending or opening anything.
bool plainValue(const std::string& text) {
    return !text.empty() && text.find_first_of(";{}") == std::string::npos;
}

/// The DRIVER value of a registered entry, or nothing when its library is an absolute path that does not exist
/// (a stale entry).
std::optional<std::string> driverOf(const RegisteredDriver& entry, const std::filesystem::path& multiarchFolder) {
    const std::filesystem::path library(entry.library);
    // An absolute library that is missing or not plain gives nothing; it does not fall back to the
    // braced name.
    if (library.is_absolute())
        return isFile(library) && plainValue(entry.library) ? std::optional(entry.library) : std::nullopt;
    if (!multiarchFolder.empty() && isFile(multiarchFolder / library) && plainValue(multiarchFolder / library))
        return (multiarchFolder / library).string();
    // A bare file name that is not in the multiarch folder is left to unixODBC through its section
    // name; a name that holds a brace cannot be braced, so the entry is skipped.
    if (entry.name.find_first_of("{}") != std::string::npos)
        return std::nullopt;
    return "{" + entry.name + "}";
}

/// One value of odbcinst.ini through unixODBC; empty when missing.
std::string profileString(const char* section, const char* entry) {
    std::string buffer(64 * 1024, '\0');
    const int length =
        SQLGetPrivateProfileString(section, entry, "", buffer.data(), static_cast<int>(buffer.size()), "ODBCINST.INI");
    buffer.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return buffer;
}

} // namespace

std::vector<RegisteredDriver> registeredDrivers() {
    // The names come each ended by a zero byte, the list by a second one.
    std::string names(64 * 1024, '\0');
    WORD length = 0;
    // One byte is held back from the size given, so the buffer still ends in zero when the list
    // fills it, and the find below always meets a terminator.
    if (!SQLGetInstalledDrivers(names.data(), static_cast<WORD>(names.size() - 1), &length))
        return {};
    std::vector<RegisteredDriver> drivers;
    // The loop ends at the empty name that the closing second zero makes; entries without a Driver
    // value are dropped.
    for (std::size_t begin = 0; begin < names.size() && names[begin] != '\0';) {
        const std::size_t end = names.find('\0', begin);
        std::string name = names.substr(begin, end - begin);
        begin = end + 1;
        std::string library = profileString(name.c_str(), "Driver");
        if (!library.empty())
            drivers.push_back({std::move(name), std::move(library)});
    }
    return drivers;
}

DriverLookup systemDriverLookup() {
    DriverLookup lookup;
#ifdef CORVESSA_LIBRARY_ARCHITECTURE
    if (*CORVESSA_LIBRARY_ARCHITECTURE)
        lookup.multiarchFolder = std::filesystem::path("/usr/lib") / CORVESSA_LIBRARY_ARCHITECTURE / "odbc";
#endif
    lookup.registered = registeredDrivers;
    return lookup;
}

std::string findDriver(const DriverLookup& lookup) {
    if (!lookup.multiarchFolder.empty()) {
        const std::filesystem::path path = lookup.multiarchFolder / DriverFileName;
        if (isFile(path) && plainValue(path))
            return path.string();
    }
    // An empty registered function counts as no entries. The entry named FreeTDS wins over any
    // other entry with the driver file, whatever their order.
    const std::vector<RegisteredDriver> drivers =
        lookup.registered ? lookup.registered() : std::vector<RegisteredDriver>{};
    for (const RegisteredDriver& entry : drivers)
        if (entry.name == "FreeTDS")
            if (auto driver = driverOf(entry, lookup.multiarchFolder))
                return *driver;
    for (const RegisteredDriver& entry : drivers)
        if (std::filesystem::path(entry.library).filename() == DriverFileName)
            if (auto driver = driverOf(entry, lookup.multiarchFolder))
                return *driver;

    std::string places;
    if (!lookup.multiarchFolder.empty())
        places = (lookup.multiarchFolder / DriverFileName).string() + " does not exist, and ";
    throw DataError("The FreeTDS ODBC driver is not installed: " + places +
                        "no FreeTDS driver is registered with unixODBC (odbcinst.ini). Install the package tdsodbc.",
                    0, "IM002");
}

} // namespace corvessa
