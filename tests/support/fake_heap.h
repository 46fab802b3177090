// A host heap block with the core's heaps built on it, for unit tests of
// code that allocates.
#pragma once

#include "core/page_alloc.h"
#include "tests/support/fake_host.h"

namespace fake_heap {

// nr_pages of host block for a host of max_page frames; the heap's machine
// frames are first_mfn upwards. Call after fake_host::reset().
inline void install(uint32_t nr_pages = 256, uint32_t max_page = 4096, uint32_t first_mfn = 64)
{
    fake_host::make_heap(nr_pages, max_page, first_mfn);
    vyr::setup_heaps();
}

}  // namespace fake_heap
