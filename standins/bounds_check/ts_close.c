/* The close wrapper of the OS layer. The wrapper objects call it but none defines it;
 * the component that does is not part of this tree, so this stands in for it. */
#include <unistd.h>

#include "tosl_linux_file.h"

int tsClose(int fd)
{
    if (fd < 0) {
        return TS_INVALID_PARAM;
    }
    return close(fd) == 0 ? TS_OK : TS_ERROR;
}
