// A test fixture that owns one push rig per test.
#pragma once

#include "PushRig.h"
#include "RigFixture.h"

namespace e2e {
namespace push {

using PushTest = RigFixture<PushRig, PushRigOptions>;

}  // namespace push
}  // namespace e2e
