#pragma once

// What the PD device behind a hub holds: its firmware version and the state of its GPIOs.

#include <cstdint>
#include <vector>

#include "sim/SimConfig.h"

namespace RhSim {

struct GpioState {
    bool direction = true;  ///< as last set; a fresh GPIO is an input
    bool level = true;      ///< as last set; a fresh GPIO is pulled high
};

struct PdState {
    uint16_t version = 0;
    std::vector<GpioState> gpio;
    bool dirty = false;  ///< changed since it was last saved

    static PdState fresh(const PdSettings& settings) {
        PdState s;
        s.version = settings.version;
        s.gpio.resize(static_cast<size_t>(settings.gpioCount));
        return s;
    }
};

}  // namespace RhSim
