// brenit-render: renders images and frame sequences through the plug-in
// bundle, loaded by our own OFX host exactly as an application would load it.
#include "tools/Tool.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <semaphore.h>
#include <thread>
#include <unistd.h>

namespace {

sem_t stopRequested;
int errorOutput = STDERR_FILENO; // the terminal's, whatever a library does to stderr

// A stop is answered within a fifth of a second: the run normally ends by
// itself sooner; when the plug-in does not poll its abort in time, this thread
// removes the files being written, says so and ends the process.
void watchStops() {
    while (sem_wait(&stopRequested) != 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!brenit::render::claimExit()) return;
    const int signal = brenit::render::stopSignal.load();
    brenit::render::removePendingFiles();
    const char* text = signal == SIGTERM ? "brenit-render: terminated\n" : "brenit-render: interrupted\n";
    std::cout << std::flush;
    (void)!write(errorOutput, text, std::strlen(text));
    _exit(128 + signal);
}

} // namespace

extern "C" void onStopSignal(int signal) {
    if (brenit::render::stopSignal.exchange(signal) == 0) sem_post(&stopRequested);
}

int main(int argc, char** argv) {
    sem_init(&stopRequested, 0, 0);
    errorOutput = dup(STDERR_FILENO);
    std::thread(watchStops).detach();
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return brenit::render::runTool(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
