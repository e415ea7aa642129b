// The log page with a large backup log, in the main window: how long the window freezes when the page is entered and
// when it is left, side by side with iconv reading and decoding the same file in the same run, and the memory the
// page costs. Targets: each freeze at most 1 times iconv's time (aim for a quarter); the page at most 64 MB more than
// the program at rest, at most 16 MB held after leaving it. With --gigabyte the log is 1 GiB and the program must
// stay under 300 MB in all (its peak resident size over the whole run).
//
// Runs on the platform QT_QPA_PLATFORM names (offscreen when unset), so also on Xvfb with QT_QPA_PLATFORM=xcb.
#include "bench/core/LogFixture.h"
#include "core/Clock.h"
#include "shell/LogView.h"
#include "shell/ShellApplication.h"
#include "shell/Unit1.h"

#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace corvessa;
using namespace corvessa::bench;

namespace {

constexpr int Rounds = 5;

/// A field of /proc/self/status, in MB.
double statusMegabytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0 && line[length] == ':')
            return std::stod(line.substr(length + 1)) / 1024.0;
    return -1;
}

/// Resident size now, after handing freed heap memory back to the system.
double residentMegabytes() {
    malloc_trim(0);
    return statusMegabytes("VmRSS");
}

/// Starts the peak resident size afresh.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

/// Runs the event loop until nothing is left waiting: the posted handlers ran and the window painted.
void settle() {
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

/// Writes the log in a child process, so that making its text leaves no trace in this one's memory.
uint64_t writeLogApart(const std::string& path, int lineCount) {
    const pid_t child = ::fork();
    if (child == 0) {
        writeLog(path, lineCount);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("cannot write the log");
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    return static_cast<uint64_t>(file.tellg());
}

} // namespace

int main(int argc, char** argv) {
    const bool gigabyte = argc > 1 && std::strcmp(argv[1], "--gigabyte") == 0;
    const int lineCount = gigabyte ? 12'200'000 : 1'000'000; // 1 GiB and more, or about 89 MB
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QTemporaryDir dir;
    const std::string path = dir.filePath(LogFileName).toStdString();
    const uint64_t size = writeLogApart(path, lineCount);
    std::printf("log: %d lines, %.1f MB GBK\n", lineCount, size / 1e6);

    // iconv in the same run: the library over the whole file in memory, and the program as an operator would run it.
    double iconvMs = 0;
    if (!gigabyte) {
        std::vector<double> library, program;
        for (int run = 0; run < Rounds; ++run) {
            std::unique_ptr<char[]> bytes, utf8;
            library.push_back(millisecondsOf([&] { decodeWhole(readWhole(path, bytes), utf8); }));
            const std::string command = "iconv -f GBK -t UTF-8 '" + path + "' > /dev/null";
            program.push_back(millisecondsOf([&] {
                if (std::system(command.c_str()) != 0)
                    throw std::runtime_error("iconv failed");
            }));
        }
        iconvMs = std::min(median(library), median(program));
        std::printf("iconv(3), read + decode:    %8.1f ms (median of %d)\n", median(library), Rounds);
        std::printf("iconv(1) program:           %8.1f ms (median of %d)\n", median(program), Rounds);
    }

    ShellApplication application(argc, argv);
    SystemClock clock;
    TForm1 window(filesIn(dir.path().toStdString()), clock);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        throw std::runtime_error("the window was not shown");
    settle();
    const double rest = residentMegabytes();
    if (!gigabyte)
        resetPeak();

    std::vector<double> enter, leave, end, onPage, peak, held;
    for (int round = 0; round < Rounds; ++round) {
        enter.push_back(millisecondsOf([&] {
            window.PageControl1->setCurrentIndex(1);
            settle();
        }));
        if (window.Memo1->lineCount() != static_cast<uint64_t>(lineCount))
            throw std::runtime_error("the page shows " + std::to_string(window.Memo1->lineCount()) + " lines");
        end.push_back(millisecondsOf([&] {
            QTest::keyClick(window.Memo1, Qt::Key_End, Qt::ControlModifier);
            settle();
        }));
        onPage.push_back(statusMegabytes("VmRSS") - rest);
        peak.push_back(statusMegabytes("VmHWM") - rest);
        leave.push_back(millisecondsOf([&] {
            window.PageControl1->setCurrentIndex(0);
            settle();
        }));
        held.push_back(residentMegabytes() - rest);
    }

    std::printf("program at rest:            %8.1f MB resident\n", rest);
    std::printf("entering the page:          %8.1f ms (median of %d; longest %.1f)\n", median(enter), Rounds,
                *std::max_element(enter.begin(), enter.end()));
    std::printf("to the last line (Ctrl+End):%8.1f ms\n", median(end));
    std::printf("leaving the page:           %8.1f ms (median of %d; longest %.1f)\n", median(leave), Rounds,
                *std::max_element(leave.begin(), leave.end()));
    std::printf("on the page:                %8.1f MB more than at rest (peak %.1f MB more)\n",
                *std::max_element(onPage.begin(), onPage.end()), *std::max_element(peak.begin(), peak.end()));
    std::printf("held after leaving:         %8.1f MB more than at rest\n",
                *std::max_element(held.begin(), held.end()));
    if (gigabyte) {
        std::printf("peak of the whole run:      %8.1f MB (target under 300)\n", statusMegabytes("VmHWM"));
    } else {
        std::printf("ratio to iconv, entering:   %8.2f (target at most 1, aim 0.25)\n", median(enter) / iconvMs);
        std::printf("ratio to iconv, leaving:    %8.2f (target at most 1, aim 0.25)\n", median(leave) / iconvMs);
    }
    return 0;
}
