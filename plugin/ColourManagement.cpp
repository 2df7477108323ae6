// Negotiation of the input encoding with host colour management.
#include "plugin/Shell.h"
