// The firmware image file: size cap, marker, the 67-byte header with the version, and the
// whole-file byte sum. Knows files and nothing of the bus or the window.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/win_types.h"

inline constexpr char IMAGE_FILE_NAME[] = "./IEEE1394_Firmware.bin";
inline constexpr DWORD IMAGE_MAX_FILE_SIZE = 1000000;  // one million, not 2^20
inline constexpr char IMAGE_MARKER[] = "56448A3A-77AB-4631-A34D-5CD917EE4B24";
inline constexpr std::size_t IMAGE_MARKER_LENGTH = 36;
inline constexpr std::size_t IMAGE_HEADER_SIZE = 67;
inline constexpr std::size_t IMAGE_MAJOR_OFFSET = 57;  // from the marker's first byte
inline constexpr std::size_t IMAGE_MINOR_OFFSET = 62;
inline constexpr BYTE IMAGE_BYTE_SUM = 0xFF;  // of every byte, the last included
// The window's checks read the file a chunk at a time: they touch this much memory, not a fresh
// megabyte per check.
inline constexpr DWORD IMAGE_READ_CHUNK_SIZE = 64 * 1024;

static_assert(sizeof(IMAGE_MARKER) - 1 == IMAGE_MARKER_LENGTH);

// Why a file's content is or is not an image.
enum class ImageCheck {
    Ok,
    CannotOpen,
    TooLarge,
    NoMemory,
    ReadFailed,
    Empty,
    NoMarker,
    HeaderTruncated,
    BadByteSum,
};

// A file's check result with what the checks found behind it: enough to say exactly why.
struct ImageFileVerdict {
    ImageCheck check = ImageCheck::Ok;
    DWORD error = ERROR_SUCCESS;  // CannotOpen, ReadFailed: the system's error code
    ULONGLONG size = 0;           // TooLarge: the file's size
    BYTE sum = 0;                 // BadByteSum: the byte sum found
};

struct ImageVersion {
    int major = 0;
    int minor = 0;
};

// --- Checks on bytes in memory ---------------------------------------------------------------
// Offset of the first occurrence of the marker, or npos.
std::size_t FindImageMarker(std::span<const BYTE> data, std::string_view marker);
// Copies the header that starts at the first marker into header (IMAGE_HEADER_SIZE bytes).
ImageCheck ExtractImageHeader(std::span<const BYTE> data, std::string_view marker, BYTE* header);
// Low 8 bits of the sum of all bytes.
BYTE ImageByteSum(std::span<const BYTE> data);
// Size cap, marker, header and byte sum together; on Ok the header is copied out.
ImageCheck CheckImageBytes(std::span<const BYTE> data, std::string_view marker, BYTE* header);

// --- The version in a header -------------------------------------------------------------------
// A decimal number at the offset: leading white space, an optional sign, digits; stops at the
// first non-digit or at the header's last byte. No digits give 0.
int ReadHeaderNumber(const BYTE* header, std::size_t offset);
ImageVersion ReadImageVersion(const BYTE* header);
// "%d.%02d": 1 and 5 give "1.05".
std::string FormatVersion(int major, int minor);

// --- Files ---------------------------------------------------------------------------------------
// One image file, opened as every reader here opens it, a step at a time so that a caller may act
// between the steps (the update worker announces the upload once the size is known). Closed by
// Close or at the end of its life.
class CImageFile {
public:
    CImageFile() = default;
    ~CImageFile();
    CImageFile(const CImageFile&) = delete;
    CImageFile& operator=(const CImageFile&) = delete;

    // Opens the file for reading, shared with nobody, as an existing file with the random-access
    // hint. False when it cannot be opened (missing, unreadable, held open by another program,
    // no regular file); OpenError then tells why.
    bool Open(LPCSTR path);
    bool IsOpen() const { return m_file != INVALID_HANDLE_VALUE; }
    DWORD OpenError() const { return m_openError; }
    // Takes the file's size as the system gives it: its low 32 bits, INVALID_FILE_SIZE when it
    // cannot be had. Kept for SizeCheck and ReadWhole.
    DWORD TakeSize();
    // Whether the size taken may be read: CannotOpen (not open), ReadFailed (no size taken, or
    // the system could not give it), TooLarge (over IMAGE_MAX_FILE_SIZE), else Ok.
    ImageCheck SizeCheck() const;
    // SizeCheck with what lies behind it: the open's or the size's error, the whole size.
    ImageFileVerdict SizeVerdict() const;
    // Reads the size taken in one request. Ok: data holds the bytes read, fewer than the size
    // when the file shrank since. Otherwise data is empty: SizeCheck's refusal, NoMemory when a
    // buffer of the size cannot be had, ReadFailed when the request fails.
    ImageCheck ReadWhole(std::vector<BYTE>& data);
    // Reads up to buffer's size from the current position; false when the request fails.
    bool ReadSome(std::span<BYTE> buffer, DWORD& got);
    // The error of ReadWhole's failed read.
    DWORD ReadError() const { return m_readError; }
    void Close();

private:
    HANDLE m_file = INVALID_HANDLE_VALUE;
    bool m_sizeTaken = false;
    DWORD m_size = 0;
    DWORD m_sizeHigh = 0;
    DWORD m_sizeError = ERROR_SUCCESS;
    DWORD m_openError = ERROR_SUCCESS;
    DWORD m_readError = ERROR_SUCCESS;
};

// Opens the file for reading, shared with nobody, as an existing file with the random-access
// hint, reads it whole and closes it. Files over IMAGE_MAX_FILE_SIZE are not read.
ImageCheck ReadWholeImageFile(LPCSTR path, std::vector<BYTE>& data,
                              ImageFileVerdict* verdict = nullptr);
// Reads the file whole as above and checks its bytes (CheckImageBytes): the verdict, with data
// holding what was read and, whenever a header was found, the header copied out.
ImageFileVerdict CheckImageFile(LPCSTR path, std::vector<BYTE>& data, BYTE* header);

// The two checks below open the file the same way, read it in chunks up to the size it had when
// opened, and close it. Files over IMAGE_MAX_FILE_SIZE are not read. A verdict, when asked for,
// receives why a check failed.
// S_OK with the header copied out; E_HANDLE when the file cannot be opened; E_FAIL otherwise.
HRESULT ReadImageHeaderFromFile(LPCSTR path, std::string_view marker, BYTE* header,
                                ImageFileVerdict* verdict = nullptr);
// True when the whole file's byte sum is 0xFF.
bool VerifyImageChecksumOfFile(LPCSTR path, ImageFileVerdict* verdict = nullptr);

// What a verdict says of the file, in one line without its end: "PATH: cannot be opened: it is
// a directory, not a file", "PATH: not a valid image: its byte sum is 0xFE, not 0xFF". The one
// text of a file's problem: the updater's line on standard error and ieee1394-fw-image check
// print it alike, each after its own name.
std::string DescribeImageFile(std::string_view path, const ImageFileVerdict& verdict);
