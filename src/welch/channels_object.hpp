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

// Its layout and sums (ChannelLayout, ChannelSums) are in engine/sums.hpp,
// where Welch's complex and median accumulators take them too.

// The `average` argument: "mean" (false) or "median" (true), else
// ValueError.
bool parse_average(const ModuleState& st, PyObject* average);

// The end of a feed of a products reduction's accumulator: the frames that
// n more samples of the engine's channels (`sources`, exported for the
// whole call) complete after `pending`, summed into `sums` (the mean) or
// stored after its frames (the median), and what is pending after them;
// returns their count.  `method` names the feed in the message of
// OverflowError.  A feed that fails or is stopped leaves `sums` and
// `pending` as they were (the median's store may have grown past its
// frames).
// `inputs` takes the inputs again for a callable detrend (feed.hpp).
Ref feed_products(const Setup& setup, ChannelSums& sums, Pending& pending, const Source* sources, Py_ssize_t n,
                  const char* method, const Inputs& inputs);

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
