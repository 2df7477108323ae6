// The progress a run shows while it renders.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace brenit::render {

// Frames done, their rate and the time left; on a terminal also the progress
// within a frame that takes more than a second, judged by the plug-in's abort
// polls against the previous frame's.
class Progress {
public:
    Progress(std::ostream& out, int total, bool quiet)
        : out_(out), total_(total), quiet_(quiet), terminal_(&out == &std::cout && isatty(STDOUT_FILENO) != 0) {
        // The thread needs a terminal, no quiet flag and something to count; with a total of 0, as
        // when just a contact sheet is made, none starts.
        if (terminal_ && !quiet_ && total_ > 0) ticker_ = std::thread([this] { tick(); });
    }
    ~Progress() {
        {
            // Set under the lock so that tick cannot miss the change between testing closing_ and
            // going to sleep.
            const std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        wake_.notify_all();
        // Joined before the members go, since tick uses them until it returns.
        if (ticker_.joinable()) ticker_.join();
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void renderStarted(int frame, long polls) {
        const std::lock_guard<std::mutex> lock(mutex_);
        rendering_ = frame;
        renderStart_ = Clock::now();
        pollsAtStart_ = polls;
    }
    // The poll count of the whole render becomes the yardstick for the next frame's percentage.
    void renderEnded(long polls) {
        const std::lock_guard<std::mutex> lock(mutex_);
        rendering_.reset();
        lastPolls_ = polls - pollsAtStart_;
    }
    void setPolls(std::function<long()> polls) {
        const std::lock_guard<std::mutex> lock(mutex_);
        polls_ = std::move(polls);
    }
    void frameDone(int frame) {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
        if (quiet_) return;
        const std::string text = line(frame);
        // The trailing spaces cover the end of a longer text drawn before.
        if (terminal_)
            out_ << "\r" << text << "   " << (done_ == total_ ? "\n" : "") << std::flush;
        else
            out_ << text << std::endl;
    }
    // Ends a half-drawn terminal line so that whatever is printed next starts on its own; a
    // finished run has already written its newline.
    void abandon() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (terminal_ && !quiet_ && done_ < total_ && shown_) out_ << "\n" << std::flush;
        shown_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;

    std::string line(int frame) {
        shown_ = true;
        // The rate is averaged since construction: 10 of 40 frames in 5 s give 2.00 fps, and the
        // 30 left show as 0:15.
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        const double fps = seconds > 0.0 ? done_ / seconds : 0.0;
        const int left = fps > 0.0 ? int(std::lround((total_ - done_) / fps)) : 0;
        char text[160];
        std::snprintf(text, sizeof text, "frame %d  %d/%d  %.2f fps  %d:%02d left", frame, done_, total_, fps,
                      left / 60, left % 60);
        return text;
    }

    void tick() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return closing_; })) {
            // Nothing is drawn in a render's first second or between renders. polls_ runs with
            // mutex_ held, so it must not call back into this class.
            if (!rendering_ || Clock::now() - renderStart_ < std::chrono::seconds(1) || !polls_) continue;
            const double seconds = std::chrono::duration<double>(Clock::now() - renderStart_).count();
            char text[200];
            // With 400 polls in the previous render, 100 so far show 25%; a slower frame's 500
            // would give 125 and is held at 99. The first render has nothing to compare with and
            // shows seconds.
            if (lastPolls_ > 0)
                std::snprintf(text, sizeof text, "frame %d  %d/%d  rendering %d%%", *rendering_, done_, total_,
                              int(std::min(99L, 100 * (polls_() - pollsAtStart_) / lastPolls_)));
            else
                std::snprintf(text, sizeof text, "frame %d  %d/%d  rendering %.0f s", *rendering_, done_, total_,
                              seconds);
            out_ << "\r" << text << "      " << std::flush;
            shown_ = true;
        }
    }

    std::ostream& out_;
    int total_;
    int done_ = 0;
    bool quiet_;
    bool terminal_;
    bool shown_ = false;
    Clock::time_point start_ = Clock::now();
    std::mutex mutex_;
    std::condition_variable wake_;
    bool closing_ = false;
    std::optional<int> rendering_;
    Clock::time_point renderStart_;
    long pollsAtStart_ = 0, lastPolls_ = 0;
    std::function<long()> polls_;
    std::thread ticker_;
};

} // namespace brenit::render
