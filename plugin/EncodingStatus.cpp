// The read-only "Input check" text.
#include "plugin/Shell.h"

namespace shell {

void refreshEncodingStatus(Instance&, EncodingStatusRefresh) {}

} // namespace shell
