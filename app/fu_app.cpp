// Start-up: common controls, the framework's settings key, the main window run modally.
#include "app/fu_app.h"

#include "app/fu_dlg.h"

BEGIN_MESSAGE_MAP(CFUApp, CWinApp)
    ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CFUApp theApp;

BOOL CFUApp::InitInstance()
{
    INITCOMMONCONTROLSEX controls;
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);

    CWinApp::InitInstance();
    AfxEnableControlContainer();
    // Only names the key: the tool reads and writes no setting.
    SetRegistryKey("Local AppWizard-Generated Applications");

    {
        CFUDlg dialog;
        m_pMainWnd = &dialog;
        dialog.DoModal();
        m_pMainWnd = nullptr;
    }
    // FALSE: the application ends now, without a message loop of its own.
    return FALSE;
}
