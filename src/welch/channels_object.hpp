// The WelchChannels type: the spectra of many channels, each on its own
// (C powers, not the C x C matrix), and the cross-spectra of given pairs of
// them; its object struct and sums, and the parts of its methods that live
// in the files it shares with Welch and WelchMatrix: the estimates
// (estimates.cpp), pickling (pickling.cpp) and the shared slots
// (accumulator.hpp).
#pragma once

#include "feed.hpp"
#include "welch/engine/engine.hpp"
#include "welch/engine/object_lock.hpp"
#include "welch_object.hpp"

namespace welch {

// What an accumulator's sums are of, fixed at its making: C signals (real,
// or complex: two channels of the engine each, real part then imaginary
// part), the products kept of them (the C powers first, then one cross
// product for each pair (i, j), i != j), and how they are averaged.
struct ChannelLayout {
    Py_ssize_t channels = 0;          // C
    bool complex = false;             // complex signals: the engine's sums are two-sided
    bool median = false;              // average="median": every frame's products are kept
    bool has_pairs = false;           // pairs given (possibly none), else None
    Buffer<Py_ssize_t> pairs;         // (i, j) of each pair, 2 per pair
    Buffer<Py_ssize_t> pair_product;  // the product of each pair (a power where i == j)
    Buffer<Signal> signals;           // C
    Buffer<Product> products;         // C powers, then the cross products
    Buffer<size_t> offsets;           // of each product in one set
    Py_ssize_t nfft = 0;
    size_t size = 0;  // doubles in one set

    Py_ssize_t pair_count() const noexcept { return static_cast<Py_ssize_t>(pairs.size() / 2); }
    Py_ssize_t engine_channels() const noexcept { return complex ? 2 * channels : channels; }
    // The bins of each product in the sums (the engine's); the estimates'
    // follow the set-up's onesided.
    Py_ssize_t bins() const noexcept { return complex ? nfft : nfft / 2 + 1; }
    // The engine's view of it; `store` as Products::store.
    Products view(double* store) const noexcept;
    // Whether two layouts hold the same products averaged alike.
    bool same(const ChannelLayout& other) const noexcept;
};

// The sums: for the mean, one set (layout.size doubles) summed over the
// frames; for the median, every frame's own set, frame after frame (frames
// x layout.size doubles of `store`, whose memory may hold more, for the
// frames of later feeds).
struct ChannelSums {
    ChannelLayout layout;
    Buffer<double> sums;   // the mean's
    Buffer<double> store;  // the median's: at least frames * layout.size doubles
    long long frames = 0;

    ChannelSums() noexcept = default;
    explicit ChannelSums(ChannelLayout&& l);
    ChannelSums(const ChannelSums& other);
    ChannelSums& operator=(const ChannelSums& other);
    ChannelSums(ChannelSums&&) noexcept = default;
    ChannelSums& operator=(ChannelSums&&) noexcept = default;

    // The doubles of the frames kept (none for the mean).
    size_t stored() const noexcept { return layout.median ? static_cast<size_t>(frames) * layout.size : 0; }
    // Makes room in `store` for `more` frames beyond those it holds, keeping
    // them (the memory grows by half at least, so that a stream of small
    // feeds copies each frame a few times, not once a feed); throws
    // std::bad_alloc.
    void reserve(long long more);
    // Adds another's frames (the same layout): their sums, or their frames
    // after these.  Throws std::bad_alloc (the median's store).
    void add(const ChannelSums& other);
};

// What a WelchChannels object holds.  Invariants, from construction on:
//  - setup is complete and checked; f has the estimates' bins;
//  - sums hold the layout's sets and the frame count;
//  - pending holds fewer than NFT samples of each engine channel, or none
//    and a gap (skip) shorter than Nstep.
// setup and f never change; sums and pending are read and written only
// under the object's lock, and feed and __setstate__ compute into local
// storage (the median's store only past its frames) and write them only at
// their end, so a reader never sees a half-done call.
struct ChannelsCore {
    Setup setup;
    Buffer<double> f;
    ChannelSums sums;
    Pending pending;
};

struct ChannelsObject {
    PyObject_HEAD ModuleState* state;  // the state of the module of its type, which the type keeps alive
    ObjectLock lock;
    ChannelsCore core;
};

// A new WelchChannels object of the module's type owning `core`.
Ref new_channels(ModuleState& st, ChannelsCore&& core);

// Estimates ------------------------------------------------------------------

// (f, P) of the pairs (complex, len(pairs) x bins), of the channels (real,
// C x bins), and (f, Coh) of the pairs; ValueError while no frame was
// added, and for the pairs' where pairs is None.
Ref csd(const ModuleState& st, const ChannelsCore& c, Scaling scaling);
Ref welch(const ModuleState& st, const ChannelsCore& c, Scaling scaling);
Ref coherence(const ModuleState& st, const ChannelsCore& c);

// Pickling -------------------------------------------------------------------

// (functools.partial(type, onesided=..., complex=..., average=...),
// (namespace, channels, pairs, detrend, workers), state): __reduce__.
Ref reduce(ChannelsObject* self);
void set_state(ChannelsObject* self, PyObject* state);

}  // namespace welch
