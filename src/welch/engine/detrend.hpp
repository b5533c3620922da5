// The detrend that the frame loops take off each frame before its transform
// (frame_loops.cpp does it).
#pragma once

namespace welch {

enum class Detrend { Constant, Linear, None };

}  // namespace welch
