#pragma once
// Reaches up into the chip.
#include "base/time.hpp"
#include "chip/rcc.hpp"
