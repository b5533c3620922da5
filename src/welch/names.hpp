// The table of interned names that tarvex_welch looks attributes and
// arguments up by, kept in its module state (module.hpp), made, visited and
// cleared with the kit of common/names.hpp.
#pragma once

#include "common/names.hpp"

namespace welch {

// identifier, text
#define WELCH_NAMES(ENTRY) \
    ENTRY(rate, "rate") \
    ENTRY(NFT, "NFT") \
    ENTRY(nfft, "nfft") \
    ENTRY(Nout, "Nout") \
    ENTRY(Nstep, "Nstep") \
    ENTRY(window, "window") \
    ENTRY(dtype, "dtype") \
    ENTRY(kind, "kind") \
    ENTRY(constant, "constant") \
    ENTRY(linear, "linear") \
    ENTRY(density, "density") \
    ENTRY(spectrum, "spectrum") \
    ENTRY(mean, "mean") \
    ENTRY(median, "median")

struct Names {
    WELCH_NAMES(COMMON_DECLARE_NAME)
};

// Fills every empty entry; false with the exception set.
bool make_names(Names& names);

// For the module state, which takes part in garbage collection.
int visit_names(const Names& names, visitproc visit, void* arg);
void clear_names(Names& names);

}  // namespace welch
