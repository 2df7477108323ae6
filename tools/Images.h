// What reading and writing images share: the formats by name, the first line
// of a library's error, the rows read or written per step, and the quiet
// standard error.
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace brenit::render {

enum class Format { Exr, Tiff, Png, Jpeg, Dpx, Unknown };

Format formatOf(const std::string& path);
std::string firstLine(std::string text);
int stripRowsFor(int width);
std::string readerReason(const std::string& text);

// Silences standard error while image libraries run: some print their own
// error line besides the one they report, and the user should see one.
class QuietStderr {
public:
    QuietStderr() {
        const std::lock_guard<std::mutex> lock(mutex());
        if (depth()++ > 0) return;
        std::fflush(stderr);
        saved() = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }
    ~QuietStderr() {
        const std::lock_guard<std::mutex> lock(mutex());
        if (--depth() > 0 || saved() < 0) return;
        std::fflush(stderr);
        dup2(saved(), STDERR_FILENO);
        close(saved());
        saved() = -1;
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static int& depth() {
        static int d = 0;
        return d;
    }
    static int& saved() {
        static int fd = -1;
        return fd;
    }
};

} // namespace brenit::render
