// Image file checks: one pass over the file per check, a chunk at a time; the opened image file
// that they and the update worker read through.
#include "image/image_file.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>

#include "platform/win32/kernel.h"

namespace {

bool IsHeaderWhiteSpace(BYTE c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(BYTE c) { return c >= '0' && c <= '9'; }

}  // namespace

std::size_t FindImageMarker(std::span<const BYTE> data, std::string_view marker)
{
    if (marker.empty() || data.size() < marker.size()) {
        return std::string_view::npos;
    }
    auto it = std::search(data.begin(), data.end(), marker.begin(), marker.end(),
                          [](BYTE a, char b) { return a == static_cast<BYTE>(b); });
    return it == data.end() ? std::string_view::npos : static_cast<std::size_t>(it - data.begin());
}

ImageCheck ExtractImageHeader(std::span<const BYTE> data, std::string_view marker, BYTE* header)
{
    std::size_t at = FindImageMarker(data, marker);
    if (at == std::string_view::npos) {
        return ImageCheck::NoMarker;
    }
    if (data.size() - at < IMAGE_HEADER_SIZE) {
        return ImageCheck::HeaderTruncated;
    }
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), IMAGE_HEADER_SIZE, header);
    return ImageCheck::Ok;
}

BYTE ImageByteSum(std::span<const BYTE> data)
{
    unsigned sum = 0;
    for (BYTE b : data) {
        sum += b;
    }
    return static_cast<BYTE>(sum & 0xFFu);
}

ImageCheck CheckImageBytes(std::span<const BYTE> data, std::string_view marker, BYTE* header)
{
    if (data.size() > IMAGE_MAX_FILE_SIZE) {
        return ImageCheck::TooLarge;
    }
    if (data.empty()) {
        return ImageCheck::Empty;
    }
    ImageCheck check = ExtractImageHeader(data, marker, header);
    if (check != ImageCheck::Ok) {
        return check;
    }
    return ImageByteSum(data) == IMAGE_BYTE_SUM ? ImageCheck::Ok : ImageCheck::BadByteSum;
}

