// Forward elimination is done by the sweeps; this name is kept for the
// binding layer's include.
#pragma once

#include "sweeps.hpp"
