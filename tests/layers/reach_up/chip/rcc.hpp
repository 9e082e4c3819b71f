#pragma once
// Includes downward only.
#include "core/irq_line.hpp"
#include <cstdint>
