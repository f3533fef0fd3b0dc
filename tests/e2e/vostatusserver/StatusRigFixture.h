// A test fixture that owns one status rig per test.
#pragma once

#include "RigFixture.h"
#include "StatusRig.h"

namespace e2e {

using StatusTest = RigFixture<StatusRig, StatusRigOptions>;

}  // namespace e2e
