// The application object: runs the main window modally and ends with it.
#pragma once

#include "platform/ui/afxwin.h"

class CFUApp : public CWinApp {
public:
    CFUApp() = default;
    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};

extern CFUApp theApp;
