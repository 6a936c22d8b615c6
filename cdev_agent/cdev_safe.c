/*
 * Installs do-nothing constraint handlers, leaving callers to notice failed bounds checks from
 * return codes.
 */
#include "cdev_safe.h"

static void cdev_constraint_ignore(const char *restrict msg, void *restrict ptr, errno_t error)
{
    (void)msg;
    (void)ptr;
    (void)error;
}

void cdev_safe_init(void)
{
    set_mem_constraint_handler_s(cdev_constraint_ignore);
    set_str_constraint_handler_s(cdev_constraint_ignore);
}
