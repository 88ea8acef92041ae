/*
 * Sleeps one minute, then exits with code 0.
 */
#include <windows.h>

int main (void)
{
    Sleep (60000);
    return 0;
}
