// brenit-render: renders images and frame sequences through the plug-in
// bundle, loaded by our own OFX host exactly as an application would load it.
#include "tools/Tool.h"

#include <csignal>
#include <iostream>

extern "C" void onStopSignal(int signal) { brenit::render::stopSignal = signal; }

int main(int argc, char** argv) {
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return brenit::render::runTool(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
