// Placeholders, in the image only, for the operations of subsystems that are
// not part of it yet (see pending_ops.h). Each gives the plainest result that
// keeps the runtime going and is removed when its subsystem arrives.
#include "core/pending_ops.h"

#include "core/bug.h"
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/hvm/io.h"
#include "core/hvm/support.h"
#include "core/lib.h"
#include "core/mm.h"

namespace vyr {

void hvm_cpu_down()
{
}



}  // namespace vyr
