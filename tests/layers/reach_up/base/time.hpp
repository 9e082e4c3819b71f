#pragma once
// Includes a header by a folder that is no layer.
#include "soc/types.hpp"
