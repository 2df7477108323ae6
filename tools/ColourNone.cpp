// A build without OpenColorIO: colour configs are refused.
#include "tools/Tool.h"

namespace brenit::render {

std::unique_ptr<ColourConfig> loadColourConfig(const std::string& path) {
    throw Failure("cannot load the colour config " + path + ": this brenit-render was built without OpenColorIO");
}

} // namespace brenit::render
