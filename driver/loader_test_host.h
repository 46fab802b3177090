// What the loader's mutation test controls and reads of its host.
#pragma once

namespace loader_test_host {

// Where the next pool blocks touch their inaccessible page: after their last
// byte (false) or before their first (true).
extern bool guard_before;
// Pool blocks not yet freed.
unsigned pool_blocks();

}  // namespace loader_test_host