int ReadHeaderNumber(const BYTE* header, std::size_t offset)
{
    std::size_t at = offset;
    while (at < IMAGE_HEADER_SIZE && IsHeaderWhiteSpace(header[at])) {
        ++at;
    }
    bool negative = false;
    if (at < IMAGE_HEADER_SIZE && (header[at] == '+' || header[at] == '-')) {
        negative = header[at] == '-';
        ++at;
    }
    // At most ten digits fit before the header ends; the value is clamped to int, as the C
    // library's conversion clamps, instead of overflowing.
    long long value = 0;
    while (at < IMAGE_HEADER_SIZE && IsDigit(header[at])) {
        value = std::min<long long>(value * 10 + (header[at] - '0'), 1LL + INT_MAX);
        ++at;
    }
    if (negative) {
        value = -value;
    }
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

ImageVersion ReadImageVersion(const BYTE* header)
{
    return {ReadHeaderNumber(header, IMAGE_MAJOR_OFFSET),
            ReadHeaderNumber(header, IMAGE_MINOR_OFFSET)};
}

std::string FormatVersion(int major, int minor)
{
    char text[32];
    std::snprintf(text, sizeof text, "%d.%02d", major, minor);
    return text;
}

namespace {

// Hands the file's bytes to consume one chunk at a time, up to the size it had when opened;
// consume returns false once it needs no more. Only the bytes read count: a file that shrank
// since its size was taken is checked as what it now holds.
template <typename Consume>
ImageCheck ReadImageFileInChunks(LPCSTR path, Consume&& consume)
{
    CImageFile file;
    if (!file.Open(path)) {
        return ImageCheck::CannotOpen;
    }
    const DWORD size = file.TakeSize();
    if (ImageCheck check = file.SizeCheck(); check != ImageCheck::Ok) {
        return check;
    }
    std::vector<BYTE> chunk;
    try {
        chunk.resize(std::min(size, IMAGE_READ_CHUNK_SIZE));
    } catch (const std::bad_alloc&) {
        return ImageCheck::NoMemory;
    }
    DWORD total = 0;
    // Bounded by the size: every pass reads at least one byte or ends the loop.
    while (total < size) {
        DWORD got = 0;
        const DWORD want = std::min(size - total, IMAGE_READ_CHUNK_SIZE);
        if (!file.ReadSome(std::span<BYTE>(chunk.data(), want), got)) {
            return ImageCheck::ReadFailed;
        }
        if (got == 0) {
            break;
        }
        total += got;
        if (!consume(std::span<const BYTE>(chunk.data(), got))) {
            break;
        }
    }
    return total == 0 ? ImageCheck::Empty : ImageCheck::Ok;
}

// Finds the first marker and the header that starts there in bytes that arrive in pieces; a
// marker or header may straddle two pieces.
class HeaderSearch {
public:
    explicit HeaderSearch(std::string_view marker) : m_marker(marker) {}

    // Room for a chunk after what is kept, taken once, so that Feed never allocates.
    bool Reserve()
    {
        try {
            m_window.reserve(IMAGE_READ_CHUNK_SIZE + std::max(m_marker.size(), IMAGE_HEADER_SIZE));
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    // False once the header is complete and no more bytes are needed.
    bool Feed(std::span<const BYTE> bytes)
    {
        m_window.insert(m_window.end(), bytes.begin(), bytes.end());
        if (!m_found) {
            const std::size_t at = FindImageMarker(m_window, m_marker);
            if (at == std::string_view::npos) {
                KeepPossibleMarkerStart();
                return true;
            }
            m_found = true;
            m_window.erase(m_window.begin(), m_window.begin() + static_cast<std::ptrdiff_t>(at));
        }
        return m_window.size() < IMAGE_HEADER_SIZE;
    }

    // Copies the header out only when it is whole.
    ImageCheck Finish(BYTE* header) const
    {
        if (!m_found) {
            return ImageCheck::NoMarker;
        }
        if (m_window.size() < IMAGE_HEADER_SIZE) {
            return ImageCheck::HeaderTruncated;
        }
        std::copy_n(m_window.begin(), IMAGE_HEADER_SIZE, header);
        return ImageCheck::Ok;
    }

private:
    // Everything but the last marker-length-minus-one bytes can no longer begin the marker.
    void KeepPossibleMarkerStart()
    {
        const std::size_t keep = m_marker.empty() ? 0 : m_marker.size() - 1;
        if (m_window.size() > keep) {
            m_window.erase(m_window.begin(), m_window.end() - static_cast<std::ptrdiff_t>(keep));
        }
    }

    std::string_view m_marker;
    std::vector<BYTE> m_window;  // unsearched tail, or the header from the marker on
    bool m_found = false;
};

}  // namespace

CImageFile::~CImageFile() { Close(); }

bool CImageFile::Open(LPCSTR path)
{
    Close();
    m_file = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_RANDOM_ACCESS,
                         nullptr);
    return IsOpen();
}

DWORD CImageFile::TakeSize()
{
    if (!IsOpen()) {
        return INVALID_FILE_SIZE;
    }
    m_sizeHigh = 0;
    m_size = GetFileSize(m_file, &m_sizeHigh);
    // Taken at once: whatever the caller does next may set the last error anew.
    m_sizeError = m_size == INVALID_FILE_SIZE ? GetLastError() : ERROR_SUCCESS;
    m_sizeTaken = true;
    return m_size;
}

ImageCheck CImageFile::SizeCheck() const
{
    if (!IsOpen()) {
        return ImageCheck::CannotOpen;
    }
    if (!m_sizeTaken || m_sizeError != ERROR_SUCCESS) {
        return ImageCheck::ReadFailed;
    }
    if (m_sizeHigh != 0 || m_size > IMAGE_MAX_FILE_SIZE) {
        return ImageCheck::TooLarge;
    }
    return ImageCheck::Ok;
}

ImageCheck CImageFile::ReadWhole(std::vector<BYTE>& data)
{
    data.clear();
    if (ImageCheck check = SizeCheck(); check != ImageCheck::Ok) {
        return check;
    }
    try {
        data.resize(m_size);
    } catch (const std::bad_alloc&) {
        return ImageCheck::NoMemory;
    }
    DWORD got = 0;
    if (!ReadFile(m_file, data.data(), m_size, &got, nullptr)) {
        data.clear();
        return ImageCheck::ReadFailed;
    }
    data.resize(got);  // smaller: never allocates
    return ImageCheck::Ok;
}

bool CImageFile::ReadSome(std::span<BYTE> buffer, DWORD& got)
{
    got = 0;
    return IsOpen() &&
           ReadFile(m_file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr);
}

void CImageFile::Close()
{
    if (IsOpen()) {
        CloseHandle(m_file);
    }
    m_file = INVALID_HANDLE_VALUE;
    m_sizeTaken = false;
    m_size = 0;
    m_sizeHigh = 0;
    m_sizeError = ERROR_SUCCESS;
}

ImageCheck ReadWholeImageFile(LPCSTR path, std::vector<BYTE>& data)
{
    data.clear();
    CImageFile file;
    if (!file.Open(path)) {
        return ImageCheck::CannotOpen;
    }
    file.TakeSize();
    if (ImageCheck check = file.ReadWhole(data); check != ImageCheck::Ok) {
        return check;
    }
    // Only the bytes read count: a file that shrank since its size was taken is checked as
    // what it now holds.
    return data.empty() ? ImageCheck::Empty : ImageCheck::Ok;
}

HRESULT ReadImageHeaderFromFile(LPCSTR path, std::string_view marker, BYTE* header)
{
    HeaderSearch search(marker);
    if (!search.Reserve()) {
        return E_FAIL;
    }
    ImageCheck check = ReadImageFileInChunks(
        path, [&search](std::span<const BYTE> chunk) { return search.Feed(chunk); });
    if (check == ImageCheck::CannotOpen) {
        return E_HANDLE;
    }
    if (check != ImageCheck::Ok) {
        return E_FAIL;
    }
    return search.Finish(header) == ImageCheck::Ok ? S_OK : E_FAIL;
}

bool VerifyImageChecksumOfFile(LPCSTR path)
{
    unsigned sum = 0;
    ImageCheck check = ReadImageFileInChunks(path, [&sum](std::span<const BYTE> chunk) {
        sum += ImageByteSum(chunk);
        return true;
    });
    return check == ImageCheck::Ok && static_cast<BYTE>(sum & 0xFFu) == IMAGE_BYTE_SUM;
}

const char* DescribeImageCheck(ImageCheck check)
{
    switch (check) {
    case ImageCheck::Ok: return "valid";
    case ImageCheck::CannotOpen: return "cannot be opened (missing, unreadable or locked)";
    case ImageCheck::TooLarge: return "larger than 1000000 bytes";
    case ImageCheck::NoMemory: return "no memory to read it";
    case ImageCheck::ReadFailed: return "cannot be read";
    case ImageCheck::Empty: return "empty";
    case ImageCheck::NoMarker: return "no image marker";
    case ImageCheck::HeaderTruncated:
        return "fewer than 67 header bytes from the marker to the end";
    case ImageCheck::BadByteSum: return "byte sum is not 0xFF";
    }
    return "unknown";
}
