// Reading the database catalogue of a server with 32,767 databases: the session's readCatalogue against FreeTDS's
// own tsql running the same query against the same stand-in.

#include "bench/engine/Tsql.h"
#include "engine/ServerSession.h"
#include "tests/standin/StandIn.h"

#include <QTemporaryDir>

#include <cstdio>

using namespace corvessa;

namespace {

constexpr int Databases = 32767;
constexpr int Rounds = 7;
constexpr int Repeat = 20; ///< catalogue reads in one session, for the larger comparison

} // namespace

int main() {
    standin::Config config;
    for (int i = 1; i <= Databases; ++i)
        config.databases.push_back({"database_" + std::to_string(i)});
    config.logins = {{"sa", "secret"}};
    standin::StandInServer server(config);
    // One SQL Server login string serves every session opened below.
    const std::string connection =
        BuildConnectionString(LoginKind::SqlServer, "127.0.0.1," + std::to_string(server.port()), "sa", "secret");

    QTemporaryDir dir;
    const std::filesystem::path once = dir.filePath("once.sql").toStdString();
    const std::filesystem::path many = dir.filePath("many.sql").toStdString();
    const std::filesystem::path trivial = dir.filePath("trivial.sql").toStdString();
    // There are three inputs: one catalogue read, Repeat reads in one session, and "select 1" for
    // tsql's cost of connecting and logging in alone.
    bench::writeBatches(once, {CatalogueQuery});
    bench::writeBatches(many, std::vector<std::string>(Repeat, CatalogueQuery));
    bench::writeBatches(trivial, {"select 1"});

    std::size_t rows = 0;
    // Each call opens a new session, and rows keeps the last read's count for the check after the
    // rounds.
    auto session = [&](int reads) {
        ServerSession s;
        s.setConnectionString(connection);
        for (int i = 0; i < reads; ++i)
            rows = readCatalogue(s).size();
    };
    auto tsql = [&](const std::filesystem::path& input) { bench::runTsql(server.port(), "sa", "secret", input); };

    session(1); // warm up the driver and the stand-in
    tsql(once);
    std::vector<double> ours, theirs, ourLogin, theirLogin, ourMany, theirMany;
    for (int round = 0; round < Rounds; ++round) {
        ours.push_back(bench::timed([&] { session(1); }));
        theirs.push_back(bench::timed([&] { tsql(once); }));
        // This times only opening the session, with no query, as the counterpart to tsql running
        // "select 1".
        ourLogin.push_back(bench::timed([&] {
            ServerSession s;
            s.setConnectionString(connection);
            s.open();
        }));
        theirLogin.push_back(bench::timed([&] { tsql(trivial); }));
        ourMany.push_back(bench::timed([&] { session(Repeat); }));
        theirMany.push_back(bench::timed([&] { tsql(many); }));
    }
    // The row count is checked only after all rounds, so a wrong catalogue still runs every timing
    // but exits with 1.
    if (rows != Databases) {
        std::fprintf(stderr, "readCatalogue returned %zu rows, expected %d\n", rows, Databases);
        return 1;
    }

    // The ratio is ours over theirs, so above 1 means readCatalogue was slower.
    auto line = [](const char* what, double ours, double theirs) {
        std::printf("%-44s %9.1f ms %9.1f ms %7.2fx\n", what, ours * 1e3, theirs * 1e3, ours / theirs);
    };
    std::printf("catalogue of %d databases, median of %d rounds\n", Databases, Rounds);
    std::printf("%-44s %12s %12s %8s\n", "", "readCatalogue", "tsql", "ratio");
    line("connect, one catalogue read, disconnect", bench::median(ours), bench::median(theirs));
    line("connect and log in only (tsql: select 1)", bench::median(ourLogin), bench::median(theirLogin));
    line(("connect, " + std::to_string(Repeat) + " catalogue reads, disconnect").c_str(), bench::median(ourMany),
         bench::median(theirMany));
    // Dividing the repeat's time by Repeat spreads one login over 20 reads, so this row approaches
    // the cost of a read alone.
    line("per read, from the repeat", bench::median(ourMany) / Repeat, bench::median(theirMany) / Repeat);
    return 0;
}
