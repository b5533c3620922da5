// What the frame loops do to each frame before its transform.
#pragma once

namespace welch {

enum class Detrend { Constant, Linear, None };

}  // namespace welch
