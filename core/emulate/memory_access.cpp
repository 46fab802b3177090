// Data accesses through the callbacks: those the caller's direct memory
// does not hold (emulate_priv.h).
#include "core/emulate/emulate_priv.h"

namespace vyr {

int read_mem_callback(emul_state &s, x86_segment seg, unsigned long off, unsigned int bytes,
                      unsigned long *val)
{
    return sized_read([&](void *p) { return s.ops->read(seg, off, p, bytes, s.ctxt); }, bytes,
                      val);
}

int write_mem_callback(emul_state &s, x86_segment seg, unsigned long off, unsigned int bytes,
                       unsigned long *v)
{
    return s.ops->write(seg, off, v, bytes, s.ctxt);
}

}  // namespace vyr
