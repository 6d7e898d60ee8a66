// The program's entry: the framework runs the application object.
#include "platform/ui/afxwin.h"

int main() { return AfxWinMain(); }
