// The window's side of the image file: the checks when the window opens and the version shown.
// A file that fails them is named on standard error with the reason, in the words of the image
// tool's check.
#include "app/fu_diagnostics.h"
#include "app/fu_dlg.h"

HRESULT CFUDlg::ReadImageHeader(LPCSTR path, ImageFileVerdict* why)
{
    return ReadImageHeaderFromFile(path, m_strMarker.Str(), m_header, why);
}

bool CFUDlg::VerifyImageChecksum(LPCSTR path, ImageFileVerdict* why)
{
    return VerifyImageChecksumOfFile(path, why);
}

bool CFUDlg::LoadImageFile(LPCSTR path)
{
    ImageFileVerdict why;
    HRESULT result = ReadImageHeader(path, &why);
    if (result == E_HANDLE) {
        ReportFailure(DescribeImageFile(PathInWorkingFolder(path), why));
        ShowMessage(IDS_FILE_OPEN_ERROR, MB_OK);
        return false;
    }
    if (result != S_OK) {
        ReportFailure(DescribeImageFile(PathInWorkingFolder(path), why));
        ShowMessage(IDS_FILE_INVALID, MB_OK);
        return false;
    }
    ImageVersion version = ReadImageVersion(m_header);
    m_editFileVersion.SetWindowText(CString(FormatVersion(version.major, version.minor)));
    if (!VerifyImageChecksum(path, &why)) {
        ReportFailure(DescribeImageFile(PathInWorkingFolder(path), why));
        ShowMessage(IDS_FILE_INVALID, MB_OK);
        return false;
    }
    return true;
}
