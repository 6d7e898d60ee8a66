// The program's entry: the shipped device backends, then the framework runs the application
// object.
#include "platform/ui/afxwin.h"
#include "platform/shipped/shipped_backends.h"

int main()
{
    platform::RegisterShippedDeviceBackends();
    return AfxWinMain();
}
