#ifndef MIRL_HOST_BLOCKSIZES_H
#define MIRL_HOST_BLOCKSIZES_H

// The host policy for step and block sizes, in one place: mirl-host run and batch, the Python
// module and the run loop under them choose with it, and the validator checks plugins against
// it.

#include <algorithm>
#include <cstdint>

#include "adapter/mirl.h"

namespace MirlHost {

struct BlockSizes {
    uint32_t step = 0, block = 0;
};

// What a host uses for a plugin that states no preference: 1024 frames, with a block of 2048
// in the frequency domain (a finer spectrum, half-overlapping).
inline BlockSizes defaultBlockSizes(MirlInputDomain domain) {
    return domain == mirlFrequencyDomain ? BlockSizes{1024, 2048} : BlockSizes{1024, 1024};
}

// The sizes a run uses; 0 means "not given" for each argument.
// - block: the user's, else the plugin's preferred one, else the default;
// - step: the user's; else, when the user chose a block and the plugin prefers no step, that
//   block (or half of it in the frequency domain), so that blocks tile the input rather than
//   skip or repeat audio; else the plugin's preferred one, else the default.
inline BlockSizes chooseBlockSizes(MirlInputDomain domain, uint32_t preferredStep,
                                   uint32_t preferredBlock, uint32_t userStep, uint32_t userBlock) {
    const BlockSizes fallback = defaultBlockSizes(domain);
    BlockSizes s;
    s.block = userBlock ? userBlock : preferredBlock ? preferredBlock : fallback.block;
    if (userStep)
        s.step = userStep;
    else if (userBlock && !preferredStep)
        s.step = domain == mirlFrequencyDomain ? std::max(1u, s.block / 2) : s.block;
    else
        s.step = preferredStep ? preferredStep : fallback.step;
    return s;
}

} // namespace MirlHost

#endif
