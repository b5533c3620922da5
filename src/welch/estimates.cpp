// The estimates, scaled as SciPy's spectral functions scale theirs: the
// mean over frames, times 1/(rate sum(w^2)) ("density") or 1/sum(w)^2
// ("spectrum"), with every bin but DC, and Nyquist for an even NFT,
// doubled for the one-sided result.
#include "welch_object.hpp"

#include "arrays.hpp"

namespace welch {

namespace {

void require_frames(const Sums& sums)
{
    if (sums.frames == 0) refuse(PyExc_ValueError, "no complete frame has been fed");
}

// The factor of bin j: scale, or twice it on the doubled bins.
struct Factors {
    double scale;
    Py_ssize_t nft, nout;
    double operator()(Py_ssize_t j) const noexcept
    {
        bool single = j == 0 || (nft % 2 == 0 && j == nout - 1);
        return single ? scale : 2.0 * scale;
    }
};

Factors factors(const Setup& setup, const Sums& sums, Scaling scaling)
{
    double sum = 0.0, squares = 0.0;
    for (double w : setup.window) {
        sum += w;
        squares += w * w;
    }
    double scale = scaling == Scaling::Density ? 1.0 / (setup.rate * squares) : 1.0 / (sum * sum);
    return Factors{scale / static_cast<double>(sums.frames), setup.nft, setup.nout};
}

Ref scaled(const ModuleState& st, const Buffer<double>& sums, const Factors& factor)
{
    Buffer<double> out(sums.size());
    for (size_t j = 0; j < out.size(); ++j) out[j] = sums[j] * factor(static_cast<Py_ssize_t>(j));
    return float_array(st, out.data(), static_cast<Py_ssize_t>(out.size()));
}

// A new array holding the bin frequencies.
Ref frequency_copy(const ModuleState& st, const Buffer<double>& f)
{
    return float_array(st, f.data(), static_cast<Py_ssize_t>(f.size()));
}

}  // namespace

Scaling parse_scaling(const ModuleState& st, PyObject* scaling)
{
    if (PyUnicode_Check(scaling)) {
        if (PyUnicode_Compare(scaling, st.names.density.get()) == 0) return Scaling::Density;
        if (PyUnicode_Compare(scaling, st.names.spectrum.get()) == 0) return Scaling::Spectrum;
        if (PyErr_Occurred()) fail();
    }
    refuse(PyExc_ValueError, "scaling must be 'density' or 'spectrum', not %R", scaling);
}

Ref csd(const ModuleState& st, const Core& c, Scaling scaling)
{
    const Setup& setup = c.setup;
    const Sums& sums = c.sums;
    require_frames(sums);
    const Factors factor = factors(setup, sums, scaling);
    Buffer<std::complex<double>> out(sums.xy.size());
    for (size_t j = 0; j < out.size(); ++j) out[j] = sums.xy[j] * factor(static_cast<Py_ssize_t>(j));
    Ref freq = frequency_copy(st, c.f);
    Ref pxy = complex_array(st, out.data(), static_cast<Py_ssize_t>(out.size()));
    return must(PyTuple_Pack(2, freq.get(), pxy.get()));
}

Ref welch(const ModuleState& st, const Core& c, Scaling scaling)
{
    const Setup& setup = c.setup;
    const Sums& sums = c.sums;
    require_frames(sums);
    const Factors factor = factors(setup, sums, scaling);
    Ref freq = frequency_copy(st, c.f);
    Ref pxx = scaled(st, sums.xx, factor);
    Ref pyy = scaled(st, sums.yy, factor);
    return must(PyTuple_Pack(3, freq.get(), pxx.get(), pyy.get()));
}

Ref coherence(const ModuleState& st, const Core& c)
{
    const Sums& sums = c.sums;
    require_frames(sums);
    Buffer<double> out(sums.xx.size());
    for (size_t j = 0; j < out.size(); ++j) out[j] = std::norm(sums.xy[j]) / sums.xx[j] / sums.yy[j];
    Ref freq = frequency_copy(st, c.f);
    Ref cxy = float_array(st, out.data(), static_cast<Py_ssize_t>(out.size()));
    return must(PyTuple_Pack(2, freq.get(), cxy.get()));
}

}  // namespace welch
