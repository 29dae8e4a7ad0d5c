#pragma once
// The bundle reports failures as exceptions that carry a message text.

#include <cstring>
#include <stdexcept>
#include <string>

#include <QString>

namespace TessavinBundle {

// A fatal condition of the bundle host; its message is shown to the user as it stands.
class BundleError : public std::runtime_error {
public:
    explicit BundleError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// An input/output failure; carries the operating system's error number.
class IOError : public std::runtime_error {
public:
    IOError(int errorNumber, const QString& message)
        : std::runtime_error(message.toStdString()), mErrorNumber(errorNumber) {}
    // Builds the message from the operating system's text for errorNumber.
    static IOError FromErrno(int errorNumber, const QString& what) {
        return IOError(errorNumber,
                       what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errorNumber)));
    }
    int ErrorNumber() const noexcept { return mErrorNumber; }

private:
    int mErrorNumber;
};

// An operation reached for an object that does not exist (a settings store that never connected).
class NullObjectError : public std::logic_error {
public:
    explicit NullObjectError(const QString& message) : std::logic_error(message.toStdString()) {}
};

} // namespace TessavinBundle
