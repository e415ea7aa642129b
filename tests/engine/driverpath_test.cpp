/*
 * Tests how findDriver picks the ODBC driver library. A file in the multiarch folder comes first,
 * then the drivers registered with unixODBC, which reach findDriver through a DriverLookup pairing
 * a folder with a function that lists the entries. When nothing usable is found, findDriver throws
 * DataError with a message and SQL state that the tests check. registeredDrivers is read from an
 * odbcinst.ini pointed to by environment variables. One test runs against this machine's own
 * packaged driver.
 */
#include "engine/DriverPath.h"

#include "core/Errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace corvessa {
namespace {

namespace fs = std::filesystem;

/// A temporary tree: "arch/" stands for the multiarch driver folder, "elsewhere/" for drivers installed by hand.
class DriverPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart; remove_all clears what an earlier
        // run with the same id left.
        root_ = fs::temp_directory_path() / ("driverpath-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(arch());
        fs::create_directories(elsewhere());
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path arch() const { return root_ / "arch"; }
    fs::path elsewhere() const { return root_ / "elsewhere"; }
    // Creates or truncates the file, writing a few bytes.
    static void touch(const fs::path& path) { std::ofstream(path) << "ELF"; }

    // The list is captured by value, so the function stays valid after the caller's vector is
    // gone.
    DriverLookup lookup(std::vector<RegisteredDriver> registered) const {
        return {arch(), [registered] { return registered; }};
    }

    fs::path root_;
};

TEST_F(DriverPathTest, PrefersTheMultiarchFolderThenTheRegisteredDrivers) {
    touch(elsewhere() / "libtdsodbc.so");
    touch(elsewhere() / "libtdsodbc-custom.so");
    const std::string byHand = (elsewhere() / "libtdsodbc.so").string();
    // Each case pairs the registered entries with the expected result, either a full path or a
    // braced name; an empty driver means findDriver must throw DataError.
    struct Case {
        const char* what;
        bool inMultiarchFolder;
        std::vector<RegisteredDriver> registered;
        std::string driver;
    } cases[] = {
        {"installed by the package", true, {{"FreeTDS", byHand}}, (arch() / "libtdsodbc.so").string()},
        {"registered by path", false, {{"FreeTDS", byHand}}, byHand},
        {"FreeTDS entry first",
         false,
         {{"TDS", byHand}, {"FreeTDS", (elsewhere() / "libtdsodbc-custom.so").string()}},
         (elsewhere() / "libtdsodbc-custom.so").string()},
        {"stale FreeTDS entry, another entry of the same driver",
         false,
         {{"FreeTDS", "/nowhere/libtdsodbc.so"}, {"Sybase", "/nowhere/libother.so"}, {"TDS", byHand}},
         byHand},
        {"bare file name unixODBC resolves", false, {{"FreeTDS", "libtdsodbc.so"}}, "{FreeTDS}"},
        {"an entry of another driver only", false, {{"PostgreSQL", byHand + ".not"}}, ""},
        {"a path that cannot stand in the string", false, {{"FreeTDS", "/no;where/libtdsodbc.so"}}, ""},
    };
    // The table runs in one fixture, so the multiarch file is removed before every case; otherwise
    // an earlier case's file would win over the registered entries.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(arch() / "libtdsodbc.so");
        if (c.inMultiarchFolder)
            touch(arch() / "libtdsodbc.so");
        if (c.driver.empty())
            EXPECT_THROW(findDriver(lookup(c.registered)), DataError);
        else
            EXPECT_EQ(findDriver(lookup(c.registered)), c.driver);
    }
}

// A registered bare file name that exists in the multiarch folder resolves to that folder's full
// path, not to the braced driver name.
TEST_F(DriverPathTest, ABareFileNameInTheMultiarchFolderIsUsedByPath) {
    touch(arch() / "libtdsodbc.so.0");
    EXPECT_EQ(findDriver(lookup({{"FreeTDS", "libtdsodbc.so.0"}})), (arch() / "libtdsodbc.so.0").string());
}

TEST_F(DriverPathTest, AMissingDriverSaysWhereItLookedAndWhatToInstall) {
    try {
        findDriver(lookup({}));
        FAIL() << "no driver was found, yet no error was raised";
    } catch (const DataError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find((arch() / "libtdsodbc.so").string()), std::string::npos) << message;
        EXPECT_NE(message.find("odbcinst.ini"), std::string::npos) << message;
        EXPECT_NE(message.find("tdsodbc"), std::string::npos) << message;
        EXPECT_EQ(error.sqlState(), "IM002");
    }
    // A default DriverLookup has neither a folder nor a function to list registered drivers, and
    // must still throw DataError.
    EXPECT_THROW(findDriver(DriverLookup{}), DataError) << "no multiarch folder and no registry";
}

// The [ODBC] section and [NoLibrary], which has no Driver key, are not drivers: only two entries
// come back, in file order.
TEST_F(DriverPathTest, ReadsTheDriversRegisteredWithUnixOdbc) {
    // unixODBC reads odbcinst.ini from the folder ODBCSYSINI names; each test runs in a process of its own.
    std::ofstream(root_ / "odbcinst.ini")
        << "[ODBC]\nTrace=No\n\n[FreeTDS]\nDescription=TDS\nDriver=" << (elsewhere() / "libtdsodbc.so").string()
        << "\n\n[PostgreSQL]\nDriver=psqlodbcw.so\n\n[NoLibrary]\nSetup=x.so\n";
    ASSERT_EQ(::setenv("ODBCSYSINI", root_.c_str(), 1), 0);
    ASSERT_EQ(::setenv("ODBCINSTINI", "odbcinst.ini", 1), 0);
    const std::vector<RegisteredDriver> drivers = registeredDrivers();
    ASSERT_EQ(drivers.size(), 2u);
    EXPECT_EQ(drivers[0].name, "FreeTDS");
    EXPECT_EQ(drivers[0].library, (elsewhere() / "libtdsodbc.so").string());
    EXPECT_EQ(drivers[1].name, "PostgreSQL");
    EXPECT_EQ(drivers[1].library, "psqlodbcw.so");

    touch(elsewhere() / "libtdsodbc.so");
    // registeredDrivers itself is passed as the lookup function; the folder does not exist, so the
    // registered FreeTDS path decides.
    EXPECT_EQ(findDriver({root_ / "no-multiarch-folder", registeredDrivers}), (elsewhere() / "libtdsodbc.so").string());
}

TEST(DriverPath, FindsThePackagedDriverOnThisMachine) {
    const fs::path packaged = systemDriverLookup().multiarchFolder / DriverFileName;
    if (!fs::exists(packaged))
        GTEST_SKIP() << packaged << " is not installed";
    EXPECT_EQ(findDriver(), packaged.string());
}

} // namespace
} // namespace corvessa
