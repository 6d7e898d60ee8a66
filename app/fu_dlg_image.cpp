// The window's side of the image file: the checks when the window opens and the version shown.
#include "app/fu_dlg.h"

HRESULT CFUDlg::ReadImageHeader(LPCSTR path)
{
    return ReadImageHeaderFromFile(path, m_strMarker.Str(), m_header);
}

bool CFUDlg::VerifyImageChecksum(LPCSTR path) { return VerifyImageChecksumOfFile(path); }

bool CFUDlg::LoadImageFile(LPCSTR path)
{
    HRESULT result = ReadImageHeader(path);
    if (result == E_HANDLE) {
        ShowMessage(IDS_FILE_OPEN_ERROR, MB_OK);
        return false;
    }
    if (result != S_OK) {
        ShowMessage(IDS_FILE_INVALID, MB_OK);
        return false;
    }
    ImageVersion version = ReadImageVersion(m_header);
    m_editFileVersion.SetWindowText(CString(FormatVersion(version.major, version.minor)));
    if (!VerifyImageChecksum(path)) {
        ShowMessage(IDS_FILE_INVALID, MB_OK);
        return false;
    }
    return true;
}
