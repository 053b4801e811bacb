// Moved to common/result.h, which the debugger server shares; this name is
// kept only until the work in flight that includes it has landed.
#pragma once
#include "common/result.h"
