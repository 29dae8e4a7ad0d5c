#pragma once
// A file made new for writing: never an existing file and never through a link, so that a
// name planted in its place makes the creation fail instead of redirecting the bytes. It is
// private to the user (0600) until SetMode gives it its final bits.

#include <filesystem>

#include <QtGlobal>

namespace TessavinBundle::Platform {

class NewFile {
public:
    // IOError with the system's message when the file cannot be made (it exists, a link is in
    // its place, the folder refuses it).
    explicit NewFile(const std::filesystem::path& path);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Writes all count bytes; IOError when the system refuses any of them.
    void Write(const char* bytes, qint64 count);
    // The permission bits exactly as given (the umask does not apply).
    void SetMode(quint32 mode);

private:
    int mFd;
};

} // namespace TessavinBundle::Platform
