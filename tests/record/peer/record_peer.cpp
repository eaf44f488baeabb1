// An operator layer of its own: it reaches the record lock through the inline accessor.
#include "record_writer.h"

extern "C" VEXO_EXPORT VexoTfOp::Initializer* PeerRecordLock()
{
    return &VexoTfOp::Initializer::GetInstance();
}
