/*
 * Program entry; the result of cdev_main becomes the exit status.
 */
#include "cdev.h"

int main(int argc, char **argv)
{
    return cdev_main(argc, argv);
}
