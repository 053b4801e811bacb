// The board's peripheral description for debuggers and IDEs: a System View
// Description (SVD, XML) of the memory map's regions and the watchdog
// device's registers, written from the tables the simulator itself runs on
// (board/memory_map.h, board/watchdog_device.h), so that an IDE's peripheral
// view cannot say other than the board does.
//
// Every region is a peripheral with one address block: memory as a buffer
// without registers, the device page as registers. The access given is what a
// core's load and store do; the debugger's own access is in each description.
// The core's fault and other CP15 registers are not memory mapped, so there
// is no address to describe them at: debuggers show them from the target
// description (the `system` register group).
#pragma once

#include <string>

namespace sim {

// The whole file.
std::string board_svd();

}  // namespace sim
