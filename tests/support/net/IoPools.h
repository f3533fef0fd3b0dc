// The pools' runner lives in the core support now; kept for the tests that
// still include it from here.
#pragma once

#include "core/IoPools.h"
