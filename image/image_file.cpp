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
ImageFileVerdict ReadImageFileInChunks(LPCSTR path, Consume&& consume)
{
    CImageFile file;
    if (!file.Open(path)) {
        return {ImageCheck::CannotOpen, file.OpenError()};
    }
    const DWORD size = file.TakeSize();
    if (ImageFileVerdict verdict = file.SizeVerdict(); verdict.check != ImageCheck::Ok) {
        return verdict;
    }
    std::vector<BYTE> chunk;
    try {
        chunk.resize(std::min(size, IMAGE_READ_CHUNK_SIZE));
    } catch (const std::bad_alloc&) {
        return {ImageCheck::NoMemory};
    }
    DWORD total = 0;
    // Bounded by the size: every pass reads at least one byte or ends the loop.
    while (total < size) {
        DWORD got = 0;
        const DWORD want = std::min(size - total, IMAGE_READ_CHUNK_SIZE);
        if (!file.ReadSome(std::span<BYTE>(chunk.data(), want), got)) {
            return {ImageCheck::ReadFailed, GetLastError()};
        }
        if (got == 0) {
            break;
        }
        total += got;
        if (!consume(std::span<const BYTE>(chunk.data(), got))) {
            break;
        }
    }
    return {total == 0 ? ImageCheck::Empty : ImageCheck::Ok};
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
    m_openError = IsOpen() ? ERROR_SUCCESS : GetLastError();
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

ImageFileVerdict CImageFile::SizeVerdict() const
{
    const ImageCheck check = SizeCheck();
    switch (check) {
    case ImageCheck::CannotOpen: return {check, m_openError};
    case ImageCheck::ReadFailed: return {check, m_sizeError};
    case ImageCheck::TooLarge:
        return {check, ERROR_SUCCESS, (static_cast<ULONGLONG>(m_sizeHigh) << 32) | m_size};
    default: return {check};
    }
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
        m_readError = GetLastError();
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
    m_openError = ERROR_SUCCESS;
    m_readError = ERROR_SUCCESS;
}

namespace {

// The caller's verdict, when it asked for one.
void Tell(ImageFileVerdict* verdict, const ImageFileVerdict& found)
{
    if (verdict != nullptr) {
        *verdict = found;
    }
}

}  // namespace

ImageCheck ReadWholeImageFile(LPCSTR path, std::vector<BYTE>& data, ImageFileVerdict* verdict)
{
    data.clear();
    CImageFile file;
    if (!file.Open(path)) {
        Tell(verdict, {ImageCheck::CannotOpen, file.OpenError()});
        return ImageCheck::CannotOpen;
    }
    file.TakeSize();
    if (ImageCheck check = file.ReadWhole(data); check != ImageCheck::Ok) {
        ImageFileVerdict found = file.SizeVerdict();
        if (found.check == ImageCheck::Ok) {
            found = {check, check == ImageCheck::ReadFailed ? file.ReadError() : ERROR_SUCCESS};
        }
        Tell(verdict, found);
        return check;
    }
    // Only the bytes read count: a file that shrank since its size was taken is checked as
    // what it now holds.
    const ImageCheck check = data.empty() ? ImageCheck::Empty : ImageCheck::Ok;
    Tell(verdict, {check});
    return check;
}

ImageFileVerdict CheckImageFile(LPCSTR path, std::vector<BYTE>& data, BYTE* header)
{
    ImageFileVerdict verdict;
    if (ReadWholeImageFile(path, data, &verdict) != ImageCheck::Ok) {
        return verdict;
    }
    verdict.check = CheckImageBytes(data, IMAGE_MARKER, header);
    verdict.sum = ImageByteSum(data);
    return verdict;
}

HRESULT ReadImageHeaderFromFile(LPCSTR path, std::string_view marker, BYTE* header,
                                ImageFileVerdict* verdict)
{
    HeaderSearch search(marker);
    if (!search.Reserve()) {
        Tell(verdict, {ImageCheck::NoMemory});
        return E_FAIL;
    }
    ImageFileVerdict found = ReadImageFileInChunks(
        path, [&search](std::span<const BYTE> chunk) { return search.Feed(chunk); });
    if (found.check == ImageCheck::Ok) {
        found.check = search.Finish(header);
    }
    Tell(verdict, found);
    if (found.check == ImageCheck::CannotOpen) {
        return E_HANDLE;
    }
    return found.check == ImageCheck::Ok ? S_OK : E_FAIL;
}

bool VerifyImageChecksumOfFile(LPCSTR path, ImageFileVerdict* verdict)
{
    unsigned sum = 0;
    ImageFileVerdict found = ReadImageFileInChunks(path, [&sum](std::span<const BYTE> chunk) {
        sum += ImageByteSum(chunk);
        return true;
    });
    found.sum = static_cast<BYTE>(sum & 0xFFu);
    if (found.check == ImageCheck::Ok && found.sum != IMAGE_BYTE_SUM) {
        found.check = ImageCheck::BadByteSum;
    }
    Tell(verdict, found);
    return found.check == ImageCheck::Ok;
}

namespace {

// Why a file could not be opened, from the system's error code.
std::string DescribeOpenError(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND: return "there is no such file";
    case ERROR_PATH_NOT_FOUND: return "a part of its path is not a folder";
    case ERROR_ACCESS_DENIED: return "you may not read it (permission denied)";
    case ERROR_SHARING_VIOLATION: return "another program holds it locked";
    case ERROR_FILE_IS_DIRECTORY: return "it is a directory, not a file";
    case ERROR_FILE_IS_FIFO: return "it is a FIFO (named pipe), not a regular file";
    case ERROR_FILE_IS_DEVICE: return "it is a device file, not a regular file";
    case ERROR_FILE_IS_SOCKET: return "it is a socket, not a regular file";
    case ERROR_NOT_ENOUGH_MEMORY: return "no memory to open it";
    default: return "system error " + std::to_string(error);
    }
}

std::string Hex2(BYTE value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
    return text;
}

}  // namespace

std::string DescribeImageFile(std::string_view path, const ImageFileVerdict& verdict)
{
    std::string line(path);
    switch (verdict.check) {
    case ImageCheck::Ok: return line + ": a valid image";
    case ImageCheck::CannotOpen:
        return line + ": cannot be opened: " + DescribeOpenError(verdict.error);
    case ImageCheck::ReadFailed:
        return line + ": cannot be read: system error " + std::to_string(verdict.error);
    case ImageCheck::NoMemory: return line + ": cannot be read: no memory for its bytes";
    default: break;
    }
    line += ": not a valid image: ";
    switch (verdict.check) {
    case ImageCheck::TooLarge:
        return line + "it has " + std::to_string(verdict.size) + " bytes, more than the " +
               std::to_string(IMAGE_MAX_FILE_SIZE) + " an image may have";
    case ImageCheck::Empty: return line + "it is empty";
    case ImageCheck::NoMarker: return line + "it holds no image marker " + IMAGE_MARKER;
    case ImageCheck::HeaderTruncated:
        return line + "its header is cut short: fewer than " + std::to_string(IMAGE_HEADER_SIZE) +
               " bytes from the marker to the end of the file";
    case ImageCheck::BadByteSum:
        return line + "its byte sum is " + Hex2(verdict.sum) + ", not " + Hex2(IMAGE_BYTE_SUM);
    default: return line + "unknown";
    }
}
