// A stand-in for the engine's products reduction (engine.hpp), for testing
// WelchChannels until the engine defines it: a weak definition, which the
// engine's own replaces at link time.  A reduction by chunks over the
// unpacked one-sided spectra; it knows neither zero padding (nfft must be
// NFT) nor the order of frames across threads (a store is right only with
// workers=1).  To be removed once the engine has its own.
#include "welch/engine/engine.hpp"

#include <atomic>
#include <complex>

namespace welch {

namespace {

std::atomic<Py_ssize_t> standin_nfft{0};
std::atomic<long long> standin_frame{0};

// Bin k (of nfft) of the real transform whose one-sided bins are at `s`.
std::complex<double> real_bin(const double* s, Py_ssize_t k, Py_ssize_t nfft) noexcept
{
    if (k <= nfft / 2) return {s[2 * k], s[2 * k + 1]};
    return {s[2 * (nfft - k)], -s[2 * (nfft - k) + 1]};
}

void standin_add(const void* context, const double* spectra, Py_ssize_t frames, Py_ssize_t channels, Py_ssize_t bins,
                 double* partial) noexcept
{
    const Products& p = *static_cast<const Products*>(context);
    const Py_ssize_t nfft = standin_nfft.load();
    const Py_ssize_t out = p.bins(nfft);
    const size_t size = p.size(nfft);
    for (Py_ssize_t k = 0; k < frames; ++k) {
        double* to = partial;
        if (p.store) to = p.store + static_cast<size_t>(standin_frame.fetch_add(1)) * size;
        const double* frame = spectra + 2 * bins * (k * channels);
        auto value = [&](Py_ssize_t sig, Py_ssize_t j) {
            const Signal& s = p.signals[sig];
            std::complex<double> v = real_bin(frame + 2 * bins * s.re, j, nfft);
            if (s.im >= 0) v += std::complex<double>(0.0, 1.0) * real_bin(frame + 2 * bins * s.im, j, nfft);
            return v;
        };
        size_t at = 0;
        for (Py_ssize_t q = 0; q < p.product_count; ++q) {
            const Product& pr = p.products[q];
            for (Py_ssize_t j = 0; j < out; ++j) {
                const std::complex<double> v = std::conj(value(pr.a, j)) * value(pr.b, j);
                if (pr.a == pr.b) {
                    if (p.store)
                        to[at + j] = v.real();
                    else
                        to[at + j] += v.real();
                } else {
                    if (p.store) {
                        to[at + 2 * j] = v.real();
                        to[at + 2 * j + 1] = v.imag();
                    } else {
                        to[at + 2 * j] += v.real();
                        to[at + 2 * j + 1] += v.imag();
                    }
                }
            }
            at += p.width(q, nfft);
        }
    }
}

}  // namespace

__attribute__((weak)) Reduction products_reduction(const Products& products, Py_ssize_t nfft) noexcept
{
    standin_nfft.store(nfft);
    standin_frame.store(0);
    Reduction r;
    r.size = products.size(nfft);
    r.batch = 8;
    r.add = standin_add;
    r.context = &products;
    return r;
}

}  // namespace welch
