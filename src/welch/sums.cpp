// Adding sums together.
#include "sums.hpp"

namespace welch {

// Bins are matched by index up to this object's size, so other must have at least as many.
void Sums::add(const Sums& other) noexcept
{
    for (size_t j = 0; j < xx.size(); ++j) {
        xx[j] += other.xx[j];
        yy[j] += other.yy[j];
        xy[j] += other.xy[j];
    }
    frames += other.frames;
}

void MatrixSums::add(const MatrixSums& other) noexcept
{
    for (size_t k = 0; k < s.size(); ++k) s[k] += other.s[k];
    frames += other.frames;
}

}  // namespace welch
