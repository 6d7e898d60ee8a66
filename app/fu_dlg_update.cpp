// The window's side of an update: the Update command, the flash-phase timer and the worker's
// notifications. (The update itself arrives with the worker.)
#include "app/fu_dlg.h"

void CFUDlg::OnUpdateClicked() {}

void CFUDlg::OnTimer(UINT_PTR idEvent) { CDialog::OnTimer(idEvent); }

LRESULT CFUDlg::OnFuUpload(WPARAM, LPARAM) { return 0; }
LRESULT CFUDlg::OnFuRomInit(WPARAM, LPARAM) { return 0; }
LRESULT CFUDlg::OnFuRomUpdate(WPARAM, LPARAM) { return 0; }
