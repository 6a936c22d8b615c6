/* The one place where the daemon pulls in the bounds-checked functions.
 * cdev_safe_init() installs constraint handlers that only report back
 * through the return codes, so a refused copy never aborts the process. */
#ifndef CDEV_SAFE_H
#define CDEV_SAFE_H

#include <safe_lib.h>
#include <safe_mem_lib.h>
#include <safe_str_lib.h>

void cdev_safe_init(void);

#endif
