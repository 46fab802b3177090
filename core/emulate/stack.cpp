// Pushes written at once; the ordinary push and pop are inline in
// emulate_priv.h.
#include "core/emulate/emulate_priv.h"

namespace vyr {

int push_direct(emul_state &s, unsigned int bytes, unsigned long val)
{
    unsigned long off = lower_esp(s, bytes);
    return write_mem(s, x86_seg_ss, off, bytes, &val);
}

}  // namespace vyr
