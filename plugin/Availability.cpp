// Which controls are enabled or hidden; presentation only, never the look.
#include "plugin/Shell.h"

namespace shell {

void refreshControlAvailability(Instance&) {}

} // namespace shell
