// Reads arbitrary bytes as the backup log does: one lenient GBK decode of the whole file, then the line split.
// Checks that the result equals splitting the raw bytes first and decoding each line, which holds only while no
// decoding step swallows a CR or an LF.
#include "core/BackupLog.h"
#include "core/Gbk.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines = corvessa::splitLogLines(corvessa::gbkToUtf8Lenient(bytes));
    std::vector<std::string> rawLines = corvessa::splitLogLines(bytes);
    if (lines.size() != rawLines.size())
        __builtin_trap();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find_first_of("\r\n") != std::string::npos)
            __builtin_trap();
        if (lines[i] != corvessa::gbkToUtf8Lenient(rawLines[i]))
            __builtin_trap();
    }
    return 0;
}
