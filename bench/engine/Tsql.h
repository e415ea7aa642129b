#pragma once

// Helpers shared by the engine benchmarks: FreeTDS's own command-line client as the yardstick, and timing.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvessa::bench {

/// Seconds taken by `work`.
inline double timed(const std::function<void()>& work) {
    const auto started = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

/// CPU seconds (user and system) the calling thread has used; the stand-in's threads are not counted.
inline double threadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// Runs `TDSVER=7.4 tsql -H 127.0.0.1 -p PORT -U user -P password` with `input` on its standard input and its
/// output thrown away, as one process from start to exit, with the whole session in TLS as the program has it (a
/// freetds.conf beside the input says "encryption = require"). Returns the CPU seconds the process used. Throws when
/// tsql fails.
inline double runTsql(std::uint16_t port, const std::string& user, const std::string& password,
                      const std::filesystem::path& input) {
    const std::filesystem::path conf = input.parent_path() / "freetds.conf";
    std::ofstream(conf, std::ios::trunc) << "[global]\n\tencryption = require\n";
    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        const int in = open(input.c_str(), O_RDONLY);
        const int out = open("/dev/null", O_WRONLY);
        if (in < 0 || out < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        setenv("TDSVER", "7.4", 1);
        setenv("FREETDSCONF", conf.c_str(), 1);
        setenv("LC_ALL", "C.UTF-8", 1);
        const std::string portText = std::to_string(port);
        execlp("tsql", "tsql", "-H", "127.0.0.1", "-p", portText.c_str(), "-U", user.c_str(), "-P", password.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("tsql failed with status " + std::to_string(status));
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/// Writes each batch followed by a "go" line, as tsql reads them.
inline void writeBatches(const std::filesystem::path& file, const std::vector<std::string>& batches) {
    std::ofstream out(file, std::ios::trunc);
    for (const auto& batch : batches)
        out << batch << "\ngo\n";
}

} // namespace corvessa::bench
