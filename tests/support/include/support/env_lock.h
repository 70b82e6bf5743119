#pragma once
// The one lock of the suite. Every case changes this process's environment
// and its kiv child inherits it, so case bodies must run one at a time.

#include "testkit/environment_lock.h"

namespace support {

/// A lock that remembers a holder that unwound with a failure and is still
/// handed to the next caller; see testkit::PoisonableLock.
using testkit::PoisonableLock;

/// The lock every case frame takes first and releases last: this process's
/// environment lock, the same one its unit tests hold.
inline PoisonableLock& env_lock = testkit::environment_lock;

}  // namespace support
